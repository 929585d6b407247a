#include "common/error.hpp"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace vellamar {

Error Error::fromText(std::string text, bool badConnection) {
    auto rep = std::make_shared<Rep>();
    if (badConnection) {
        text += '\n';
        text += kBadConnectionText;
    }
    rep->text = std::move(text);
    rep->badConnection = badConnection;
    return Error(std::move(rep));
}

Error Error::carrying(std::string text, bool badConnection) {
    auto rep = std::make_shared<Rep>();
    rep->text = std::move(text);
    rep->badConnection = badConnection;
    return Error(std::move(rep));
}

Error Error::ofKind(ErrorKind kind, std::string text) {
    auto rep = std::make_shared<Rep>();
    rep->text = std::move(text);
    rep->kind = kind;
    return Error(std::move(rep));
}

Error Error::withBadConnectionMark() const {
    if (isBadConnection()) return *this;
    auto rep = std::make_shared<Rep>(*m_rep);
    rep->text += '\n';
    rep->text += kBadConnectionText;
    rep->badConnection = true;
    return Error(std::move(rep));
}

Error Error::withoutBadConnectionEffect() const {
    if (!isBadConnection()) return *this;
    auto rep = std::make_shared<Rep>(*m_rep);
    rep->badConnection = false;
    return Error(std::move(rep));
}

