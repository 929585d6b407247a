// The column types of CREATE TABLE: a type declaration read into a ColumnType, and the SQLite
// type that gives its column the storage class it needs.
#include "testing/gateway/sql_types.hpp"

#include <algorithm>
#include <cctype>

#include "testing/gateway/sql_types_internal.hpp"

namespace vellamar::gateway {

namespace sql_types_detail {

// Finds how an INTERVAL code is laid out: limits has one entry per field, and seconds tells
// whether a fraction can follow. intervalWidth and intervalType use the result without a null
// test, so a code that intervalType can assign must also have a row here. The table is static, so
// the pointer stays valid after the call.
const IntervalShape* intervalShape(uint16_t code) {
    static const IntervalShape shapes[] = {
        {776, {0}, false},          {780, {0, 12}, false},         {784, {0}, false},
        {788, {0}, false},          {792, {0, 24}, false},         {796, {0, 24, 60}, false},
        {800, {0, 24, 60, 60}, true}, {804, {0}, false},          {808, {0, 60}, false},
        {812, {0, 60, 60}, true},   {816, {0}, false},             {820, {0, 60}, true},
        {824, {0}, true},
    };
    for (const auto& s : shapes)
        if (s.code == code) return &s;
    return nullptr;
}

}  // namespace sql_types_detail

namespace {

using sqltext::upper;
using sql_types_detail::intervalShape;

// A cursor over a type declaration: words, numbers and punctuation, blanks between them.
struct Cursor {
    std::string_view text;
    // Offset of the first character not yet consumed; parseColumnType hands its final value to the
    // caller.
    size_t pos = 0;

    void blanks() {
        while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    }
    // Gives the next word in upper case and leaves pos at its first character, as just the blanks
    // before it are consumed. At punctuation or the end of the text the result is empty.
    std::string peekWord() {
        blanks();
        size_t end = pos;
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
        return upper(text.substr(pos, end - pos));
    }
    // Consumes w if it is the whole next word, so INT does not match the start of INTEGER. The
    // text is upper-cased before the comparison, so w has to be in upper case already. A mismatch
    // gives back the skipped blanks too.
    bool word(std::string_view w) {
        size_t save = pos;
        if (peekWord() == w) {
            // Adding the length is enough because peekWord has already moved pos past the blanks.
            pos += w.size();
            return true;
        }
        pos = save;
        return false;
    }
    // Takes all the words or none. On "NOT NULL" a try for NOT CASESPECIFIC matches NOT, fails at
    // NULL and puts pos back before NOT, which leaves the constraint unread.
    bool words(std::initializer_list<std::string_view> ws) {
        size_t save = pos;
        for (auto w : ws)
            if (!word(w)) {
                pos = save;
                return false;
            }
        return true;
    }
    // A failed try keeps the blanks consumed, unlike word. The other readers skip blanks first, so
    // they work from either position.
    bool punct(char ch) {
        blanks();
        if (pos < text.size() && text[pos] == ch) {
            ++pos;
            return true;
        }
        return false;
    }
    std::optional<uint64_t> number() {
        blanks();
        uint64_t v = 0;
        size_t start = pos;
        // The bound keeps v from overflowing: the last step starts below 2^50, so the result stays
        // below 2^54. Further digits remain unread, and the comma or parenthesis expected next is
        // then not found, which refuses the declaration.
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) && v < (1ull << 50))
            v = v * 10 + static_cast<uint64_t>(text[pos++] - '0');
        if (pos == start) return std::nullopt;
        return v;
    }
    // "(n)" or nothing; `bad` when the parentheses are malformed.
    std::optional<uint64_t> optionalArg(bool& bad) {
        if (!punct('(')) return std::nullopt;
        auto n = number();
        // Empty parentheses are malformed as well: CHAR() sets bad, although CHAR alone is
        // accepted.
        if (!n || !punct(')')) bad = true;
        return n;
    }
};

// Sizes for large objects declared without one; JSON has its own.
constexpr uint64_t kLobBytes = 2097088000;
constexpr uint64_t kJsonBytes = 16776192;

// Characters in the text form: 8 for a time, 19 with a date in front, and 6 more for a zone
// offset. A fraction adds its point and its digits, so TIMESTAMP(6) takes 19 + 1 + 6 = 26 and
// TIMESTAMP(0) stays at 19.
uint64_t timeWidth(uint16_t code, uint8_t scale) {
    uint64_t base = code == dtype::Time ? 8 : code == dtype::Timestamp ? 19 : code == dtype::TimeTz ? 14 : 25;
    return scale ? base + 1 + scale : base;
}

