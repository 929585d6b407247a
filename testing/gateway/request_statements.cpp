// The statements of a request: its text split at semicolons, each answered from the built-in
// catalogue, a bulk load's steps or the tables; and the client files a request names.
#include "testing/gateway/request_engine.hpp"

#include <cctype>
#include <cstring>
#include <utility>

#include "testing/gateway/bulk_loading.hpp"
#include "testing/gateway/request_engine_internal.hpp"

namespace vellamar::gateway {

namespace request_engine_detail {

// The text is taken by value, so the caller's copy stays as it was. Text made up of blanks comes
// back empty.
std::string trim(std::string s) {
    // isspace is defined for EOF and values an unsigned char can hold, so a negative char has to
    // be converted first.
    auto sp = [](unsigned char ch) { return std::isspace(ch) != 0; };
    while (!s.empty() && sp(s.front())) s.erase(s.begin());
    while (!s.empty() && sp(s.back())) s.pop_back();
    return s;
}

// Works byte by byte and keeps the length, so a position or prefix length found in the upper-case
// text also fits the original. run() relies on this when it tests "DATABASE " in one and cuts the
// name from the other.
std::string upper(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

}  // namespace request_engine_detail

namespace {

using namespace request_engine_detail;

// Statements separated by semicolons outside quotes; comment-only text is an empty statement.
std::vector<std::string> splitStatements(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    char quote = 0;
    for (char ch : text) {
        if (quote) {
            // A doubled quote closes the quoted text and reopens it at once, so 'it''s;x' stays in
            // one piece without a special case.
            if (ch == quote) quote = 0;
        } else if (ch == '\'' || ch == '"') {
            quote = ch;
        } else if (ch == ';') {
            out.push_back(trim(cur));
            cur.clear();
            continue;
        }
        cur += ch;
    }
    out.push_back(trim(cur));
    // "BT;SELECT 1;" splits into BT, SELECT 1 and an empty tail, which is dropped to leave two
    // statements. The size test keeps one empty statement for empty text, so the request still
    // gets an answer.
    if (out.size() > 1 && out.back().empty()) out.pop_back();
    return out;
}

// The statement without its comments (quotes kept), for telling what it is.
std::string stripComments(const std::string& s) {
    std::string out;
    char quote = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char ch = s[i];
        if (quote) {
            if (ch == quote) quote = 0;
        } else if (ch == '\'' || ch == '"') {
            quote = ch;
        } else if (ch == '-' && i + 1 < s.size() && s[i + 1] == '-') {
            while (i < s.size() && s[i] != '\n') ++i;
            out += ' ';
            continue;
        } else if (ch == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            size_t end = s.find("*/", i + 2);
            // Leaves i on the closing slash, which the loop's increment then passes. A comment
            // that is not closed runs to the end of the text.
            i = end == std::string::npos ? s.size() : end + 1;
            out += ' ';
            continue;
        }
        out += ch;
    }
    return out;
}

// A row of the demo table; `nullColumn` (0-6) is NULL, -1 for none.
Bytes demoRow(int32_t id, int nullColumn) {
    Bytes b;
    ByteWriter w(b);
    // The indicator byte has one bit per column, the highest for column 0: nullColumn 2 gives
    // 0x20. A NULL column still takes its place in the row, as zeros or as a VARCHAR of length 0,
    // so the columns after it can be found.
    w.u8(nullColumn >= 0 ? static_cast<uint8_t>(0x80 >> nullColumn) : 0);
    auto isNull = [&](int col) { return col == nullColumn; };
    w.u32(isNull(0) ? 0 : static_cast<uint32_t>(id));                                   // INTEGER
    // The factor takes the value beyond 32 bits even for id 1.
    w.u64(isNull(1) ? 0 : static_cast<uint64_t>(int64_t{id} * 10000000000LL));           // BIGINT
    double f = id + 0.5;
    uint64_t fb;
    std::memcpy(&fb, &f, 8);
    w.u64(isNull(2) ? 0 : fb);                                                           // FLOAT
    // The decimal travels as an integer scaled by 100: id 1 gives 125, which is 1.25.
    w.u64(isNull(3) ? 0 : static_cast<uint64_t>(int64_t{id} * 100 + 25));                // DECIMAL(12,2)
    std::string name = "row " + std::to_string(id);
    if (isNull(4)) w.u16(0);
    else {
        w.u16(static_cast<uint16_t>(name.size()));
        w.text(name);
    }                                                                                    // VARCHAR(20)
    // The date is (year - 1900) * 10000 + month * 100 + day, so id 3 gives 1240103 for 2024-01-03.
    w.u32(isNull(5) ? 0 : static_cast<uint32_t>((2024 - 1900) * 10000 + 100 + id));     // DATE
    // The remainder keeps the day to one digit, so the text is 26 characters long, the width the
    // column declares and the NULL case fills.
    std::string ts = "2024-01-0" + std::to_string(id % 10) + " 12:34:56.000000";
    if (isNull(6)) w.zeros(26);
    else w.text(ts);                                                                     // TIMESTAMP(6)
    return b;
}

}  // namespace

// Looks for the marker in the raw text, comments included, and returns the names in order of
// appearance, repeats too. The spelling must match exactly, with one blank after "elicit"; other
// specifications are passed over.
std::vector<std::string> filesToElicit(const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = text.find("/*elicit "); at != std::string::npos; at = text.find("/*elicit ", at + 1)) {
        size_t end = text.find("*/", at);
        if (end == std::string::npos) break;
        std::string spec = trim(text.substr(at + 9, end - at - 9));
        if (spec.rfind("file=", 0) == 0) {
            out.push_back(trim(spec.substr(5)));
        } else if (spec.rfind("filehex=", 0) == 0) {
            std::string hex = trim(spec.substr(8)), name;
            // Each pair of digits is one byte of the name: 6162 gives "ab". An odd digit at the
            // end is left out.
            for (size_t i = 0; i + 1 < hex.size(); i += 2) name += static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
            out.push_back(name);
        }
    }
    return out;
}