namespace {

constexpr int kMaxFrames = 64;

backtrace_state* processBacktraceState() {
    // One state for the whole process, made for threads (threaded = 1), so that stacks are walked
    // and named side by side: libbacktrace keeps its debug-info caches there, filled by its first
    // look-up with the debug information of every loaded module (prepareStackLines), and never
    // released.
    static backtrace_state* state = backtrace_create_state(nullptr, 1, nullptr, nullptr);
    return state;
}

// Drops the parameter list of a demangled name, keeping template arguments and the
// "(anonymous namespace)" qualifier: stack lines name functions, not signatures.
std::string shortFunctionName(const char* raw) {
    if (!raw) return "??";
    std::string name;
    int status = 0;
    char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    if (status == 0 && demangled) {
        name = demangled;
        std::free(demangled);
    } else {
        name = raw;
    }
    // Visits every character outside "(anonymous namespace)" with the template depth before it;
    // the visitor returns false to stop.
    auto scan = [&name](auto&& visit) {
        static constexpr std::string_view kAnon = "(anonymous namespace)";
        int angle = 0;
        for (size_t p = 0; p < name.size(); ++p) {
            char c = name[p];
            if (c == '(' && std::string_view(name).substr(p, kAnon.size()) == kAnon) {
                p += kAnon.size() - 1;
                continue;
            }
            if (c == '<') ++angle;
            else if (c == '>' && angle > 0) --angle;
            else if (!visit(c, p, angle)) return;
        }
    };
    int brace = 0;
    scan([&](char c, size_t p, int angle) {
        if (c == '{') ++brace;
        else if (c == '}' && brace > 0) --brace;
        else if (c == '(' && angle == 0 && brace == 0) {
            name.resize(p);
            return false;
        }
        return true;
    });
    // Template instances carry their return type in front: keep the qualified name only.
    size_t start = 0;
    scan([&](char c, size_t p, int angle) {
        if (c == ' ' && angle == 0) start = p + 1;
        return true;
    });
    return name.substr(start);
}

std::string_view baseName(const char* file) {
    if (!file) return "?";
    std::string_view f(file);
    auto slash = f.rfind('/');
    return slash == std::string_view::npos ? f : f.substr(slash + 1);
}

struct Frame {
    uintptr_t pc = 0;
    std::string function;
    std::string file;
    int line = 0;
    // The address lies in the module (shared library or program) that holds this code.
    bool own = false;
};

// Whether an address lies in the module that holds this function: the library itself, as
// opposed to the host that loaded it and the system libraries beneath.
bool inOwnModule(uintptr_t pc) {
    static const void* const base = [] {
        Dl_info info{};
        return dladdr(reinterpret_cast<const void*>(&inOwnModule), &info) ? info.dli_fbase : nullptr;
    }();
    // Without a module to compare with, no frame is left out.
    if (!base) return true;
    Dl_info info{};
    return dladdr(reinterpret_cast<const void*>(pc), &info) && info.dli_fbase == base;
}

struct Collector {
    std::vector<Frame> frames;
};

void onSymbol(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
    auto* name = static_cast<std::string*>(data);
    if (symname) *name = shortFunctionName(symname);
}

int onFrame(void* data, uintptr_t pc, const char* filename, int lineno, const char* function) {
    auto* c = static_cast<Collector*>(data);
    if (c->frames.size() >= kMaxFrames) return 1;
    Frame f;
    f.pc = pc;
    if (function) {
        f.function = shortFunctionName(function);
    } else {
        // No debug information (the host's own code, system libraries): the symbol table may
        // still know the function.
        f.function = "??";
        backtrace_syminfo(processBacktraceState(), pc, onSymbol, [](void*, const char*, int) {}, &f.function);
    }
    f.file = std::string(baseName(filename));
    f.line = lineno;
    c->frames.push_back(std::move(f));
    return 0;
}

// Naming the frames of one return address (its function and, where calls were inlined there,
// the inlined ones) is what makes a stack line costly: a batch makes thousands of errors from the
// same few places. Each address is named once per process and read under a shared lock, so that
// threads failing at places already named never wait for one another; the walk itself stays per
// error and takes no lock.
struct NamedAddresses {
    std::shared_mutex mu;
    // Entries are never erased or changed: a reference stays valid without the lock.
    std::unordered_map<uintptr_t, std::vector<Frame>> frames;
    // One address is named at a time. libbacktrace's lazily read line and function tables are
    // filled by whichever thread reads them first and published in a way a race detector cannot
    // see (the library is not instrumented); a new address is rare once the program has run.
    std::mutex naming;
};

NamedAddresses& namedAddresses() {
    // Never destroyed: host threads may still fail while the process exits.
    static auto* named = new NamedAddresses;
    return *named;
}

int onAddress(void* data, uintptr_t pc) {
    auto* pcs = static_cast<std::vector<uintptr_t>*>(data);
    if (pcs->size() >= kMaxFrames) return 1;
    pcs->push_back(pc);
    return 0;
}

std::vector<Frame> nameAddress(uintptr_t pc) {
    Collector c;
    backtrace_pcinfo(processBacktraceState(), pc, onFrame, [](void*, const char*, int) {}, &c);
    // The debug information names some functions without their namespaces (members defined
    // out of line, functions with internal linkage). The symbol table has the full name of the
    // outermost function at the address; inlined frames (reported first) keep the name they have.
    if (!c.frames.empty()) {
        Frame& f = c.frames.back();
        if (f.function != "??" && f.function.find("::") == std::string::npos) {
            std::string symbol;
            backtrace_syminfo(processBacktraceState(), f.pc, onSymbol, [](void*, const char*, int) {}, &symbol);
            if (symbol.size() > f.function.size() && symbol.ends_with("::" + f.function)) f.function = std::move(symbol);
        }
    }
    const bool own = inOwnModule(pc);
    for (Frame& f : c.frames) f.own = own;
    return std::move(c.frames);
}

// An address no thread has named yet.
const std::vector<Frame>& nameNewAddress(uintptr_t pc) {
    auto& named = namedAddresses();
    std::lock_guard naming(named.naming);
    {
        // Named by another thread while this one waited.
        std::shared_lock g(named.mu);
        if (auto it = named.frames.find(pc); it != named.frames.end()) return it->second;
    }
    std::vector<Frame> frames = nameAddress(pc);
    std::unique_lock g(named.mu);
    return named.frames.emplace(pc, std::move(frames)).first->second;
}

[[gnu::noinline]] std::vector<Frame> captureFrames(int skip) {
    std::vector<uintptr_t> pcs;
    pcs.reserve(kMaxFrames);
    // skip + 1 leaves out this function itself.
    backtrace_simple(processBacktraceState(), skip + 1, onAddress, [](void*, const char*, int) {}, &pcs);
    std::vector<const std::vector<Frame>*> named(pcs.size(), nullptr);
    bool unnamed = false;
    {
        auto& all = namedAddresses();
        std::shared_lock g(all.mu);
        for (size_t i = 0; i < pcs.size(); ++i) {
            auto it = all.frames.find(pcs[i]);
            if (it != all.frames.end()) named[i] = &it->second;
            else unnamed = true;
        }
    }
    if (unnamed) {
        for (size_t i = 0; i < pcs.size(); ++i)
            if (!named[i]) named[i] = &nameNewAddress(pcs[i]);
    }
    // The stack ends with the outermost frame of this module: for a call from a host, the exported
    // function it called. What lies beyond (the host's interpreter, its foreign-function layer, the
    // thread start of the C library) is not the library's to show.
    size_t end = 0;
    size_t count = 0;
    for (size_t i = 0; i < named.size() && count < kMaxFrames; ++i) {
        count += named[i]->size();
        if (!named[i]->empty() && named[i]->front().own) end = i + 1;
    }
    std::vector<Frame> frames;
    frames.reserve(kMaxFrames);
    for (size_t i = 0; i < end; ++i) {
        for (const Frame& f : *named[i]) {
            if (frames.size() >= kMaxFrames) return frames;
            frames.push_back(f);
        }
    }
    return frames;
}

}  // namespace