// Characters of the widest value: a sign, the leading digits, then a separator and two digits for
// each further field. DAY(2) TO SECOND(6) gives 2 + 1 + 3 * 3 = 12, and the fraction adds 7 to
// make 19.
uint64_t intervalWidth(uint16_t code, uint16_t digits, uint8_t scale) {
    const auto* shape = intervalShape(code);
    uint64_t w = digits + 1u + 3u * (shape->limits.size() - 1);
    if (shape->seconds && scale) w += 1u + scale;
    return w;
}

// Reads what follows TIME or TIMESTAMP, with the keyword already consumed. It returns a value even
// when it sets bad, and periodType depends on that when it dereferences the result.
std::optional<ColumnType> timeType(Cursor& c, bool timestamp, bool& bad) {
    ColumnType t;
    auto n = c.optionalArg(bad);
    // Six fractional digits apply when none are given. Without the clamp, 262 would wrap to 6 in
    // the 8-bit scale.
    t.scale = static_cast<uint8_t>(n ? std::min<uint64_t>(*n, 6) : 6);
    if (n && *n > 6) bad = true;
    bool zone = c.words({"WITH", "TIME", "ZONE"});
    t.code = timestamp ? (zone ? dtype::TimestampTz : dtype::Timestamp) : (zone ? dtype::TimeTz : dtype::Time);
    t.byteCount = timeWidth(t.code, t.scale);
    t.precision = static_cast<uint8_t>(t.byteCount);
    t.name = std::string(timestamp ? "TIMESTAMP" : "TIME") + (zone ? " WITH TIME ZONE" : "");
    return t;
}

// Reads the fields after INTERVAL. A number behind the leading field sets its digits, while the
// size of the fraction comes from SECOND(d,s) or from TO SECOND(s).
std::optional<ColumnType> intervalType(Cursor& c, bool& bad) {
    static const char* fields[] = {"YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND"};
    std::string lead = c.peekWord();
    if (std::find_if(std::begin(fields), std::end(fields), [&](const char* f) { return lead == f; }) == std::end(fields)) return std::nullopt;
    c.word(lead);
    ColumnType t;
    t.intervalDigits = 2;
    t.scale = 6;
    if (c.punct('(')) {
        auto d = c.number();
        if (!d || *d < 1 || *d > 4) bad = true;
        else t.intervalDigits = static_cast<uint16_t>(*d);
        // A leading SECOND alone may have a second number: SECOND(4,2) means 4 leading digits and
        // 2 of fraction. In DAY(4,2) the comma stays unread, and the check for the closing
        // parenthesis fails on it.
        if (lead == "SECOND" && c.punct(',')) {
            auto s = c.number();
            if (!s || *s > 6) bad = true;
            else t.scale = static_cast<uint8_t>(*s);
        }
        if (!c.punct(')')) bad = true;
    }
    std::string last = lead;
    if (c.word("TO")) {
        last = c.peekWord();
        c.word(last);
        if (last == "SECOND") {
            if (auto s = c.optionalArg(bad)) {
                if (*s > 6) bad = true;
                else t.scale = static_cast<uint8_t>(*s);
            }
        }
    }
    // The table below decides which pairs exist: MONTH TO DAY builds a name that is not in it, so
    // no code is assigned and the type is refused.
    const std::string name = lead == last ? lead : lead + " TO " + last;
    static const std::pair<const char*, uint16_t> codes[] = {
        {"YEAR", 776},        {"YEAR TO MONTH", 780},   {"MONTH", 784},         {"DAY", 788},
        {"DAY TO HOUR", 792}, {"DAY TO MINUTE", 796},   {"DAY TO SECOND", 800}, {"HOUR", 804},
        {"HOUR TO MINUTE", 808}, {"HOUR TO SECOND", 812}, {"MINUTE", 816},     {"MINUTE TO SECOND", 820},
        {"SECOND", 824}};
    for (const auto& [n, code] : codes)
        if (name == n) t.code = code;
    if (!t.code) {
        bad = true;
        return std::nullopt;
    }
    // The default of 6 was set before the fields were known, so it has to go for an interval
    // without seconds.
    if (!intervalShape(t.code)->seconds) t.scale = 0;
    t.byteCount = intervalWidth(t.code, t.intervalDigits, t.scale);
    t.name = "INTERVAL " + name;
    return t;
}

