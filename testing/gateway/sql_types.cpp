#include "testing/gateway/sql_types.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

namespace vellamar::gateway {

namespace {

using sqltext::upper;
using sqltext::trim;

// A cursor over a type declaration: words, numbers and punctuation, blanks between them.
struct Cursor {
    std::string_view text;
    size_t pos = 0;

    void blanks() {
        while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    }
    std::string peekWord() {
        blanks();
        size_t end = pos;
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
        return upper(text.substr(pos, end - pos));
    }
    bool word(std::string_view w) {
        size_t save = pos;
        if (peekWord() == w) {
            pos += w.size();
            return true;
        }
        pos = save;
        return false;
    }
    bool words(std::initializer_list<std::string_view> ws) {
        size_t save = pos;
        for (auto w : ws)
            if (!word(w)) {
                pos = save;
                return false;
            }
        return true;
    }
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
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) && v < (1ull << 50))
            v = v * 10 + static_cast<uint64_t>(text[pos++] - '0');
        if (pos == start) return std::nullopt;
        return v;
    }
    // "(n)" or nothing; `bad` when the parentheses are malformed.
    std::optional<uint64_t> optionalArg(bool& bad) {
        if (!punct('(')) return std::nullopt;
        auto n = number();
        if (!n || !punct(')')) bad = true;
        return n;
    }
};

constexpr uint64_t kLobBytes = 2097088000;
constexpr uint64_t kJsonBytes = 16776192;

uint64_t timeWidth(uint16_t code, uint8_t scale) {
    uint64_t base = code == dtype::Time ? 8 : code == dtype::Timestamp ? 19 : code == dtype::TimeTz ? 14 : 25;
    return scale ? base + 1 + scale : base;
}

struct IntervalShape {
    uint16_t code;
    std::vector<int> limits;  // 0 for the leading field, else the field's exclusive upper bound
    bool seconds;
};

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

uint64_t intervalWidth(uint16_t code, uint16_t digits, uint8_t scale) {
    const auto* shape = intervalShape(code);
    uint64_t w = digits + 1u + 3u * (shape->limits.size() - 1);
    if (shape->seconds && scale) w += 1u + scale;
    return w;
}

std::optional<ColumnType> timeType(Cursor& c, bool timestamp, bool& bad) {
    ColumnType t;
    auto n = c.optionalArg(bad);
    t.scale = static_cast<uint8_t>(n ? std::min<uint64_t>(*n, 6) : 6);
    if (n && *n > 6) bad = true;
    bool zone = c.words({"WITH", "TIME", "ZONE"});
    t.code = timestamp ? (zone ? dtype::TimestampTz : dtype::Timestamp) : (zone ? dtype::TimeTz : dtype::Time);
    t.byteCount = timeWidth(t.code, t.scale);
    t.precision = static_cast<uint8_t>(t.byteCount);
    t.name = std::string(timestamp ? "TIMESTAMP" : "TIME") + (zone ? " WITH TIME ZONE" : "");
    return t;
}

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
    if (!intervalShape(t.code)->seconds) t.scale = 0;
    t.byteCount = intervalWidth(t.code, t.intervalDigits, t.scale);
    t.name = "INTERVAL " + name;
    return t;
}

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
    static const std::pair<uint16_t, uint64_t> widths[] = {
        {dtype::PeriodDate, 8}, {dtype::PeriodTime, 12}, {dtype::PeriodTimeTz, 16}, {dtype::PeriodTimestamp, 20}, {dtype::PeriodTimestampTz, 24}};
    for (const auto& [code, w] : widths)
        if (code == t.code) t.byteCount = w;
    t.precision = static_cast<uint8_t>(t.byteCount);
    return t;
}

// A LOB size: "(n)", "(nK)", "(nM)" or "(nG)".
uint64_t lobSize(Cursor& c, uint64_t dflt, bool& bad) {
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

std::optional<std::pair<ColumnType, size_t>> parseColumnType(std::string_view text) {
    Cursor c{text};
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
            std::optional<uint64_t> s = 0;
            if (c.punct(',')) s = c.number();
            if (!p || !s || !c.punct(')') || *p < 1 || *p > 38 || *s > *p) bad = true;
            else t.precision = static_cast<uint8_t>(*p), t.scale = static_cast<uint8_t>(*s);
        }
        t.byteCount = decimalWidth(t.precision);
        out = t;
    } else if (w == "NUMBER") {
        ColumnType t = simple(dtype::Number, 19, "NUMBER");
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
    return std::pair{*out, c.pos};
}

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

