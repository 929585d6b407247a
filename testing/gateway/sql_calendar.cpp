// Dates, times, timestamps and intervals as texts, the canonical text of each for its column, and
// the wire bounds of a period read from its text.
#include "testing/gateway/sql_types.hpp"

#include <cctype>
#include <cstdio>

#include "testing/gateway/sql_types_internal.hpp"

namespace vellamar::gateway {

namespace {

using sqltext::trim;
using sql_types_detail::parseDate;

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

}  // namespace

namespace sql_types_detail {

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

}  // namespace sql_types_detail

namespace {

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

}  // namespace

namespace sql_types_detail {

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

}  // namespace sql_types_detail

// ---- period bounds

namespace {

// The zone that ends a bound's text of a zoned column, taken off the text.
struct BoundZone {
    bool zoned = false;
    bool negative = false;
    std::pair<int, int> hoursMinutes;
};

std::optional<BoundZone> takeBoundZone(std::string_view& s, bool zoned) {
    BoundZone z;
    z.zoned = zoned;
    if (!zoned) return z;
    auto zone = takeZone(s, z.negative);
    if (!zone) return std::nullopt;
    z.hoursMinutes = *zone;
    return z;
}

void writeBoundZone(ByteWriter& w, const BoundZone& z) {
    if (!z.zoned) return;
    w.u8(static_cast<uint8_t>(z.negative ? z.hoursMinutes.first : z.hoursMinutes.first + 16));
    w.u8(static_cast<uint8_t>(z.hoursMinutes.second));
}

std::optional<Bytes> timeBound(std::string_view s, bool zoned) {
    const auto zone = takeBoundZone(s, zoned);
    if (!zone) return std::nullopt;
    auto t = parseTime(s);
    if (!t) return std::nullopt;
    Bytes b;
    ByteWriter w(b);
    w.u32(static_cast<uint32_t>(t->s * 1000000 + std::stoi(fractionOf(*t, 6))));
    w.u8(static_cast<uint8_t>(t->h));
    w.u8(static_cast<uint8_t>(t->m));
    writeBoundZone(w, *zone);
    return b;
}

std::optional<Bytes> timestampBound(std::string_view s, bool zoned) {
    const auto zone = takeBoundZone(s, zoned);
    if (!zone) return std::nullopt;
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
    writeBoundZone(w, *zone);
    return b;
}

}  // namespace

namespace sql_types_detail {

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

}  // namespace sql_types_detail

}  // namespace vellamar::gateway