// Wraps timeType for the time kinds: the scale and the zone come from the inner type, and the zone
// then selects the period's own code.
std::optional<ColumnType> periodType(Cursor& c, bool& bad) {
    if (!c.punct('(')) return std::nullopt;
    ColumnType t;
    if (c.word("DATE")) {
        t.code = dtype::PeriodDate;
        t.name = "PERIOD(DATE)";
    } else {
        bool timestamp = c.word("TIMESTAMP");
        if (!timestamp && !c.word("TIME")) {
            bad = true;
            return std::nullopt;
        }
        auto inner = timeType(c, timestamp, bad);
        t.scale = inner->scale;
        const bool zone = inner->code == dtype::TimeTz || inner->code == dtype::TimestampTz;
        t.code = timestamp ? (zone ? dtype::PeriodTimestampTz : dtype::PeriodTimestamp)
                           : (zone ? dtype::PeriodTimeTz : dtype::PeriodTime);
        t.name = "PERIOD(" + inner->name + ")";
    }
    if (!c.punct(')')) bad = true;
    // The width depends on the code and not on the fraction: PERIOD(TIME(0)) and PERIOD(TIME(6))
    // both take 12 bytes. canonical demands exactly this length when a period arrives as bytes.
    static const std::pair<uint16_t, uint64_t> widths[] = {
        {dtype::PeriodDate, 8}, {dtype::PeriodTime, 12}, {dtype::PeriodTimeTz, 16}, {dtype::PeriodTimestamp, 20}, {dtype::PeriodTimestampTz, 24}};
    for (const auto& [code, w] : widths)
        if (code == t.code) t.byteCount = w;
    t.precision = static_cast<uint8_t>(t.byteCount);
    return t;
}

// A LOB size: "(n)", "(nK)", "(nM)" or "(nG)".
uint64_t lobSize(Cursor& c, uint64_t dflt, bool& bad) {
    // The unit may touch the digits, since number stops at the first character that is not a
    // digit: (64K) gives 64 * 1024 = 65536.
    if (!c.punct('(')) return dflt;
    auto n = c.number();
    uint64_t v = n.value_or(0);
    if (c.word("K")) v *= 1024;
    else if (c.word("M")) v *= 1024 * 1024;
    else if (c.word("G")) v *= 1024ull * 1024 * 1024;
    if (!n || !c.punct(')')) bad = true;
    return v;
}

}  // namespace