EngineStatement RequestEngine::demoTable() {
    EngineStatement s;
    s.activityType = 1;
    // The third value is the length field of the short metadata form. For the decimal it packs
    // precision and scale as shortLength() does: 12 << 8 | 2 is 0x0C02.
    s.columns = {{"id", 497, 4},       {"big", 601, 8},    {"ratio", 481, 8}, {"amount", 485, 0x0C02},
                 {"name", 449, 20},    {"day", 753, 4},    {"stamp", 765, 26}};
    s.rows.push_back(demoRow(1, -1));
    // Row 1 has no NULL; the seven rows after it, ids 2 to 8, have one NULL each, moving from the
    // first column to the last.
    for (int col = 0; col < 7; ++col) s.rows.push_back(demoRow(2 + col, col));
    s.activityCount = s.rows.size();
    return s;
}

// One row of 80 VARCHAR columns: the user in column 1, the default database in column 5, the query
// band of `--query-band` in column 44, the current database in column 75; the others empty.
EngineStatement RequestEngine::helpSession(const Conn& c) {
    EngineStatement s;
    s.activityType = 50;  // Help
    s.activityCount = 1;
    constexpr size_t kColumns = 80;
    // Ten indicator bytes for 80 columns, all zero: the unused columns are empty strings, not
    // NULL.
    Bytes row((kColumns + 7) / 8, 0);
    ByteWriter w(row);
    for (size_t i = 1; i <= kColumns; ++i) {
        s.columns.push_back({"Column" + std::to_string(i), 449, 128});
        const std::string v = i == 1 || i == 5 ? std::string("guest")
                              : i == 44       ? loading().queryBand()
                              : i == 75       ? c.currentDatabase
                                              : std::string();
        w.u16(static_cast<uint16_t>(v.size()));
        w.text(v);
    }
    s.rows.push_back(std::move(row));
    return s;
}

// Builds the rows 1 to n in memory, five bytes each: the indicator and the INTEGER. With n = 0 the
// column is still described and no row follows.
EngineStatement RequestEngine::series(uint32_t n) {
    EngineStatement s;
    s.columns = {{"n", 497, 4}};
    s.rows.reserve(n);
    for (uint32_t i = 1; i <= n; ++i) {
        Bytes b;
        ByteWriter w(b);
        w.u8(0);
        w.u32(i);
        s.rows.push_back(std::move(b));
    }
    s.activityCount = n;
    return s;
}

