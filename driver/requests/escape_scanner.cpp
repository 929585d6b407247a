// The escape scanner: one left-to-right pass over the request text that keeps escape clauses apart
// from literals, quoted names, comments and pass-through sections, and rewrites the clauses.
#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/small_vector.hpp"
#include "driver/core/decimal_parsers.hpp"
#include "driver/requests/escape.hpp"
#include "driver/requests/escape_catalogue.hpp"
#include "driver/requests/escape_text.hpp"

namespace vellamar::driver {

namespace {

using escape::CatalogueEntry;
using escape::EscapeCall;

enum class ScanState { Normal, LineComment, BlockComment, Literal, QuotedName, PassThru };

struct Transition {
    ScanState from;
    std::string_view prefix;
    ScanState to;
};

// Tried in this order; the first whose state and prefix match is taken. A doubled quote inside a
// literal leaves the literal and enters it again at once.
constexpr Transition kTransitions[] = {
    {ScanState::Normal, "\r", ScanState::Normal},
    {ScanState::Normal, "\n", ScanState::Normal},
    {ScanState::Normal, "'", ScanState::Literal},
    {ScanState::Literal, "'", ScanState::Normal},
    {ScanState::Normal, "\"", ScanState::QuotedName},
    {ScanState::QuotedName, "\"", ScanState::Normal},
    {ScanState::Normal, "--", ScanState::LineComment},
    {ScanState::LineComment, "\r", ScanState::Normal},
    {ScanState::LineComment, "\n", ScanState::Normal},
    {ScanState::Normal, "/*", ScanState::BlockComment},
    {ScanState::BlockComment, "*/", ScanState::Normal},
    {ScanState::Normal, "@BEGIN_PASS_THRU", ScanState::PassThru},
    {ScanState::PassThru, "@END_PASS_THRU", ScanState::Normal},
};

constexpr size_t kScanStates = static_cast<size_t>(ScanState::PassThru) + 1;
constexpr size_t kTransitionCount = std::size(kTransitions);

// For a state and a byte, where in the list the first transition from that state whose prefix
// starts with that byte stands (the list's length: none). No transition before it can match.
constexpr auto kFirstTransition = [] {
    std::array<std::array<uint8_t, 256>, kScanStates> t{};
    for (auto& row : t) row.fill(static_cast<uint8_t>(kTransitionCount));
    for (size_t i = kTransitionCount; i-- > 0;) {
        const Transition& transition = kTransitions[i];
        t[static_cast<size_t>(transition.from)][static_cast<unsigned char>(transition.prefix.front())] = static_cast<uint8_t>(i);
    }
    return t;
}();

enum class BlockKind { Plain, Func, Call };

struct Clause {
    const RE2 DriverTables::*re;
    std::string_view keyword;  // what the pattern spells between the brace and the white space
    std::string_view replace;
    BlockKind kind;
};

constexpr Clause kClauses[] = {
    {&DriverTables::reD, "d", "date ", BlockKind::Plain},
    {&DriverTables::reT, "t", "time ", BlockKind::Plain},
    {&DriverTables::reTS, "ts", "timestamp ", BlockKind::Plain},
    {&DriverTables::reFN, "fn", "", BlockKind::Func},
    {&DriverTables::reOJ, "oj", "", BlockKind::Plain},
    {&DriverTables::reCALL, "call", "call ", BlockKind::Call},
    {&DriverTables::reESCAPE, "escape", "escape ", BlockKind::Plain},
};

// The brace, the longest keyword and the white space that must follow it.
constexpr size_t kClauseHeadBytes = [] {
    size_t longest = 0;
    for (const Clause& c : kClauses) longest = std::max(longest, c.keyword.size());
    return 1 + longest + 1;
}();

// The bytes at which the scan may do something other than copy: the first bytes of every
// transition's prefix, the braces, and the parentheses and commas that a clause counts. Any
// other byte (multi-byte characters and invalid bytes included) is copied as it stands.
constexpr std::array<bool, 256> kScanStops = [] {
    std::array<bool, 256> t{};
    for (const Transition& transition : kTransitions) t[static_cast<unsigned char>(transition.prefix.front())] = true;
    for (unsigned char c : std::string_view("{}(),")) t[c] = true;
    return t;
}();

// Outside every clause and in no literal, name or comment, the parentheses and commas count for
// nothing and line ends stay as they are: a run up to the next byte that may open something is
// copied at once.
constexpr std::array<bool, 256> kTopLevelStops = [] {
    std::array<bool, 256> t{};
    for (const Transition& transition : kTransitions)
        if (transition.from == ScanState::Normal && transition.to != ScanState::Normal)
            t[static_cast<unsigned char>(transition.prefix.front())] = true;
    for (unsigned char c : std::string_view("{}")) t[c] = true;
    return t;
}();

char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool patternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The clause's pattern (the brace, the keyword case aside, then white space) matched by hand.
// Exact only when the head of the text is ASCII: the pattern's case folding also lets some
// letters outside ASCII stand for keyword letters.
size_t matchClauseHead(std::string_view keyword, std::string_view text) {
    if (text.size() < keyword.size() + 2 || text[0] != '{') return 0;
    for (size_t i = 0; i < keyword.size(); ++i)
        if (foldAscii(text[1 + i]) != keyword[i]) return 0;
    size_t end = 1 + keyword.size();
    while (end < text.size() && patternSpace(text[end])) ++end;
    return end > 1 + keyword.size() ? end : 0;
}

bool asciiHead(std::string_view text) {
    for (char c : text.substr(0, kClauseHeadBytes))
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// One escape clause opened and not yet closed.
struct BlockElement {
    size_t iBlockStart = 0;
    bool bFunc = false;
    bool bCall = false;
    int64_t nParenDepth = 0;
    int64_t nParenPairCount = 0;
    // Where the block's separators begin in the scan's list of them: the output offsets of the
    // top-level opening parenthesis, the commas at depth 1 and the top-level closing parenthesis.
    size_t iFirstSeparator = 0;
};

bool processEscapeClause(const Clause& clause, bool ascii, std::string_view inputText, std::string& out,
                         size_t& advance) {
    size_t matched = 0;
    if (ascii) {
        matched = matchClauseHead(clause.keyword, inputText);
    } else {
        re2::StringPiece rest(inputText.data(), inputText.size());
        if (RE2::Consume(&rest, driverTables().*clause.re)) matched = inputText.size() - rest.size();
    }
    if (matched == 0) return false;
    out.append(clause.replace);
    advance = matched;
    return true;
}

// A translation with $1 to $4 replaced by the arguments; the arguments themselves are not scanned.
std::string fillTranslation(std::string_view translation, const EscapeCall& call) {
    std::string text;
    for (size_t n = 0; n < translation.size(); ++n) {
        if (translation[n] == '$' && n + 1 < translation.size() && translation[n + 1] >= '1' &&
            translation[n + 1] <= '4') {
            text += call.args[static_cast<size_t>(translation[n + 1] - '1')];
            ++n;
        } else {
            text += translation[n];
        }
    }
    return text;
}

// Every request carries a function clause, and a name's pattern (the name, case aside, then white
// space) is costly to try against each catalogue entry. A name of ASCII bytes can only match the
// entries that it spells, case and trailing white space aside, so only theirs are tried; a name
// with other bytes (which case folding may turn into ASCII letters) tries every entry.
class NameKey {
public:
    explicit NameKey(std::string_view name) {
        // One pass puts the bytes that fit in capitals and collects their high bits; what the
        // capitals hold counts only for a name found to be ASCII.
        unsigned char high = 0;
        const size_t fits = std::min(name.size(), sizeof m_capitals);
        for (size_t i = 0; i < fits; ++i) {
            high |= static_cast<unsigned char>(name[i]);
            m_capitals[i] = upperAscii(name[i]);
        }
        for (char c : name.substr(fits)) high |= static_cast<unsigned char>(c);
        if (high >= 0x80) return;
        while (!name.empty() && std::string_view("\t\n\f\r ").find(name.back()) != std::string_view::npos) name.remove_suffix(1);
        m_ascii = true;
        // A name longer than every catalogue name matches none: it is kept as no name at all.
        if (name.size() > sizeof m_capitals) return;
        m_size = name.size();
    }
    bool ascii() const { return m_ascii; }
    // The name without trailing white space, in capitals (ASCII names only); empty for a name
    // longer than every catalogue name.
    std::string_view capitals() const { return {m_capitals, m_size}; }

    static char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

private:
    bool m_ascii = false;
    size_t m_size = 0;
    char m_capitals[64];  // longer than every catalogue name (the longest has 32 bytes)
};

// The pattern of a catalogue entry's name; none: the entry is never matched.
const RE2* patternOf(const CatalogueEntry& entry) {
    return entry.name.starts_with("VELLAMAR_") ? driverTables().escapeFunctionPattern(entry.name)
                                              : driverTables().scalarFunctionPattern(entry.name);
}

bool wordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

struct IndexedEntry {
    const CatalogueEntry* entry;
    const RE2* pattern;
    bool scalar;
    bool wordName;  // the entry's name is one word, so an ASCII name the index found matches it
};

// Both catalogues by name in capitals; a name's entries in the order the catalogues are tried.
class CatalogueIndex {
public:
    CatalogueIndex() {
        add(escape::scalarCatalogue(), true);
        add(escape::driverCatalogue(), false);
    }
    std::span<const IndexedEntry> named(std::string_view capitals) const {
        auto it = m_byName.find(capitals);
        return it == m_byName.end() ? std::span<const IndexedEntry>() : std::span<const IndexedEntry>(it->second);
    }

private:
    void add(std::span<const CatalogueEntry> list, bool scalar) {
        for (const CatalogueEntry& e : list) {
            std::string name(e.name);
            for (char& c : name) c = NameKey::upperAscii(c);
            m_byName[name].push_back({&e, patternOf(e), scalar, std::ranges::all_of(e.name, wordChar)});
        }
    }
    std::map<std::string, std::vector<IndexedEntry>, std::less<>> m_byName;
};

const CatalogueIndex& catalogueIndex() {
    // Never destroyed: host threads may still translate requests while the process exits.
    static const CatalogueIndex* index = new CatalogueIndex();
    return *index;
}

// One attempt to match one catalogue entry, whose pattern is `re`, to the block's name; true when
// the entry decides the block. The pattern (the name case aside, a word boundary, white space) need
// not run when `matched`: for an ASCII name that the index found under an entry's one-word name,
// equal to it but for case and trailing white space.
bool escFunc(const CatalogueEntry& entry, const RE2* re, bool matched, EscapeCall& call, std::string& out,
             size_t iBlockStart) {
    if (!re) return false;
    if (!matched &&
        !RE2::FullMatch(re2::StringPiece(call.funcName.data(), call.funcName.size()), *re))
        return false;
    if (!entry.counts.allows(call.argCount)) {
        call.fail(formatText("Escape function %s expected %v argument(s) but %v argument(s) were provided",
                           call.funcName, entry.counts.first, call.argCount));
        return true;
    }
    std::string text = entry.handler ? entry.handler(call) : fillTranslation(entry.translation, call);
    out.resize(iBlockStart);
    out += text;
    return true;
}

void logEscapeBlock(EscapeSession& session, std::string_view funcName, int64_t argCount, std::string_view a1,
                    std::string_view a2, std::string_view a3, std::string_view a4) {
    if (session.paramLog() & 2)
        debugLog(formatText("processEscapeBlock: abyFuncName=%v nActualArgCount=%v a1=%v a2=%v a3=%v a4=%v", funcName,
                          argCount, a1, a2, a3, a4));
}

// The exported interface names the rows handle of every request with a clause of this one shape
// in front of the request's text. The clause spelt exactly so, with a handle that parses, has one
// outcome (the handle set, nothing written), which is reached here without the general scan's
// matching of clause heads and catalogue names. Any other spelling, and any argument that would
// fail, goes the general way.
struct RowsHandleClause {
    size_t length = 0;  // 0: not the clause's shape
    uint64_t handle = 0;
    std::string_view digits;
};

RowsHandleClause rowsHandleClause(std::string_view text) {
    constexpr std::string_view kHead = "{fn vellamar_rows_handle(";
    constexpr std::string_view kTail = ")}";
    constexpr size_t kMaxDigits = 20;  // as many as the largest handle has
    if (!text.starts_with(kHead)) return {};
    size_t end = kHead.size();
    while (end < text.size() && end - kHead.size() < kMaxDigits && text[end] >= '0' && text[end] <= '9') ++end;
    const std::string_view digits = text.substr(kHead.size(), end - kHead.size());
    if (digits.empty() || !text.substr(end).starts_with(kTail)) return {};
    // Every request carries one: up to 19 digits, which cannot pass the largest handle, are
    // summed here; only a longer run needs the conversion that tells an overflow.
    constexpr size_t kDigitsThatFit = 19;
    if (digits.size() <= kDigitsThatFit) {
        uint64_t handle = 0;
        for (char c : digits) handle = handle * 10 + static_cast<uint64_t>(c - '0');
        return {end + kTail.size(), handle, digits};
    }
    const ParsedUint<uint64_t> n = parse10Uint64(digits);
    if (n.err) return {};
    return {end + kTail.size(), n.value, digits};
}

Status processEscapeBlock(EscapeSession& session, RequestOptions& options,
                              const ParameterTypeHandler& onParameter, const BlockElement& block,
                              std::span<const size_t> seps, std::string& out) {
    // Nested clauses only rewrite output behind their own start, so the offsets are in order and
    // inside the output; a block whose offsets are not is left as written.
    size_t last = block.iBlockStart;
    for (size_t s : seps) {
        if (s < last || s >= out.size()) return {};
        last = s;
    }
    if (seps.size() == 1) return {};

    const size_t nameEnd = seps.empty() ? out.size() : seps[0];
    // A view of the output: it is read only before a translation replaces the block.
    const std::string_view funcName(out.data() + block.iBlockStart, nameEnd - block.iBlockStart);
    EscapeCall call(session, options, onParameter, funcName);
    call.argCount = seps.empty() ? 0 : static_cast<int64_t>(seps.size()) - 1;
    for (size_t k = 1; k <= 4 && k < seps.size(); ++k) {
        std::string_view between(out.data() + seps[k - 1] + 1, seps[k] - seps[k - 1] - 1);
        call.args[k - 1] = std::string(escape::trimSpace(between));
    }
    if (call.argCount == 1 && call.args[0].empty()) call.argCount = 0;
    if (!seps.empty())
        call.allArgs = std::string(escape::trimSpace(
            std::string_view(out.data() + seps.front() + 1, seps.back() - seps.front() - 1)));

    logEscapeBlock(session, funcName, call.argCount, call.args[0], call.args[1], call.args[2], call.args[3]);

    const bool rightTranslated = session.configDatabaseVersionNumber() < escape::kNativeRightVersion;
    const NameKey key(funcName);
    auto decided = [&](const CatalogueEntry& entry, const RE2* re, bool matched) {
        return escFunc(entry, re, matched, call, out, block.iBlockStart);
    };
    auto outcome = [&] { return call.err ? Status(fail(*call.err)) : Status(); };
    // From the version that has RIGHT natively, the database takes it as written.
    auto skipped = [&](const CatalogueEntry& entry, bool scalar) { return scalar && entry.name == "RIGHT" && !rightTranslated; };
    if (key.ascii()) {
        for (const IndexedEntry& e : catalogueIndex().named(key.capitals())) {
            if (skipped(*e.entry, e.scalar)) continue;
            if (decided(*e.entry, e.pattern, e.wordName)) return outcome();
        }
        // Unknown functions reach the database as written, without the braces and "fn".
        return {};
    }
    for (const CatalogueEntry& entry : escape::scalarCatalogue()) {
        if (skipped(entry, true)) continue;
        if (decided(entry, patternOf(entry), false)) return outcome();
    }
    for (const CatalogueEntry& entry : escape::driverCatalogue())
        if (decided(entry, patternOf(entry), false)) return outcome();
    return {};
}

}  // namespace

namespace {

// Larger room goes back to the allocator with its text.
constexpr size_t kMostKeptTextRoom = 4096;

std::string& spareTextRoom() noexcept {
    thread_local std::string room;
    return room;
}

}  // namespace

std::string takeNativeTextRoom() noexcept { return std::exchange(spareTextRoom(), std::string()); }

void giveNativeTextRoom(std::string&& text) noexcept {
    std::string& room = spareTextRoom();
    if (text.capacity() > kMostKeptTextRoom || text.capacity() <= room.capacity()) return;
    text.clear();
    room = std::move(text);
}

namespace {

// One request text's scan: the native text so far, the clauses open with their separators, and
// the state the text read so far leaves the scan in.
class EscapeScan {
public:
    EscapeScan(EscapeSession& session, RequestOptions& options, const ParameterTypeHandler& onParameter, bool exportPartition,
               std::string&& out)
        : m_session(session), m_options(options), m_onParameter(onParameter), m_exportPartition(exportPartition), m_out(std::move(out)) {}

