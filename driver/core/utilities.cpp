/*
 * Splits command lines and starts programs from them, asks the operating system for names, and
 * parses, cuts, pads and formats short texts. A command line goes from splitCommandLine through
 * commandLineFromWords to startCommand, which resolves the program and spawns it. The UTF-8
 * decoder serves both the word splitting and the width limit, so both treat an invalid byte as one
 * character. Monitor keeps state between calls, guarded by its own mutex; the other functions work
 * from their arguments and the process's surroundings. Failures come back as values, and the
 * number parsers return a usable value beside the error.
 */
#include "driver/core/utilities.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>

#include <openssl/crypto.h>
#include <re2/re2.h>

extern char** environ;

namespace vellamar::driver {
namespace {

// Writes back the code points that splitCommandLine has decoded. They come from decodeRuneUTF8, so
// each is a valid character or U+FFFD and needs no check here.
void appendRune(std::string& out, char32_t r) {
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xc0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3f));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xe0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (r & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (r & 0x3f));
    }
}

// Keeps control bytes from breaking up the error text: a line feed becomes \x0a. Bytes from 0x80
// up pass unchanged, so UTF-8 stays readable.
std::string quoteForError(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Accepts digits only: no sign, no blanks, though leading zeros are fine. The first problem met
// from the left decides the error, so "999x" as an 8-bit number is out of range, not a syntax
// error.
template <typename T>
ParsedUint<T> parseDecimal(std::string_view text) {
    constexpr uint64_t kMax = std::numeric_limits<T>::max();
    if (text.empty()) return {0, Error::fromText("parsing " + quoteForError(text) + ": invalid syntax")};
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return {0, Error::fromText("parsing " + quoteForError(text) + ": invalid syntax")};
        // For 8 bits, "255" reaches n = 25 with digit 5, and (255 - 5) / 10 = 25 lets it pass;
        // "256" has (255 - 6) / 10 = 24, and 25 is over it.
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Checked before the step, so even the 64-bit sum never wraps.
        if (n > (kMax - digit) / 10)
            return {static_cast<T>(kMax), Error::fromText("parsing " + quoteForError(text) + ": value out of range")};
        n = n * 10 + digit;
    }
    return {static_cast<T>(n), std::nullopt};
}

std::string errnoText(int e) {
    char buf[256];
    // This form of strerror_r returns the text's address, which need not be buf, so the returned
    // pointer is what must be read.
    return std::string(strerror_r(e, buf, sizeof buf));
}

// Search-path look-up as a shell does it; a match in a relative directory would run whatever
// file happens to lie in the current directory, so it is refused.
Result<std::string> lookPath(const std::string& name) {
    // A name with a slash is taken as a path without looking at the file; if it can't be run, the
    // spawn reports that.
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string_view list = path ? path : "";
    while (!list.empty()) {
        size_t colon = list.find(':');
        std::string dir(list.substr(0, colon));
        // An empty element means the current directory, as in "/bin::/usr/bin". Writing it as "."
        // lets the relative-directory check below catch it.
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        struct stat st {};
        // Directories and files without execute permission are passed over, and the search goes
        // on. The test for an empty name comes first because "dir/" would name the directory
        // itself.
        if (!name.empty() && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            if (dir.front() != '/')
                return fail(Error::fromText("exec: " + quoteForError(name) +
                                            ": cannot run executable found relative to current directory"));
            return candidate;
        }
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
        if (list.empty()) list = ".";  // a trailing colon names the current directory
    }
    return fail(Error::fromText("exec: " + quoteForError(name) + ": executable file not found in $PATH"));
}

}  // namespace

bool isUnicodeSpace(char32_t r) {
    switch (r) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
            return true;
        default:
            return r >= 0x2000 && r <= 0x200a;
    }
}