// ---- exact decimals

namespace {

int digitCount(__int128 v) {
    if (v < 0) v = -v;
    int n = 1;
    while (v >= 10) v /= 10, ++n;
    return n;
}

std::optional<Dec> rescale(Dec d, int scale) {
    while (d.scale < scale) {
        __int128 r;
        if (__builtin_mul_overflow(d.unscaled, static_cast<__int128>(10), &r)) return std::nullopt;
        d.unscaled = r;
        ++d.scale;
    }
    if (d.scale > scale) {
        // Half away from zero, as the database rounds.
        bool negative = d.unscaled < 0;
        __int128 v = negative ? -d.unscaled : d.unscaled;
        while (d.scale > scale + 1) v /= 10, --d.scale;
        v = (v + 5) / 10;
        --d.scale;
        d.unscaled = negative ? -v : v;
    }
    return d;
}

std::string shortest(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

__int128 readTwos(std::span<const uint8_t> b) {
    __int128 v = (b[0] & 0x80) ? -1 : 0;
    for (uint8_t x : b) v = static_cast<__int128>((static_cast<unsigned __int128>(v) << 8) | x);
    return v;
}

void writeTwos(ByteWriter& w, __int128 v, size_t width) {
    for (size_t i = width; i-- > 0;) w.u8(static_cast<uint8_t>(static_cast<unsigned __int128>(v) >> (8 * i)));
}

// The fewest bytes that hold v in two's complement.
Bytes minimalTwos(__int128 v) {
    size_t width = 1;
    while (width < 16) {
        __int128 lo = -(static_cast<__int128>(1) << (8 * width - 1));
        __int128 hi = (static_cast<__int128>(1) << (8 * width - 1)) - 1;
        if (v >= lo && v <= hi) break;
        ++width;
    }
    Bytes b;
    ByteWriter w(b);
    writeTwos(w, v, width);
    return b;
}

DbError overflow(std::string_view column) {
    return {2616, "Numeric overflow occurred during computation of " + std::string(column) + "."};
}
DbError badCharacter(std::string_view column) {
    return {2620, "The format or data of " + std::string(column) + " contains a bad character."};
}
DbError illegalConversion(std::string_view column) {
    return {3532, "Conversion between BYTE data and other types is illegal for " + std::string(column) + "."};
}
DbError truncation(std::string_view column) {
    return {3996, "Right truncation of string data in " + std::string(column) + "."};
}
DbError badDate(std::string_view column) { return {2665, "Invalid date supplied for " + std::string(column) + "."}; }
DbError badTime(std::string_view column) {
    return {6760, "Invalid time or timestamp supplied for " + std::string(column) + "."};
}
DbError badInterval(std::string_view column) {
    return {7454, "Invalid interval supplied for " + std::string(column) + "."};
}
DbError badParcel() { return {2673, "The source parcel length does not match data that was defined."}; }

}  // namespace

std::optional<Dec> parseDec(std::string_view text) {
    text = trim(text);
    Dec d;
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int digits = 0, fraction = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        char ch = text[i];
        if (ch == '.' && !point) {
            point = true;
            continue;
        }
        if (!std::isdigit(static_cast<unsigned char>(ch))) break;
        if (digits > 0 || ch != '0') ++digits;
        if (digits > 38) return std::nullopt;
        d.unscaled = d.unscaled * 10 + (ch - '0');
        if (point) ++fraction;
        ++d.scale;  // counts every digit for now
    }
    if (d.scale == 0) return std::nullopt;  // no digit at all
    d.scale = fraction;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        int exponent = 0;
        auto r = std::from_chars(text.data() + i + (i < text.size() && text[i] == '+'), text.data() + text.size(), exponent);
        if (r.ec != std::errc() || r.ptr != text.data() + text.size() || exponent > 1000 || exponent < -1000) return std::nullopt;
        d.scale -= exponent;
        i = text.size();
    }
    if (i != text.size()) return std::nullopt;
    if (negative) d.unscaled = -d.unscaled;
    if (d.scale < 0) {
        auto r = rescale(d, 0);
        if (!r) return std::nullopt;
        d = *r;
    }
    if (d.scale > 255) {
        auto r = rescale(d, 255);
        if (!r) return std::nullopt;
        d = *r;
    }
    return d;
}