    // Rewrites `input` into the native text; its last `rawTail` bytes (-1: none) are copied as they
    // stand when the request is send-only.
    Status scan(std::string_view input, int64_t rawTail) {
        size_t pos = 0;
        while (pos < input.size()) {
            const std::string_view rest = input.substr(pos);
            if (m_exportPartition && m_options.m_bSendOnly && rawTail >= 0 && rest.size() == static_cast<uint64_t>(rawTail)) {
                m_out.append(rest);
                break;
            }
            // A run of bytes that can change nothing is copied at once. Not on export sessions:
            // their raw tail must be met exactly where the character-wise scan meets it.
            if (const size_t run = m_exportPartition ? 0 : plainRun(rest); run > 0) {
                m_out.append(rest.substr(0, run));
                pos += run;
                continue;
            }
            if (!m_exportPartition && atTopLevel() && rest.front() == '{') {
                if (const RowsHandleClause clause = rowsHandleClause(rest); clause.length > 0) {
                    // What the catalogue's VELLAMAR_ROWS_HANDLE does with one numeric argument.
                    logEscapeBlock(m_session, "vellamar_rows_handle", 1, clause.digits, {}, {}, {});
                    m_options.m_uRowsHandle = clause.handle;
                    pos += clause.length;
                    continue;
                }
            }
            size_t advance = takeTransition(rest);
            if (advance == 0 && m_state == ScanState::Normal) {
                const Result<size_t> taken = takeClauseByte(rest);
                if (!taken) return fail(taken.error());
                advance = *taken;
            }
            if (advance == 0) {
                // One character; a byte that starts no valid UTF-8 sequence counts as one.
                advance = decodeRuneUTF8(rest).size;
                m_out.append(rest.substr(0, advance));
            }
            pos += advance;
        }
        if (!m_stack.empty()) return fail(failure("Missing escape syntax character }"));
        return {};
    }