void prepareStackLines() {
    // The first look-up reads the tables of every module, whatever the address; one in no unit
    // of the debug information reads no unit's line and function tables besides.
    auto& named = namedAddresses();
    std::lock_guard naming(named.naming);
    backtrace_pcinfo(processBacktraceState(), 0, [](void*, uintptr_t, const char*, int, const char*) { return 0; },
                     [](void*, const char*, int) {}, nullptr);
}

[[gnu::noinline]] std::string stackLines(int skip) {
    std::string out;
    for (const Frame& f : captureFrames(skip + 1)) {
        out += "\n at ";
        out += f.function;
        out += ' ';
        out += f.file;
        out += ':';
        out += std::to_string(f.line);
    }
    return out;
}

[[gnu::noinline]] std::string simpleStack(std::string_view separator) {
    std::vector<std::string> names;
    for (const Frame& f : captureFrames(1)) {
        if (f.function == "??" || f.function.empty()) continue;
        std::string_view fn = f.function;
        // Runtime frames and the exported trampolines carry no component of ours.
        if (fn.starts_with("std::") || fn.starts_with("__") || fn.starts_with("_start")) continue;
        auto colons = fn.find("::");
        if (colons == std::string_view::npos) continue;
        std::string component(fn.substr(0, colons));
        if (component == "(anonymous namespace)") continue;
        if (component == "vellamar") {
            // Our own code is one namespace: name the component by its folder's file instead.
            auto next = fn.find("::", colons + 2);
            if (next != std::string_view::npos && next > colons + 2)
                component = std::string(fn.substr(colons + 2, next - colons - 2));
            else
                component = f.file;
        }
        if (auto slash = component.rfind('/'); slash != std::string::npos) {
            auto prev = component.rfind('/', slash - 1);
            component = component.substr(prev == std::string::npos ? 0 : prev + 1);
        }
        if (component.empty()) continue;
        bool seen = false;
        for (const auto& n : names) seen = seen || n == component;
        if (!seen) names.insert(names.begin(), component);
    }
    std::string out;
    for (size_t n = 0; n < names.size(); ++n) {
        if (n) out += separator;
        out += names[n];
    }
    return out;
}

[[gnu::noinline]] std::string formatStackTrace(std::string_view causeText, std::string message) {
    // The first stack line names the function that asked for the text, not this one.
    message += stackLines(1);
    if (!causeText.empty()) {
        message += "\nCaused by ";
        message += causeText;
    }
    return message;
}

[[gnu::noinline]] Error formatError(const ErrorCause& cause, std::string message) {
    std::string causeText = cause ? cause->text() : std::string();
    bool marked = cause && cause->isBadConnection();
    std::string text = std::move(message);
    text += stackLines(0);
    if (!causeText.empty()) {
        text += "\nCaused by ";
        text += causeText;
    }
    return Error::fromText(std::move(text), marked);
}

std::optional<Error> concatErrors(const ErrorCause& first, std::string_view transition, const ErrorCause& second) {
    if (!first) return second.error();
    if (!second) return first.error();
    std::string text = first->text();
    text += '\n';
    text += transition;
    text += second->text();
    return Error::carrying(std::move(text), first->isBadConnection() || second->isBadConnection());
}

Error enumerateErrors(const std::vector<Error>& errors) {
    std::string text;
    bool marked = false;
    const size_t n = errors.size();
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) text += '\n';
        if (n > 1) text += formatText("Error %v of %v: ", i + 1, n);
        text += errors[i].text();
        marked = marked || errors[i].isBadConnection();
    }
    return Error::carrying(std::move(text), marked);
}

int64_t getErrorCode(std::string_view text) {
    static constexpr std::string_view kOpen = "[Error ";
    for (size_t at = text.find(kOpen); at != std::string_view::npos; at = text.find(kOpen, at + 1)) {
        size_t digits = at + kOpen.size();
        size_t end = digits;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end == digits || end >= text.size() || text[end] != ']') continue;
        int64_t value = 0;
        auto [ptr, ec] = std::from_chars(text.data() + digits, text.data() + end, value);
        if (ec != std::errc() || ptr != text.data() + end) return 0;
        return value;
    }
    return 0;
}

}  // namespace vellamar