// Reads one type at the start of text and returns it with the offset where it ends, so the caller
// can go on from there. An unknown first word, a malformed argument or a zero length gives
// nothing.
std::optional<std::pair<ColumnType, size_t>> parseColumnType(std::string_view text) {
    Cursor c{text};
    // One flag serves the whole declaration. The helpers set it and do not clear it, so a single
    // test after the branches catches an error from any of them.
    bool bad = false;
    std::optional<ColumnType> out;
    auto simple = [](uint16_t code, uint64_t bytes, const char* name) {
        ColumnType t;
        t.code = code;
        t.byteCount = bytes;
        t.name = name;
        return t;
    };
    const std::string w = c.peekWord();
    c.word(w);
    if (w == "INTEGER" || w == "INT") out = simple(dtype::Integer, 4, "INTEGER");
    else if (w == "BIGINT") out = simple(dtype::Bigint, 8, "BIGINT");
    else if (w == "SMALLINT") out = simple(dtype::Smallint, 2, "SMALLINT");
    else if (w == "BYTEINT") out = simple(dtype::Byteint, 1, "BYTEINT");
    else if (w == "FLOAT" || w == "REAL") out = simple(dtype::Float, 8, "FLOAT");
    else if (w == "DOUBLE") {
        c.word("PRECISION");
        out = simple(dtype::Float, 8, "FLOAT");
    } else if (w == "DECIMAL" || w == "DEC" || w == "NUMERIC") {
        ColumnType t = simple(dtype::Decimal, 0, "DECIMAL");
        t.precision = 5;
        if (c.punct('(')) {
            auto p = c.number();
            // Starting at 0 makes DECIMAL(10) complete without a scale, while DECIMAL(10,) empties
            // s and is refused.
            std::optional<uint64_t> s = 0;
            if (c.punct(',')) s = c.number();
            if (!p || !s || !c.punct(')') || *p < 1 || *p > 38 || *s > *p) bad = true;
            else t.precision = static_cast<uint8_t>(*p), t.scale = static_cast<uint8_t>(*s);
        }
        t.byteCount = decimalWidth(t.precision);
        out = t;
    } else if (w == "NUMBER") {
        ColumnType t = simple(dtype::Number, 19, "NUMBER");
        // 40 stands for a precision that was not declared, which works because a declared one ends
        // at 38. NUMBER(*) keeps it and sets no scale, so canonical leaves a value's own scale
        // alone; NUMBER(*,2) fixes the scale but not the precision.
        t.precision = 40;
        if (c.punct('(')) {
            if (!c.punct('*')) {
                auto p = c.number();
                if (!p || *p < 1 || *p > 38) bad = true;
                else t.precision = static_cast<uint8_t>(*p);
            }
            if (c.punct(',')) {
                auto s = c.number();
                if (!s || *s > t.precision) bad = true;
                else t.scale = static_cast<uint8_t>(*s), t.hasNumberScale = true;
            } else if (t.precision != 40) {
                t.hasNumberScale = true;  // NUMBER(p) holds integers
            }
            if (!c.punct(')')) bad = true;
        }
        out = t;
    } else if (w == "CHAR" || w == "CHARACTER") {
        if (c.word("VARYING")) {
            auto n = c.optionalArg(bad);
            if (!n) bad = true;
            out = simple(dtype::Varchar, n.value_or(1), "VARCHAR");
        } else {
            auto n = c.optionalArg(bad);
            out = simple(dtype::Char, n.value_or(1), "CHAR");
        }
    } else if (w == "VARCHAR") {
        auto n = c.optionalArg(bad);
        // A VARCHAR must state its length, whereas CHAR and BYTE fall back to 1.
        if (!n) bad = true;
        out = simple(dtype::Varchar, n.value_or(1), "VARCHAR");
    } else if (w == "LONG") {
        if (c.word("VARCHAR")) out = simple(dtype::LongVarchar, 64000, "LONG VARCHAR");
        else if (c.word("VARBYTE")) out = simple(dtype::LongVarbyte, 64000, "LONG VARBYTE");
        else bad = true;
    } else if (w == "BYTE") {
        auto n = c.optionalArg(bad);
        out = simple(dtype::Byte, n.value_or(1), "BYTE");
    } else if (w == "VARBYTE") {
        auto n = c.optionalArg(bad);
        if (!n) bad = true;
        out = simple(dtype::Varbyte, n.value_or(1), "VARBYTE");
    } else if (w == "DATE") {
        out = simple(dtype::Date, 4, "DATE");
    } else if (w == "TIME" || w == "TIMESTAMP") {
        out = timeType(c, w == "TIMESTAMP", bad);
    } else if (w == "INTERVAL") {
        out = intervalType(c, bad);
        if (!out) bad = true;
    } else if (w == "PERIOD") {
        out = periodType(c, bad);
        if (!out) bad = true;
    } else if (w == "CLOB") {
        out = simple(dtype::Clob, lobSize(c, kLobBytes, bad), "CLOB");
    } else if (w == "BLOB") {
        out = simple(dtype::Blob, lobSize(c, kLobBytes, bad), "BLOB");
    } else if (w == "JSON") {
        out = simple(dtype::Json, lobSize(c, kJsonBytes, bad), "JSON");
    } else if (w == "XML") {
        out = simple(dtype::Xml, lobSize(c, kLobBytes, bad), "XML");
    }
    if (!out || bad) return std::nullopt;
    const bool sized = out->code == dtype::Char || out->code == dtype::Varchar || out->code == dtype::Byte || out->code == dtype::Varbyte;
    // Zero is a well-formed number to the cursor, so CHAR(0) gets this far and is refused here.
    if (sized && out->byteCount == 0) return std::nullopt;
    // Attributes that only the database knows: SQLite would not take them.
    for (;;) {
        if (c.words({"CHARACTER", "SET"})) {
            c.word(c.peekWord());
        } else if (c.words({"NOT", "CASESPECIFIC"}) || c.word("CASESPECIFIC")) {
        } else {
            break;
        }
    }
    // For "VARCHAR(10) CHARACTER SET LATIN NOT NULL" the offset is 31, right after LATIN: the
    // failed try for NOT CASESPECIFIC has put the cursor back.
    return std::pair{*out, c.pos};
}

// The name sets the column's affinity in SQLite, and with it the conversion applied on storing. A
// REAL column turns integers into floating point and a TEXT column turns numbers into text, while
// a BLOB column keeps the storage class each value is bound with.
const char* sqliteTypeOf(const ColumnType& t) {
    switch (t.code) {
        case dtype::Integer:
        case dtype::Bigint:
        case dtype::Smallint:
        case dtype::Byteint: return "INTEGER";
        case dtype::Float: return "REAL";
        case dtype::Char:
        case dtype::Varchar:
        case dtype::LongVarchar:
        case dtype::Clob:
        case dtype::Json:
        case dtype::Xml: return "TEXT";
        default: return "BLOB";  // no conversion: the emulator stores the canonical form itself
    }
}

}  // namespace vellamar::gateway