    std::string&& text() && { return std::move(m_out); }

private:
    bool atTopLevel() const { return m_stack.empty() && m_state == ScanState::Normal; }

    // The length of the run of bytes at the front that can change nothing; 0 when the first can.
    size_t plainRun(std::string_view rest) const {
        const std::array<bool, 256>& stops = atTopLevel() ? kTopLevelStops : kScanStops;
        if (stops[static_cast<unsigned char>(rest.front())]) return 0;
        size_t end = 1;
        // Four bytes a step while they last: a request is mostly such runs.
        auto stopAt = [&](size_t i) -> unsigned { return stops[static_cast<unsigned char>(rest[i])]; };
        while (end + 4 <= rest.size() && !(stopAt(end) | stopAt(end + 1) | stopAt(end + 2) | stopAt(end + 3))) end += 4;
        while (end < rest.size() && !stopAt(end)) ++end;
        return end;
    }

    // The first transition from the state whose prefix starts the text: its prefix copied, the
    // bytes it takes; 0 when none does.
    size_t takeTransition(std::string_view rest) {
        const size_t firstTransition = kFirstTransition[static_cast<size_t>(m_state)][static_cast<unsigned char>(rest.front())];
        for (const Transition& t : std::span(kTransitions).subspan(firstTransition)) {
            if (t.from == m_state && rest.front() == t.prefix.front() && rest.starts_with(t.prefix)) {
                m_out.append(t.prefix);
                m_state = t.to;
                return t.prefix.size();
            }
        }
        return 0;
    }