std::string formatDec(const Dec& d) {
    bool negative = d.unscaled < 0;
    unsigned __int128 v = negative ? static_cast<unsigned __int128>(-(d.unscaled + 1)) + 1 : static_cast<unsigned __int128>(d.unscaled);
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v);
    if (d.scale < 0) digits.append(static_cast<size_t>(-d.scale), '0');
    else if (d.scale > 0) {
        if (digits.size() <= static_cast<size_t>(d.scale)) digits.insert(0, static_cast<size_t>(d.scale) - digits.size() + 1, '0');
        digits.insert(digits.size() - static_cast<size_t>(d.scale), ".");
    }
    return negative ? "-" + digits : digits;
}

// ---- dates, times and intervals

namespace {

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int daysIn(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

bool digitsAt(std::string_view s, size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
        char ch = s[at + i];
        if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
        out = out * 10 + (ch - '0');
    }
    return true;
}

struct Ymd {
    int y, m, d;
};

std::optional<Ymd> parseDate(std::string_view s) {
    Ymd r{};
    if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !digitsAt(s, 0, 4, r.y) || !digitsAt(s, 5, 2, r.m) || !digitsAt(s, 8, 2, r.d))
        return std::nullopt;
    if (r.m < 1 || r.m > 12 || r.d < 1 || r.d > daysIn(r.y, r.m)) return std::nullopt;
    return r;
}

int32_t intDate(const Ymd& d) { return (d.y - 1900) * 10000 + d.m * 100 + d.d; }

std::optional<Ymd> fromIntDate(int64_t n) {
    n += 19000000;
    Ymd r{static_cast<int>(n / 10000), static_cast<int>((n % 10000) / 100), static_cast<int>(n % 100)};
    if (n < 10101 || r.y > 9999 || r.m < 1 || r.m > 12 || r.d < 1 || r.d > daysIn(r.y, r.m)) return std::nullopt;
    return r;
}

std::string dateText(const Ymd& d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.y, d.m, d.d);
    return buf;
}

struct Hms {
    int h, m, s;
    std::string fraction;  // the digits as written
};

std::optional<Hms> parseTime(std::string_view s) {
    Hms t{};
    size_t colon = s.find(':');
    if (colon != 1 && colon != 2) return std::nullopt;
    if (!digitsAt(s, 0, colon, t.h) || s.size() < colon + 6 || s[colon + 3] != ':' || !digitsAt(s, colon + 1, 2, t.m) ||
        !digitsAt(s, colon + 4, 2, t.s))
        return std::nullopt;
    size_t at = colon + 6;
    if (at < s.size()) {
        if (s[at] != '.' && s[at] != ',') return std::nullopt;
        t.fraction = std::string(s.substr(at + 1));
        if (t.fraction.empty()) return std::nullopt;
        for (char ch : t.fraction)
            if (!std::isdigit(static_cast<unsigned char>(ch))) return std::nullopt;
    }
    if (t.h > 23 || t.m > 59 || t.s > 59) return std::nullopt;
    return t;
}

// "+HH:MM" or "-HH:MM" at the end of `s`: the zone's hour and minute, `s` shortened by it.
std::optional<std::pair<int, int>> takeZone(std::string_view& s, bool& negative) {
    if (s.size() < 6) return std::nullopt;
    std::string_view z = s.substr(s.size() - 6);
    int h = 0, m = 0;
    if ((z[0] != '+' && z[0] != '-') || z[3] != ':' || !digitsAt(z, 1, 2, h) || !digitsAt(z, 4, 2, m)) return std::nullopt;
    if (h > 14 || m > 59) return std::nullopt;
    negative = z[0] == '-';
    s.remove_suffix(6);
    return std::pair{h, m};
}

std::string fractionOf(const Hms& t, uint8_t scale) {
    std::string f = t.fraction.substr(0, scale);
    f.resize(scale, '0');
    return f;
}

std::string timeText(const Hms& t, uint8_t scale) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.h, t.m, t.s);
    std::string out = buf;
    if (scale) out += "." + fractionOf(t, scale);
    return out;
}

std::string zoneText(int h, int m, bool negative) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", negative && (h || m) ? '-' : '+', h, m);
    return buf;
}