DecodedRune decodeRuneUTF8(std::string_view s) {
    if (s.empty()) return {0xfffd, 0, false};
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = b(0);
    if (b0 < 0x80) return {b0, 1, true};
    size_t need;
    unsigned char lo = 0x80, hi = 0xbf;
    char32_t r;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        need = 1;
        r = b0 & 0x1f;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        need = 2;
        r = b0 & 0x0f;
        if (b0 == 0xe0) lo = 0xa0;
        if (b0 == 0xed) hi = 0x9f;  // surrogates are not characters
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        need = 3;
        r = b0 & 0x07;
        if (b0 == 0xf0) lo = 0x90;
        if (b0 == 0xf4) hi = 0x8f;
    } else {
        return {0xfffd, 1, false};
    }
    if (s.size() < need + 1) return {0xfffd, 1, false};
    for (size_t i = 1; i <= need; ++i) {
        unsigned char c = b(i);
        if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xbf)) return {0xfffd, 1, false};
        r = (r << 6) | (c & 0x3f);
    }
    return {r, need + 1, true};
}

void Monitor::Wait(std::chrono::nanoseconds timeout) {
    // The count is read with L held, so signals given earlier don't end this wait. The condition
    // variable releases and retakes L itself, and the caller still owns L on return, after a
    // time-out too. A negative timeout acts like zero.
    const uint64_t start = signals_;
    auto signalled = [&] { return signals_ != start; };
    if (timeout <= std::chrono::nanoseconds::zero())
        cv_.wait(L, signalled);
    else
        cv_.wait_for(L, timeout, signalled);
}

void Monitor::Signal() {
    // The count must change before the notification: a woken waiter compares it with its own start
    // value and would go back to sleep if it were unchanged.
    ++signals_;
    cv_.notify_one();
}

// White space of every Unicode kind is trimmed at both ends, but between words only the blank
// separates, so a tab inside the text stays part of a word. The line a "b c" d gives three words,
// the second still with its quotes. A quote left open runs to the end of the text and is no error.
std::vector<std::string> splitCommandLine(std::string_view text) {
    struct Pos {
        char32_t rune;
        size_t size;
    };
    std::vector<Pos> runes;
    for (size_t i = 0; i < text.size();) {
        DecodedRune d = decodeRuneUTF8(text.substr(i));
        runes.push_back({d.rune, d.size});
        i += d.size;
    }
    auto isSpaceAt = [&](size_t k) { return isUnicodeSpace(runes[k].rune); };
    size_t first = 0, last = runes.size();
    while (first < last && isSpaceAt(first)) ++first;
    while (last > first && isSpaceAt(last - 1)) --last;

    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    for (size_t k = first; k < last; ++k) {
        char32_t r = runes[k].rune;
        if (!inWord) {
            if (r == ' ') continue;
            inWord = true;
            // The opening character is handled here and skips the toggle below, so a leading quote
            // is counted once.
            quoted = r == '"';
            appendRune(word, r);
            continue;
        }
        if (r == ' ' && !quoted) {
            words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is built in it.
            word.clear();
            inWord = false;
            continue;
        }
        appendRune(word, r);
        // Quotes may open and close in mid-word: x"a b"c stays one word.
        if (r == '"') quoted = !quoted;
    }
    if (inWord) words.push_back(std::move(word));
    return words;
}

Result<CommandLine> commandLineFromWords(std::vector<std::string> words) {
    if (words.empty()) return fail(formatError(std::nullopt, "Program name is missing from command line"));
    CommandLine cmd;
    // This is a view into the first word. The moves below begin at the second word, so it stays
    // valid until it is copied. A word made only of quotes gives an empty program name, which the
    // path search then fails to find.
    std::string_view program = words.front();
    while (!program.empty() && program.front() == '"') program.remove_prefix(1);
    while (!program.empty() && program.back() == '"') program.remove_suffix(1);
    cmd.program = std::string(program);
    cmd.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
    return cmd;
}

Result<CommandLine> parseCommandLine(std::string_view text) { return commandLineFromWords(splitCommandLine(text)); }

