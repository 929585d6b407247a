/*
 * Turns a JSON value into compact text by walking it recursively and appending to one shared
 * string. Strings are escaped and repaired on the way, so invalid UTF-8 in a value or key does not
 * fail the write, while too deep nesting, non-finite numbers and unsupported kinds do. A failure
 * travels up through each level at once, and the outermost function then drops the partial text.
 * Number layout and UTF-8 repair can also be used on their own, and the repair shares its validity
 * check with the string escaping.
 */
#include "common/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/backslash_escape.hpp"

namespace vellamar {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the first byte does not start
// one. Surrogates, overlong forms and code points above U+10FFFF are not valid.
size_t validSequenceLength(std::string_view s) {
    // Going through unsigned char matters: where char is signed, bytes from 0x80 up would be
    // negative and fail the range tests below. The text must not be empty, since the first byte is
    // read before the size is checked.
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80) return 1;
    size_t need = 0;
    // The allowed range of the second byte, narrowed for four lead bytes. After E0 it starts at A0
    // and after F0 at 90, which shuts out overlong forms; after ED it ends at 9F, just below the
    // surrogates, and after F4 at 8F, which makes U+10FFFF the last code point. C0 and C1 could
    // only start overlong forms, so two-byte leads begin at C2.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Checked before any further byte is read, so a sequence cut off by the end of the text counts
    // as invalid.
    if (s.size() < need + 1) return 0;
    if (b(1) < lo || b(1) > hi) return 0;
    for (size_t i = 2; i <= need; ++i)
        if (b(i) < 0x80 || b(i) > 0xBF) return 0;
    return need + 1;
}

void appendUnicodeEscape(std::string& out, unsigned code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 15];
}

// The root has depth 0 and each array or object adds one for its members, scalars included. The
// check comes first, which bounds the recursion for values built in memory as well. On failure
// `out` keeps what was appended so far.
Status writeValue(std::string& out, const nlohmann::json& v, int depth) {
    if (depth > kMaxJSONDepth) return fail(Error::fromText("json: exceeded max depth"));
    switch (v.type()) {
        case nlohmann::json::value_t::null: out += "null"; return {};
        case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return {};
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float: {
            // Every number is a double on the way through, so integers beyond 2^53 round as they
            // would in any reader that keeps numbers as doubles.
            double d = v.is_number_float()      ? v.get<double>()
                       : v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>())
                                                : static_cast<double>(v.get<int64_t>());
            auto text = formatJSONNumber(d);
            if (!text) return fail(text.error());
            out += *text;
            return {};
        }
        case nlohmann::json::value_t::string: appendJSONString(out, v.get_ref<const std::string&>()); return {};
        case nlohmann::json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ',';
                first = false;
                if (auto st = writeValue(out, item, depth + 1); !st) return st;
            }
            out += ']';
            return {};
        }
        case nlohmann::json::value_t::object: {
            // The object's map already orders its keys by bytes.
            out += '{';
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out += ',';
                first = false;
                appendJSONString(out, key);
                out += ':';
                if (auto st = writeValue(out, item, depth + 1); !st) return st;
            }
            out += '}';
            return {};
        }
        // Neither kind has a JSON spelling, so both leave the switch and end in the error below.
        case nlohmann::json::value_t::binary:
        case nlohmann::json::value_t::discarded: break;
    }
    return fail(Error::fromText("json: unsupported type"));
}

}  // namespace

// Appends the quoted string and cannot fail. ASCII is handled byte by byte, everything else one
// whole UTF-8 sequence at a time, so a character is never split.
void appendJSONString(std::string& out, std::string_view text) {
    out += '"';
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (std::string_view escape = backslashEscape(c); !escape.empty()) {
                out += escape;
                ++i;
                continue;
            }
            switch (c) {
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '<':
                case '>':
                case '&': appendUnicodeEscape(out, c); break;
                default:
                    if (c < 0x20) appendUnicodeEscape(out, c);
                    else out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        size_t n = validSequenceLength(text.substr(i));
        if (n == 0) {
            // Only the offending byte is replaced, and scanning resumes at the next one, so a
            // valid character right after a stray byte survives.
            appendUnicodeEscape(out, 0xFFFD);
            ++i;
            continue;
        }
        // U+2028 and U+2029 end a line in script sources; they are escaped so the text can be
        // embedded anywhere.
        if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80) {
            unsigned char last = static_cast<unsigned char>(text[i + 2]);
            if (last == 0xA8 || last == 0xA9) {
                appendUnicodeEscape(out, 0x2000u | (last - 0xA8u + 0x28u));
                i += 3;
                continue;
            }
        }
        out.append(text.substr(i, n));
        i += n;
    }
    out += '"';
}

// Valid input comes back unchanged. Each byte that starts no valid sequence becomes U+FFFD, three
// bytes long, so the result can outgrow the reserved size; a three-byte character cut to two bytes
// yields two replacements.
std::string toValidUTF8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t n = validSequenceLength(text.substr(i));
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Plain decimals are used from 1e-6 up to but excluding 1e21, and exponent form outside that
// range. Infinities and NaN have no JSON form and are returned as errors.
Result<std::string> formatJSONNumber(double value) {
    if (!std::isfinite(value)) {
        return fail(Error::fromText(std::isnan(value) ? "json: unsupported value: NaN"
                                    : value > 0       ? "json: unsupported value: +Inf"
                                                      : "json: unsupported value: -Inf"));
    }
    // Shortest round-trip digits from the scientific form, then laid out by hand.
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same double. The
    // sign is taken off here and put back from the sign bit, so negative zero prints as "-0".
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    size_t ePos = sci.find('e');
    std::string digits;
    for (char ch : sci.substr(0, ePos))
        if (ch != '.') digits += ch;
    int exponent = 0;
    // from_chars accepts a minus but not a leading plus, so a plus is skipped first.
    std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);

    std::string out;
    if (std::signbit(value)) out += '-';
    double magnitude = std::fabs(value);
    if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += exponent < 0 ? '-' : '+';
        int e = exponent < 0 ? -exponent : exponent;
        // At least two exponent digits for positive exponents ("1e+21"), none padded for negative
        // ones ("1e-7").
        if (exponent >= 0 && e < 10) out += '0';
        out += std::to_string(e);
        return out;
    }
    if (magnitude == 0) {
        out += '0';
        return out;
    }
    // The digits carry an implied point after the first one, and the exponent says how far to move
    // it. 1500 arrives as "15" with exponent 3 and gets two zeros; 12.5 as "125" with exponent 1
    // is split after two digits; 0.00125 as "125" with exponent -3 gets "0." and two zeros in
    // front.
    int ndigits = static_cast<int>(digits.size());
    if (exponent >= ndigits - 1) {
        out += digits;
        out.append(static_cast<size_t>(exponent - (ndigits - 1)), '0');
    } else if (exponent >= 0) {
        out.append(digits, 0, static_cast<size_t>(exponent + 1));
        out += '.';
        out.append(digits, static_cast<size_t>(exponent + 1));
    } else {
        out += "0.";
        out.append(static_cast<size_t>(-exponent - 1), '0');
        out += digits;
    }
    return out;
}

// The text is returned only when the whole value was written; on an error the caller gets no
// partial document.
Result<std::string> writeJSON(const nlohmann::json& value) {
    std::string out;
    if (auto st = writeValue(out, value, 0); !st) return fail(st.error());
    return out;
}

}  // namespace vellamar