// The canonical text of a time or timestamp (with or without zone) for a column of `code`.
std::optional<std::string> canonicalTime(std::string_view s, uint16_t code, uint8_t scale) {
    s = trim(s);
    const bool zoned = code == dtype::TimeTz || code == dtype::TimestampTz;
    const bool stamp = code == dtype::Timestamp || code == dtype::TimestampTz;
    bool negative = false;
    std::string zone;
    if (auto z = takeZone(s, negative)) zone = zoneText(z->first, z->second, negative);
    else if (zoned) zone = "+00:00";
    if (!zoned) zone.clear();
    std::string out;
    if (stamp) {
        if (s.size() == 10) {
            auto d = parseDate(s);
            if (!d) return std::nullopt;
            return dateText(*d) + " " + timeText(Hms{0, 0, 0, {}}, scale) + zone;
        }
        if (s.size() < 12 || s[10] != ' ') return std::nullopt;
        auto d = parseDate(s.substr(0, 10));
        auto t = parseTime(s.substr(11));
        if (!d || !t) return std::nullopt;
        return dateText(*d) + " " + timeText(*t, scale) + zone;
    }
    auto t = parseTime(s);
    if (!t) return std::nullopt;
    return timeText(*t, scale) + zone;
}

std::optional<std::string> canonicalInterval(std::string_view s, const ColumnType& t) {
    const auto* shape = intervalShape(t.code);
    s = trim(s);
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
        s = trim(s);
    }
    std::vector<std::string> groups;
    std::string fraction;
    bool inFraction = false;
    std::string cur;
    for (size_t i = 0; i <= s.size(); ++i) {
        char ch = i < s.size() ? s[i] : '\0';
        if (std::isdigit(static_cast<unsigned char>(ch))) {
            cur += ch;
            continue;
        }
        if (cur.empty()) return std::nullopt;
        if (inFraction) fraction = cur;
        else groups.push_back(cur);
        cur.clear();
        if (ch == '\0') break;
        if (inFraction) return std::nullopt;
        if (ch == '.') {
            if (!shape->seconds || groups.size() != shape->limits.size()) return std::nullopt;
            inFraction = true;
        } else if (ch != '-' && ch != ' ' && ch != ':') {
            return std::nullopt;
        }
    }
    if (groups.size() != shape->limits.size()) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < groups.size(); ++i) {
        if (groups[i].size() > 9) return std::nullopt;
        int v = std::stoi(groups[i]);
        if (i == 0) {
            int limit = 1;
            for (int k = 0; k < t.intervalDigits; ++k) limit *= 10;
            if (v >= limit) return std::nullopt;
            std::string lead = (negative ? "-" : "") + std::to_string(v);
            out = std::string(t.intervalDigits + 1u - lead.size(), ' ') + lead;
        } else {
            if (v >= shape->limits[i]) return std::nullopt;
            char sep = (t.code == 780) ? '-' : (i == 1 && (t.code == 792 || t.code == 796 || t.code == 800)) ? ' ' : ':';
            char buf[16];
            std::snprintf(buf, sizeof buf, "%c%02d", sep, v);
            out += buf;
        }
    }
    if (shape->seconds && t.scale) {
        std::string f = fraction.substr(0, t.scale);
        f.resize(t.scale, '0');
        out += "." + f;
    }
    return out;
}

// ---- period bounds

std::optional<Bytes> timeBound(std::string_view s, bool zoned) {
    bool negative = false;
    std::optional<std::pair<int, int>> zone;
    if (zoned) {
        zone = takeZone(s, negative);
        if (!zone) return std::nullopt;
    }
    auto t = parseTime(s);
    if (!t) return std::nullopt;
    Bytes b;
    ByteWriter w(b);
    w.u32(static_cast<uint32_t>(t->s * 1000000 + std::stoi(fractionOf(*t, 6))));
    w.u8(static_cast<uint8_t>(t->h));
    w.u8(static_cast<uint8_t>(t->m));
    if (zoned) {
        w.u8(static_cast<uint8_t>(negative ? zone->first : zone->first + 16));
        w.u8(static_cast<uint8_t>(zone->second));
    }
    return b;
}