    // Outside literals, names and comments: a brace opens or closes a clause, and inside a clause
    // its parentheses and commas are counted. The bytes taken; 0 for any other byte.
    Result<size_t> takeClauseByte(std::string_view rest) {
        const char c = rest.front();
        if (c == '{') return openClause(rest);
        if (c == '}') {
            if (Status st = closeClause(); !st) return fail(st.error());
            return 1;
        }
        if (!m_stack.empty() && (c == '(' || c == ')' || c == ',')) {
            if (Status st = countSeparator(c); !st) return fail(st.error());
            return 1;
        }
        return 0;
    }

    Result<size_t> openClause(std::string_view rest) {
        BlockElement block;
        block.iBlockStart = m_out.size();
        block.iFirstSeparator = m_separators.size();
        const bool ascii = asciiHead(rest);
        size_t advance = 0;
        for (const Clause& clause : kClauses) {
            if (processEscapeClause(clause, ascii, rest, m_out, advance)) {
                block.bFunc = clause.kind == BlockKind::Func;
                block.bCall = clause.kind == BlockKind::Call;
                break;
            }
        }
        if (advance == 0) return fail(failure(formatText("Unrecognized escape syntax %v", rest)));
        m_stack.push_back(block);
        return advance;
    }

    Status closeClause() {
        if (m_stack.empty()) return fail(failure("Unexpected escape syntax character }"));
        const BlockElement block = m_stack.back();
        m_stack.truncate(m_stack.size() - 1);
        if (block.nParenDepth > 0) return fail(failure("Too many open parentheses inside escape syntax"));
        if (block.bCall && block.nParenPairCount == 0) {
            while (!m_out.empty() && m_out.back() == ';') m_out.pop_back();
            m_out += "()";
        }
        if (block.bFunc) {
            if (Status st = processEscapeBlock(m_session, m_options, m_onParameter, block,
                                               m_separators.items().subspan(block.iFirstSeparator), m_out);
                !st)
                return st;
        }
        m_separators.truncate(block.iFirstSeparator);
        return {};
    }