Result<pid_t> startCommand(const CommandLine& command) {
    auto path = lookPath(command.program);
    if (!path) return fail(path.error());

    std::vector<char*> argv;
    // The child sees the name as it was given, while the resolved path is what gets executed. The
    // pointers borrow from command, which outlives the spawn call; the null at the end marks the
    // end of the list.
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const std::string& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // File actions run in the child in the order they are added: first the three standard
    // descriptors are opened, then the rest are closed where the C library offers that.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
    // The program must not inherit the host's or the driver's sockets and files.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    // The child starts with no blocked signals and default dispositions, whatever the calling
    // host thread has set; the host's own handlers are not touched.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // The two setters above only store their sets; without these flags the spawn would ignore
    // them.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    // The error number is the return value, not errno. Both spawn objects are destroyed before it
    // is tested, so the failure path releases them too.
    int rc = posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(Error::fromText("fork/exec " + *path + ": " + errnoText(rc)));

    // The program is never waited for by the caller, but its exit status is collected so that no
    // zombie is left behind. A host that ignores SIGCHLD makes waitpid fail with ECHILD: harmless.
    try {
        // The thread outlives this call, so it takes the pid by value. If no thread can be
        // created, the program is already running and its pid is still returned.
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
    }
    return pid;
}

// Success means that the program was started; its exit status is not reported.
Status execCommandLine(std::string_view text) {
    auto cmd = parseCommandLine(text);
    if (!cmd) return fail(cmd.error());
    auto pid = startCommand(*cmd);
    if (!pid) return fail(pid.error());
    return {};
}

std::string getOSProgramName(LogBits log) {
    std::error_code ec;
    // The error_code overload reports a failed read through ec instead of throwing.
    std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        if (log.debug()) debugLog(formatText("getOSProgramName err=%v", "readlink /proc/self/exe: " + ec.message()));
        return "-";
    }
    std::string s = p.string();
    // Linux adds this suffix to the link's text when the running executable has been removed or
    // replaced on disk, as an upgrade does.
    constexpr std::string_view kDeleted = " (deleted)";
    if (s.ends_with(kDeleted)) s.resize(s.size() - kDeleted.size());
    return s;
}

std::string getOSProgramBaseName(LogBits log) {
    std::string name = getOSProgramName(log);
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    size_t slash = name.rfind('/');
    // "/usr/bin/app" has its last slash at index 8, so nine characters go and "app" is left. The
    // size check keeps a lone "/" from becoming empty.
    if (slash != std::string::npos && name.size() > 1) name.erase(0, slash + 1);
    return name;
}

std::string getOSUserName() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no size, hence the fixed fallback.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    // A user without an entry is no error for getpwuid_r: it returns 0 and leaves found null. The
    // name points into buf, so it is copied into the result before buf goes away.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_name) return "";
    return found->pw_name;
}

Status ensureWritableFile(const std::string& fileName) {
    // The system call would stop at a NUL byte and open a different file than the one named.
    if (fileName.find('\0') != std::string::npos) return fail(Error::fromText("open " + fileName + ": invalid argument"));
    // Without O_TRUNC the existing content survives. O_CLOEXEC keeps the descriptor out of a
    // program that another thread may start at this moment.
    int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return fail(Error::fromText("open " + fileName + ": " + errnoText(errno)));
    ::close(fd);
    return {};
}

// Longer input is returned whole; cutting is left to the caller, as fixedWidthBytes does.
Bytes padByteSlice(std::span<const uint8_t> bytes, size_t minimum, uint8_t pad) {
    Bytes out(bytes.begin(), bytes.end());
    if (out.size() < minimum) out.resize(minimum, pad);
    return out;
}

// The result is a view into text and must not outlive it. With "a€b" and 3 bytes, "a" takes 1, the
// euro sign would end at 4, and so only "a" is returned.
std::string_view limitWidthUTF8(std::string_view text, size_t maxBytes) {
    size_t end = 0;
    while (end < text.size()) {
        size_t n = decodeRuneUTF8(text.substr(end)).size;
        if (end + n > maxBytes) break;
        end += n;
    }
    return text.substr(0, end);
}

Bytes fixedWidthBytes(std::string_view text, size_t width, uint8_t pad) {
    // Cutting comes first because padding never shortens. "a€" at width 3 with pad 0x20 gives 61
    // 20 20, so the pad also fills the gap left by a character that didn't fit.
    std::string_view cut = limitWidthUTF8(text, width);
    return padByteSlice(std::span(reinterpret_cast<const uint8_t*>(cut.data()), cut.size()), width, pad);
}