std::optional<Bytes> timestampBound(std::string_view s, bool zoned) {
    bool negative = false;
    std::optional<std::pair<int, int>> zone;
    if (zoned) {
        zone = takeZone(s, negative);
        if (!zone) return std::nullopt;
    }
    if (s.size() < 12 || s[10] != ' ') return std::nullopt;
    auto d = parseDate(s.substr(0, 10));
    auto t = parseTime(s.substr(11));
    if (!d || !t) return std::nullopt;
    Bytes b;
    ByteWriter w(b);
    w.u32(static_cast<uint32_t>(t->s * 1000000 + std::stoi(fractionOf(*t, 6))));
    w.u16(static_cast<uint16_t>(d->y));
    w.u8(static_cast<uint8_t>(d->m));
    w.u8(static_cast<uint8_t>(d->d));
    w.u8(static_cast<uint8_t>(t->h));
    w.u8(static_cast<uint8_t>(t->m));
    if (zoned) {
        w.u8(static_cast<uint8_t>(negative ? zone->first : zone->first + 16));
        w.u8(static_cast<uint8_t>(zone->second));
    }
    return b;
}

std::optional<Bytes> periodFromText(std::string_view s, uint16_t code) {
    s = trim(s);
    size_t comma = s.find(',');
    if (comma == std::string_view::npos || s.find(',', comma + 1) != std::string_view::npos) return std::nullopt;
    Bytes out;
    for (std::string_view part : {s.substr(0, comma), s.substr(comma + 1)}) {
        std::optional<Bytes> b;
        switch (code) {
            case dtype::PeriodDate:
                if (auto d = parseDate(part)) {
                    Bytes x;
                    ByteWriter(x).u32(static_cast<uint32_t>(intDate(*d)));
                    b = x;
                }
                break;
            case dtype::PeriodTime: b = timeBound(part, false); break;
            case dtype::PeriodTimeTz: b = timeBound(part, true); break;
            case dtype::PeriodTimestamp: b = timestampBound(part, false); break;
            case dtype::PeriodTimestampTz: b = timestampBound(part, true); break;
        }
        if (!b) return std::nullopt;
        out.insert(out.end(), b->begin(), b->end());
    }
    return out;
}

bool isText(uint16_t c) {
    return c == dtype::Varchar || c == dtype::Char || c == dtype::LongVarchar || c == dtype::Clob || c == dtype::Json ||
           c == dtype::Xml || c == dtype::DateText || (c >= dtype::Time && c <= dtype::TimestampTz) || isInterval(c) ||
           c == dtype::ClobDeferred || c == dtype::XmlDeferred || c == dtype::JsonDeferred;
}
bool isBytes(uint16_t c) {
    return c == dtype::Varbyte || c == dtype::Byte || c == dtype::LongVarbyte || c == dtype::Blob || c == dtype::BlobLocator ||
           c == dtype::ClobLocator || c == dtype::XmlLocator || c == dtype::JsonLocator || c == dtype::BlobDeferred;
}
bool isPeriod(uint16_t c) { return c >= dtype::PeriodDate && c <= dtype::PeriodTimestampTz; }

size_t utf8Length(std::string_view s) {
    size_t n = 0;
    for (unsigned char ch : s)
        if ((ch & 0xC0) != 0x80) ++n;
    return n;
}

std::expected<Dec, DbError> toDec(const Scalar& v, std::string_view column) {
    switch (v.kind) {
        case Scalar::Kind::Int: return Dec{v.i, 0};
        case Scalar::Kind::Dec: return v.dec;
        case Scalar::Kind::Real: {
            if (!std::isfinite(v.d)) return std::unexpected(overflow(column));
            auto d = parseDec(shortest(v.d));
            if (!d) return std::unexpected(overflow(column));
            return *d;
        }
        case Scalar::Kind::Text: {
            auto d = parseDec(v.s);
            if (!d) return std::unexpected(badCharacter(column));
            return *d;
        }
        default: return std::unexpected(illegalConversion(column));
    }
}

std::expected<std::string, DbError> toText(const Scalar& v, std::string_view column) {
    switch (v.kind) {
        case Scalar::Kind::Text: return v.s;
        case Scalar::Kind::Int: return std::to_string(v.i);
        case Scalar::Kind::Real: return shortest(v.d);
        case Scalar::Kind::Dec: return formatDec(v.dec);
        case Scalar::Kind::DateInt:
            if (auto d = fromIntDate(v.i)) return dateText(*d);
            return std::unexpected(badDate(column));
        default: return std::unexpected(illegalConversion(column));
    }
}

}  // namespace