// Answers a request in one of two forms: a pointer to a script's statements, which saves copying
// them, or a vector of its own. A script is found by the whole text, before it is split or
// trimmed, so it takes precedence over everything below.
RequestEngine::Ran RequestEngine::run(Conn& c, const std::string& text, const std::vector<Row>& rows) {
    const bool prepareOnly = c.options.size() > 1 && c.options[1] == 'S';
    if (auto it = m_scripts.find(text); it != m_scripts.end()) {
        if (!prepareOnly) return {&it->second.statements, {}};
        // A prepare describes the rows without sending them: a script of a million rows is not
        // copied only to be emptied, which would keep the client waiting.
        std::vector<EngineStatement> described;
        for (auto& s : it->second.statements) {
            // The rows are moved out while the statement is copied and then put back, so the
            // script can still answer in full when the request is executed.
            std::vector<Bytes> rows = std::exchange(s.rows, {});
            described.push_back(s);
            s.rows = std::move(rows);
        }
        return {nullptr, std::move(described)};
    }
    std::vector<EngineStatement> out;
    const auto statements = splitStatements(text);
    // The values of a row are taken by the statements' markers in order.
    size_t markers = 0;
    for (const auto& stmt : statements)
        if (m_sql.handles(trim(stripComments(stmt)))) markers += SqlEngine::countMarkers(stmt);
    // Checked before a statement runs, so a mismatch changes nothing. A request without rows skips
    // the check, and the first row stands for the rest.
    if (!rows.empty() && rows.front().size() != markers) {
        EngineStatement s;
        s.failureCode = 3939;
        s.failureText = "There is a mismatch between the number of parameters specified (" + std::to_string(rows.front().size()) +
                        ") and the number of parameters required (" + std::to_string(markers) + ").";
        return {nullptr, {std::move(s)}};
    }
    // Where the next statement's values begin in each row. With two and then three markers, the
    // first statement takes values 0 and 1 and the second takes 2 to 4.
    size_t offset = 0;
    for (const auto& stmt : statements) {
        const std::string bare = trim(stripComments(stmt));
        const std::string u = upper(bare);
        EngineStatement s;
        // Load steps come first, so a text they recognize does not reach the branches below.
        // Without a result the statement goes on to those.
        if (auto loadStep = u.empty() ? std::nullopt : loading().statement(c.id, bare, c.options)) {
            const bool failed = loadStep->failureCode != 0;
            out.push_back(std::move(*loadStep));
            if (failed) break;
            continue;
        }
        if (prepareOnly && u.rfind("SEL", 0) != 0) {
            // A prepared statement is described, not run.
            s.activityType = u.rfind("INS", 0) == 0 ? 2 : u.rfind("UPD", 0) == 0 ? 3 : u.rfind("DEL", 0) == 0 ? 5 : 29;
        } else if (u.empty()) {
            s.activityType = 29;  // Null
        } else if (u == "BT") {
            s.activityType = 26;
            // header() reports this flag to the client in the same reply.
            c.inTransaction = true;
        } else if (u == "ET" || u == "COMMIT" || u == "COMMIT WORK") {
            s.activityType = u == "ET" ? 27 : 90;
            c.inTransaction = false;
        } else if (u.rfind("DATABASE ", 0) == 0) {
            s.activityType = 25;
            // Cut from the text as written, since the upper-case form would lose the name's case.
            std::string name = trim(bare.substr(9));
            if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
                std::string unquoted;
                for (size_t i = 1; i + 1 < name.size(); ++i) {
                    unquoted += name[i];
                    // A doubled quote inside the name stands for one: "a""b" becomes a"b.
                    if (name[i] == '"' && name[i + 1] == '"') ++i;
                }
                name = unquoted;
            }
            c.currentDatabase = name;
        } else if (u == "HELP SESSION") {
            s = helpSession(c);
        } else if (u.rfind("SELECT", 0) == 0 && u.find("FROM DEMO") != std::string::npos) {
            s = demoTable();
        } else if (auto at = u.find("FROM SERIES("); u.rfind("SELECT", 0) == 0 && at != std::string::npos) {
            // 12 is the length of "FROM SERIES(". The number ends at the first non-digit, so
            // SERIES(3) gives three rows.
            s = series(static_cast<uint32_t>(std::strtoul(u.c_str() + at + 12, nullptr, 10)));
        } else if (m_sql.handles(bare)) {
            const size_t n = SqlEngine::countMarkers(bare);
            std::vector<Row> slice;
            for (const auto& r : rows) slice.emplace_back(r.begin() + static_cast<std::ptrdiff_t>(offset), r.begin() + static_cast<std::ptrdiff_t>(offset + n));
            offset += n;
            SqlOutcome o = m_sql.run(bare, slice, m_store);
            s.activityType = o.activityType;
            s.activityCount = o.activityCount;
            if (o.failure) {
                s.failureCode = o.failure->code;
                s.failureText = o.failure->text;
                // respondWith() adds this to the statement's number: statement 1 failing with
                // failedRow 2 is reported as 3.
                s.failedRow = static_cast<uint16_t>(o.failedRow);
            }
            for (auto& col : o.columns) {
                EngineColumn ec;
                ec.name = col.name;
                // The low bit of the type code tells the client that the column may be NULL.
                ec.type = static_cast<uint16_t>(col.type.code | (col.nullable ? 1 : 0));
                ec.declared = col.type;
                ec.nullable = col.nullable;
                s.columns.push_back(std::move(ec));
            }
            s.rows = std::move(o.rows);
        } else if (u.rfind("SELECT", 0) == 0) {
            // Any other SELECT answers one INTEGER row holding 1.
            s.columns = {{"1", 497, 4}};
            // The indicator byte, then the four bytes of the INTEGER, highest first.
            Bytes b{0, 0, 0, 0, 1};
            s.rows.push_back(b);
            s.activityCount = 1;
        } else {
            s.failureCode = 3706;
            s.failureText = "Syntax error: expected something between the beginning of the request and '" +
                            bare.substr(0, bare.find(' ')) + "'.";
        }
        // The columns and the activity count stay, so the client gets the description without the
        // data.
        if (prepareOnly) s.rows.clear();
        out.push_back(std::move(s));
    }
    return {nullptr, std::move(out)};
}

}  // namespace vellamar::gateway