// A null number and a failed conversion count as one digit, like zero. The text of -123 has four
// characters, and the sign is taken off to give 3. OpenSSL allocates that text, so it must go back
// through OPENSSL_free.
size_t bigIntDigitCount(const BIGNUM* n) {
    if (!n || BN_is_zero(n)) return 1;
    char* dec = BN_bn2dec(n);
    if (!dec) return 1;
    size_t len = std::strlen(dec);
    if (dec[0] == '-') --len;
    OPENSSL_free(dec);
    return len;
}

ParsedUint<uint8_t> parse10Uint8(std::string_view text) { return parseDecimal<uint8_t>(text); }
ParsedUint<uint16_t> parse10Uint16(std::string_view text) { return parseDecimal<uint16_t>(text); }
ParsedUint<uint32_t> parse10Uint32(std::string_view text) { return parseDecimal<uint32_t>(text); }
ParsedUint<uint64_t> parse10Uint64(std::string_view text) { return parseDecimal<uint64_t>(text); }

std::vector<uint32_t> parseAllUint32(std::string_view text) {
    std::vector<uint32_t> out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        // The run holds nothing but digits, so a range error is the only one possible, and the
        // clamped value is used in its place.
        out.push_back(parse10Uint32(text.substr(start, i - start)).value);
    }
    return out;
}

uint32_t composeParseAllUint32(std::string_view text, uint32_t digits, uint32_t count) {
    std::vector<uint32_t> numbers = parseAllUint32(text);
    uint32_t result = 0;
    for (uint32_t i = 0; i < count && i < numbers.size(); ++i) {
        uint32_t scale = 1;
        // The scale depends on the position and on count, not on how many numbers were found, so
        // missing ones count as zero: "17.20" with digits 2 and count 3 gives 172000. A number
        // wider than its places is added into the next one: "1.200" with digits 2 and count 2
        // gives 100 + 200 = 300. The product is 64-bit so that it can't wrap.
        uint64_t places = static_cast<uint64_t>(digits) * (count - 1 - i);
        for (uint64_t k = 0; k < places; ++k) scale *= 10u;
        result += numbers[i] * scale;
    }
    return result;
}

std::string formatByteSliceAsHexDump(std::optional<std::span<const uint8_t>> bytes, std::string_view prefix,
                                     std::string_view noneText) {
    // Absent bytes and an empty span differ: the empty span still goes through hexDump.
    if (!bytes) return std::string(noneText);
    std::string dump = hexDump(*bytes);
    auto space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    // Trimming comes before the prefixes, so no prefix is left dangling after the last line. The
    // first line gets none either; the caller puts its own text in front.
    size_t a = 0, b = dump.size();
    while (a < b && space(dump[a])) ++a;
    while (b > a && space(dump[b - 1])) --b;
    std::string out;
    out.reserve(b - a);
    for (size_t i = a; i < b; ++i) {
        out += dump[i];
        if (dump[i] == '\n') out += prefix;
    }
    return out;
}

bool matchesPatternIgnoreCase(std::string_view text, std::string_view pattern) {
    RE2::Options options;
    options.set_case_sensitive(false);
    // An invalid pattern is answered with false alone; the library would otherwise write its own
    // message to the log.
    options.set_log_errors(false);
    // Anchored by the match itself, not by "^...$" around the text: a pattern such as "a)|(b"
    // cannot slip one of its alternatives out of the anchors.
    re2::RE2 re("(?:" + std::string(pattern) + ")", options);
    if (!re.ok()) return false;
    return re2::RE2::FullMatch(text, re);
}

// Percent signs already in the text are left alone, so the result is for display and can't be
// decoded back reliably.
std::string escapeControlCharacters(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    auto escaped = [&](unsigned char c) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // U+0080 to U+009F are written as C2 followed by 80 to 9F, so C2 85 becomes "%C2%85". C2
        // A0, a NO-BREAK SPACE, lies outside the range and passes unchanged. The length test
        // guards a C2 at the very end.
        const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c1) {
            escaped(c);
            escaped(static_cast<unsigned char>(text[++i]));
        } else if (c < 0x20 || c == 0x7f) {
            escaped(c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace vellamar::driver