std::expected<Scalar, DbError> fromWire(const WireValue& v) {
    Scalar s;
    if (v.null) return s;
    const auto& b = v.bytes;
    auto integer = [&](size_t width) -> std::expected<Scalar, DbError> {
        if (b.size() != width) return std::unexpected(badParcel());
        s.kind = Scalar::Kind::Int;
        s.i = static_cast<int64_t>(readTwos(b));
        return s;
    };
    switch (v.type) {
        case dtype::Byteint: return integer(1);
        case dtype::Smallint: return integer(2);
        case dtype::Integer: return integer(4);
        case dtype::Bigint: return integer(8);
        case dtype::Float: {
            if (b.size() != 8) return std::unexpected(badParcel());
            uint64_t bits = 0;
            for (uint8_t x : b) bits = (bits << 8) | x;
            s.kind = Scalar::Kind::Real;
            std::memcpy(&s.d, &bits, 8);
            return s;
        }
        case dtype::Decimal: {
            if (b.size() != 1 && b.size() != 2 && b.size() != 4 && b.size() != 8 && b.size() != 16) return std::unexpected(badParcel());
            s.kind = Scalar::Kind::Dec;
            s.dec = {readTwos(b), v.scale};
            return s;
        }
        case dtype::Number: {
            s.kind = Scalar::Kind::Dec;
            if (b.empty()) return s;
            if (b.size() < 3 || b.size() > 18) return std::unexpected(badParcel());
            s.dec = {readTwos(std::span(b).subspan(2)), static_cast<int16_t>((b[0] << 8) | b[1])};
            if (s.dec.scale < 0) {
                auto r = rescale(s.dec, 0);
                if (!r) return std::unexpected(DbError{2616, "Numeric overflow occurred during computation."});
                s.dec = *r;
            }
            return s;
        }
        case dtype::Date: {
            if (b.size() != 4) return std::unexpected(badParcel());
            s.kind = Scalar::Kind::DateInt;
            s.i = static_cast<int32_t>(readTwos(b));
            return s;
        }
        default: break;
    }
    if (isPeriod(v.type)) {
        s.kind = Scalar::Kind::Period;
        s.periodType = v.type;
        s.s.assign(b.begin(), b.end());
        return s;
    }
    if (isText(v.type)) {
        s.kind = Scalar::Kind::Text;
        s.s.assign(b.begin(), b.end());
        return s;
    }
    if (isBytes(v.type)) {
        s.kind = Scalar::Kind::Bytes;
        s.s.assign(b.begin(), b.end());
        return s;
    }
    return std::unexpected(DbError{3532, "The data type " + std::to_string(v.type) + " cannot be used for a value."});
}