    // The innermost clause's top-level parentheses and its commas at depth 1 part its name from
    // its arguments.
    Status countSeparator(char c) {
        BlockElement& block = m_stack.back();
        if (c == '(') {
            if (block.nParenDepth == 0) {
                if (block.nParenPairCount > 0) return fail(failure("Too many pairs of parentheses inside escape syntax"));
                m_separators.push_back(m_out.size());
            }
            ++block.nParenDepth;
        } else if (c == ')') {
            if (--block.nParenDepth == 0) {
                ++block.nParenPairCount;
                m_separators.push_back(m_out.size());
            }
            if (block.nParenDepth < 0) return fail(failure("Too many close parentheses inside escape syntax"));
        } else if (block.nParenDepth == 1) {
            m_separators.push_back(m_out.size());
        }
        m_out += c;
        return {};
    }

    Error failure(std::string message) const { return makeDriverError(m_session.errorOrigin(), std::nullopt, std::move(message)); }

    EscapeSession& m_session;
    RequestOptions& m_options;
    const ParameterTypeHandler& m_onParameter;
    const bool m_exportPartition;
    std::string m_out;
    // A request's clauses are few and shallow: their scan then makes no heap object for them.
    SmallVector<BlockElement, 4> m_stack;
    SmallVector<size_t, 16> m_separators;
    ScanState m_state = ScanState::Normal;
};

}  // namespace

Status toNativeSQL(EscapeSession& session, RequestOptions& options, std::string_view requestText,
                       const ParameterTypeHandler& onParameter) {
    // Export sessions end their request with raw block-request bytes that must arrive unchanged.
    const bool exportPartition = escape::equalsIgnoreCaseAscii(session.paramPartition(), "EXPORT");
    const std::string_view input = exportPartition ? requestText : escape::trimSpace(requestText);
    const int64_t rawTail = exportPartition ? session.rushOutputReqMsgLen() : -1;

    std::string out = takeNativeTextRoom();
    out.reserve(input.size());
    EscapeScan scan(session, options, onParameter, exportPartition, std::move(out));
    if (Status st = scan.scan(input, rawTail); !st) return st;
    options.m_sNativeSQL = std::move(scan).text();
    return escape::runPostScanChecks(session, options);
}

}  // namespace vellamar::driver
