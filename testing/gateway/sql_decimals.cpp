// Exact decimals: read from and written as text, and brought to a scale with the database's
// rounding.
#include "testing/gateway/sql_types.hpp"

#include <cctype>
#include <charconv>

#include "testing/gateway/sql_types_internal.hpp"

namespace vellamar::gateway {

namespace {

using sqltext::trim;
using sql_types_detail::rescale;

}  // namespace

namespace sql_types_detail {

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

}  // namespace sql_types_detail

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

}  // namespace vellamar::gateway