std::expected<Scalar, DbError> canonical(const ColumnType& t, const Scalar& v, std::string_view column) {
    if (v.isNull()) return Scalar{};
    Scalar out;
    switch (t.code) {
        case dtype::Byteint:
        case dtype::Smallint:
        case dtype::Integer:
        case dtype::Bigint: {
            auto d = toDec(v, column);
            if (!d) return std::unexpected(d.error());
            auto r = rescale(*d, 0);
            const int bits = static_cast<int>(8 * fixedWidth(t.code));
            const __int128 limit = static_cast<__int128>(1) << (bits - 1);
            if (!r || r->unscaled < -limit || r->unscaled >= limit) return std::unexpected(overflow(column));
            out.kind = Scalar::Kind::Int;
            out.i = static_cast<int64_t>(r->unscaled);
            return out;
        }
        case dtype::Float: {
            out.kind = Scalar::Kind::Real;
            if (v.kind == Scalar::Kind::Real) out.d = v.d;
            else if (v.kind == Scalar::Kind::Int) out.d = static_cast<double>(v.i);
            else if (v.kind == Scalar::Kind::Text && parseDec(v.s)) {
                // A number text reads as the nearest double, also one too small or too large for
                // an exact decimal.
                out.d = std::strtod(std::string(trim(v.s)).c_str(), nullptr);
            } else {
                auto d = toDec(v, column);
                if (!d) {
                    // Texts may also spell infinities and NaN.
                    if (v.kind != Scalar::Kind::Text) return std::unexpected(d.error());
                    std::string text(trim(v.s));
                    char* end = nullptr;
                    out.d = std::strtod(text.c_str(), &end);
                    if (text.empty() || *end) return std::unexpected(d.error());
                    return out;
                }
                out.d = std::strtod(formatDec(*d).c_str(), nullptr);
            }
            return out;
        }
        case dtype::Decimal:
        case dtype::Number: {
            auto d = toDec(v, column);
            if (!d) return std::unexpected(d.error());
            Dec r = *d;
            if (t.code == dtype::Decimal || t.hasNumberScale) {
                auto x = rescale(r, t.scale);
                if (!x) return std::unexpected(overflow(column));
                r = *x;
                if (digitCount(r.unscaled) > t.precision) return std::unexpected(overflow(column));
            } else if (digitCount(r.unscaled) > 38) {
                return std::unexpected(overflow(column));
            }
            out.kind = Scalar::Kind::Dec;
            out.dec = r;
            return out;
        }
        case dtype::Char:
        case dtype::Varchar:
        case dtype::LongVarchar:
        case dtype::Clob:
        case dtype::Json:
        case dtype::Xml: {
            auto s = toText(v, column);
            if (!s) return std::unexpected(s.error());
            if (t.code == dtype::Char) {
                std::string_view kept(*s);
                while (kept.size() > t.byteCount && kept.back() == ' ') kept.remove_suffix(1);
                if (kept.size() > t.byteCount) return std::unexpected(truncation(column));
                *s = std::string(kept);
                s->resize(t.byteCount, ' ');
            } else if ((t.code == dtype::Varchar || t.code == dtype::LongVarchar) && utf8Length(*s) > t.byteCount) {
                return std::unexpected(truncation(column));
            }
            out.kind = Scalar::Kind::Text;
            out.s = std::move(*s);
            return out;
        }
        case dtype::Byte:
        case dtype::Varbyte:
        case dtype::LongVarbyte:
        case dtype::Blob: {
            if (v.kind != Scalar::Kind::Bytes) return std::unexpected(illegalConversion(column));
            out.kind = Scalar::Kind::Bytes;
            out.s = v.s;
            if ((t.code == dtype::Byte || t.code == dtype::Varbyte || t.code == dtype::LongVarbyte) && out.s.size() > t.byteCount)
                return std::unexpected(truncation(column));
            if (t.code == dtype::Byte) out.s.resize(t.byteCount, '\0');
            return out;
        }
        case dtype::Date: {
            out.kind = Scalar::Kind::DateInt;
            if (v.kind == Scalar::Kind::DateInt || v.kind == Scalar::Kind::Int) {
                if (!fromIntDate(v.i)) return std::unexpected(badDate(column));
                out.i = v.i;
                return out;
            }
            if (v.kind != Scalar::Kind::Text) return std::unexpected(badDate(column));
            auto d = parseDate(trim(v.s));
            if (!d) return std::unexpected(badDate(column));
            out.i = intDate(*d);
            return out;
        }
        case dtype::Time:
        case dtype::Timestamp:
        case dtype::TimeTz:
        case dtype::TimestampTz: {
            std::string text;
            if (v.kind == Scalar::Kind::Text) text = v.s;
            else if (v.kind == Scalar::Kind::DateInt && (t.code == dtype::Timestamp || t.code == dtype::TimestampTz)) {
                auto d = fromIntDate(v.i);
                if (!d) return std::unexpected(badDate(column));
                text = dateText(*d);
            } else {
                return std::unexpected(badTime(column));
            }
            auto c = canonicalTime(text, t.code, t.scale);
            if (!c) return std::unexpected(badTime(column));
            out.kind = Scalar::Kind::Text;
            out.s = std::move(*c);
            return out;
        }
        default: break;
    }
    if (isInterval(t.code)) {
        std::string text;
        if (v.kind == Scalar::Kind::Text) text = v.s;
        else if (v.kind == Scalar::Kind::Int && intervalShape(t.code)->limits.size() == 1) text = std::to_string(v.i);
        else return std::unexpected(badInterval(column));
        auto c = canonicalInterval(text, t);
        if (!c) return std::unexpected(badInterval(column));
        out.kind = Scalar::Kind::Text;
        out.s = std::move(*c);
        return out;
    }
    if (isPeriod(t.code)) {
        out.kind = Scalar::Kind::Period;
        out.periodType = t.code;
        if ((v.kind == Scalar::Kind::Period && v.periodType == t.code) || v.kind == Scalar::Kind::Bytes) {
            if (v.s.size() != t.byteCount) return std::unexpected(badParcel());
            out.s = v.s;
            return out;
        }
        if (v.kind == Scalar::Kind::Text) {
            auto b = periodFromText(v.s, t.code);
            if (!b) return std::unexpected(badTime(column));
            out.s.assign(b->begin(), b->end());
            return out;
        }
        return std::unexpected(illegalConversion(column));
    }
    return std::unexpected(DbError{3532, "Column " + std::string(column) + " has a type the emulator cannot store."});
}

std::expected<void, DbError> encodeValue(ByteWriter& w, const ColumnType& t, const Scalar& v) {
    const bool null = v.isNull();
    switch (t.code) {
        case dtype::Byteint:
        case dtype::Smallint:
        case dtype::Integer:
        case dtype::Bigint: writeTwos(w, null ? 0 : v.i, fixedWidth(t.code)); return {};
        case dtype::Float: {
            uint64_t bits = 0;
            if (!null) std::memcpy(&bits, &v.d, 8);
            w.u64(bits);
            return {};
        }
        case dtype::Decimal: writeTwos(w, null ? 0 : v.dec.unscaled, decimalWidth(t.precision)); return {};
        case dtype::Number: {
            if (null || v.dec.unscaled == 0) {
                w.u8(0);
                return {};
            }
            Dec d = v.dec;
            while (d.unscaled % 10 == 0) d.unscaled /= 10, --d.scale;
            Bytes b = minimalTwos(d.unscaled);
            w.u8(static_cast<uint8_t>(b.size() + 2));
            w.u16(static_cast<uint16_t>(static_cast<int16_t>(d.scale)));
            w.bytes(b);
            return {};
        }
        case dtype::Date: w.u32(null ? 0 : static_cast<uint32_t>(static_cast<int32_t>(v.i))); return {};
        case dtype::Varchar:
        case dtype::LongVarchar:
        case dtype::Varbyte:
        case dtype::LongVarbyte:
        case dtype::PeriodTimestamp:
        case dtype::PeriodTimestampTz:
            if (!null && v.s.size() > 65535) return std::unexpected(DbError{3577, "Row size or sort key size overflow."});
            w.u16(static_cast<uint16_t>(null ? 0 : v.s.size()));
            if (!null) w.text(v.s);
            return {};
        case dtype::Clob:
        case dtype::Blob:
        case dtype::Json:
        case dtype::Xml:
            w.u64(null ? 0 : v.s.size());
            if (!null) w.text(v.s);
            return {};
        default: break;
    }
    // Fixed-width forms: texts padded with blanks, bytes with zeros.
    const size_t width = static_cast<size_t>(t.byteCount);
    if (null) {
        w.zeros(width);
        return {};
    }
    std::string s = v.s.substr(0, width);
    const bool text = t.code == dtype::Char || (t.code >= dtype::Time && t.code <= dtype::TimestampTz) || isInterval(t.code);
    s.resize(width, text ? ' ' : '\0');
    w.text(s);
    return {};
}

ColumnType inferredType(const std::vector<Scalar>& values) {
    bool text = false, bytes = false, real = false, wide = false, integer = false;
    uint64_t longest = 1;
    for (const auto& v : values) {
        switch (v.kind) {
            case Scalar::Kind::Text: text = true, longest = std::max<uint64_t>(longest, v.s.size()); break;
            case Scalar::Kind::Bytes: bytes = true, longest = std::max<uint64_t>(longest, v.s.size()); break;
            case Scalar::Kind::Real: real = true; break;
            case Scalar::Kind::Int:
                integer = true;
                if (v.i < INT32_MIN || v.i > INT32_MAX) wide = true;
                break;
            default: break;
        }
    }
    ColumnType t;
    // A text longer than a VARCHAR holds comes back as the large object it must have been.
    if (text && longest > 64000) t = {dtype::Clob, 2097088000, 0, 0, 0, false, "CLOB"};
    else if (text) t = {dtype::Varchar, std::max<uint64_t>(longest, 1), 0, 0, 0, false, "VARCHAR"};
    else if (bytes) t = {dtype::Varbyte, std::max<uint64_t>(longest, 1), 0, 0, 0, false, "VARBYTE"};
    else if (real) t = {dtype::Float, 8, 0, 0, 0, false, "FLOAT"};
    else if (integer && wide) t = {dtype::Bigint, 8, 0, 0, 0, false, "BIGINT"};
    else t = {dtype::Integer, 4, 0, 0, 0, false, "INTEGER"};
    return t;
}

}  // namespace vellamar::gateway
