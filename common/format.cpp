/*
 * Renders Go-style placeholders by a single left-to-right scan of the format, copying ordinary
 * bytes and replacing each placeholder with the next argument in order. The flags, width and
 * precision of a placeholder are first gathered in a Spec; the verb then picks the integer, float,
 * quoted or plain form, and most of these pass through the shared padding step. Nothing here
 * reports an error to the caller: a mismatch between format and arguments shows up in the output
 * as a "%!" marker, so a wrong message still carries its remaining text.
 */
#include "common/format.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/backslash_escape.hpp"

namespace vellamar {

// The argument's default form, with no flags, width or precision applied. The list constructor of
// FmtArg renders its elements through it, so a vector holding 1 and 2 becomes "[1 2]".
std::string FmtArg::plain() const {
    switch (kind) {
        case Kind::Signed: return fmt::format("{}", i);
        case Kind::Unsigned: return fmt::format("{}", u);
        case Kind::Float: return fmt::format("{}", f);
        case Kind::Bool: return b ? "true" : "false";
        case Kind::Pointer: return fmt::format("0x{:x}", u);
        case Kind::Text: return s;
    }
    return s;
}

namespace {

// What stands between '%' and the verb. A width or precision of -1 means none was given, which
// differs from an explicit 0: "%.f" asks for no decimals, while "%f" takes the default.
struct Spec {
    bool plus = false, minus = false, zero = false, space = false, sharp = false;
    int width = -1;
    int precision = -1;
};

// Width counts bytes, and a body already that long is returned whole, never cut. The minus flag
// wins over zero. Zeros go behind a sign, so "%05d" with -42 gives "-0042"; text is filled with
// blanks even under the zero flag.
std::string pad(std::string body, const Spec& sp, bool numeric) {
    if (sp.width < 0 || static_cast<int>(body.size()) >= sp.width) return body;
    size_t missing = static_cast<size_t>(sp.width) - body.size();
    if (sp.minus) return body + std::string(missing, ' ');
    if (sp.zero && numeric) {
        size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
        return body.substr(0, signLen) + std::string(missing, '0') + body.substr(signLen);
    }
    return std::string(missing, ' ') + body;
}

std::string integerText(const FmtArg& a, const Spec& sp, int base, bool upper) {
    bool negative = false;
    uint64_t magnitude = 0;
    if (a.kind == FmtArg::Kind::Signed) {
        negative = a.i < 0;
        // Negating after the conversion to unsigned is defined for every value. The smallest int64
        // has no positive counterpart in its own type, yet this yields 9223372036854775808.
        magnitude = negative ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i);
    } else if (a.kind == FmtArg::Kind::Unsigned || a.kind == FmtArg::Kind::Pointer) {
        magnitude = a.u;
    } else if (a.kind == FmtArg::Kind::Bool) {
        magnitude = a.b ? 1 : 0;
    } else if (a.kind == FmtArg::Kind::Float) {
        return fmt::format("%!d(float64={})", a.f);
    } else if (base == 16) {
        // Go's %x of a text is the hex of its bytes.
        std::string out;
        for (unsigned char c : a.s) out += upper ? fmt::format("{:02X}", c) : fmt::format("{:02x}", c);
        return pad(out, sp, false);
    } else {
        return "%!d(string=" + a.s + ")";
    }
    std::string digits = base == 16 ? (upper ? fmt::format("{:X}", magnitude) : fmt::format("{:x}", magnitude))
                                    : fmt::format("{}", magnitude);
    // Precision is the least number of digits, so "%.3d" with 7 gives "007". It is applied before
    // the prefix and the sign are inserted, because neither counts as a digit.
    if (sp.precision >= 0 && static_cast<int>(digits.size()) < sp.precision)
        digits.insert(0, static_cast<size_t>(sp.precision) - digits.size(), '0');
    if (sp.sharp && base == 16) digits.insert(0, upper ? "0X" : "0x");
    if (negative) digits.insert(0, "-");
    else if (sp.plus) digits.insert(0, "+");
    else if (sp.space) digits.insert(0, " ");
    return pad(digits, sp, true);
}

// Integers are converted to double first, so "%.1f" with 3 prints "3.0". Without a precision, 'e'
// and 'f' use six decimals and 'g' prints the shortest digits that read back as the same value.
std::string floatText(const FmtArg& a, const Spec& sp, char verb) {
    double v = a.kind == FmtArg::Kind::Float      ? a.f
               : a.kind == FmtArg::Kind::Signed   ? static_cast<double>(a.i)
               : a.kind == FmtArg::Kind::Unsigned ? static_cast<double>(a.u)
                                                  : 0.0;
    int prec = sp.precision < 0 ? 6 : sp.precision;
    std::string body;
    if (verb == 'e') body = fmt::format("{:.{}e}", v, prec);
    else if (verb == 'g') body = sp.precision < 0 ? fmt::format("{}", v) : fmt::format("{:.{}g}", v, prec);
    else body = fmt::format("{:.{}f}", v, prec);
    if (sp.plus && v >= 0) body.insert(0, "+");
    return pad(body, sp, true);
}

// Control bytes without a short escape become "\x" and two hex digits, such as "\x01". Bytes from
// 0x80 up are copied as they are, so UTF-8 text stays readable.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (std::string_view escape = backslashEscape(c); !escape.empty()) out += escape;
        else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
    return out + "\"";
}

}  // namespace

std::string formatTextArgs(std::string_view format, std::span<const FmtArg> args) {
    std::string out;
    out.reserve(format.size() + 16 * args.size());
    size_t next = 0;
    for (size_t p = 0; p < format.size(); ++p) {
        char c = format[p];
        if (c != '%') {
            out += c;
            continue;
        }
        if (p + 1 >= format.size()) {
            out += "%!(NOVERB)";
            break;
        }
        Spec sp;
        size_t q = p + 1;
        for (; q < format.size(); ++q) {
            char f = format[q];
            if (f == '+') sp.plus = true;
            else if (f == '-') sp.minus = true;
            else if (f == '0') sp.zero = true;
            else if (f == ' ') sp.space = true;
            else if (f == '#') sp.sharp = true;
            else break;
        }
        // Widths and precisions are small in every message; a bound keeps a malformed format
        // from asking for gigabytes of padding.
        constexpr int kMaxWidth = 4096;
        while (q < format.size() && format[q] >= '0' && format[q] <= '9') {
            sp.width = std::min(kMaxWidth, (sp.width < 0 ? 0 : sp.width) * 10 + (format[q] - '0'));
            ++q;
        }
        if (q < format.size() && format[q] == '.') {
            ++q;
            // A dot without digits after it means precision 0, so the value must leave -1 here
            // even if the digit loop does not run.
            sp.precision = 0;
            while (q < format.size() && format[q] >= '0' && format[q] <= '9') {
                sp.precision = std::min(kMaxWidth, sp.precision * 10 + (format[q] - '0'));
                ++q;
            }
        }
        if (q >= format.size()) {
            out += "%!(NOVERB)";
            break;
        }
        char verb = format[q];
        // Moves the scan onto the verb; the loop's own increment then steps past it. This has to
        // precede the branches that continue, or the placeholder's tail would be copied as text.
        p = q;
        if (verb == '%') {
            out += '%';
            continue;
        }
        // The marker keeps the verb, and the scan goes on: "%d %d" with the single argument 1
        // gives "1 %!d(MISSING)". "%%" was handled above and so uses up no argument.
        if (next >= args.size()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            continue;
        }
        const FmtArg& a = args[next++];
        switch (verb) {
            case 'v':
            case 's':
                // Integers with a width take the numeric path so that the zero flag works for
                // them: "%03v" with 7 gives "007". Through the text padding it would be filled
                // with blanks.
                if (a.kind == FmtArg::Kind::Float && verb == 'v') out += floatText(a, sp, 'g');
                else if ((a.kind == FmtArg::Kind::Signed || a.kind == FmtArg::Kind::Unsigned) && sp.width >= 0)
                    out += integerText(a, sp, 10, false);
                else out += pad(a.plain(), sp, false);
                break;
            case 'd': out += integerText(a, sp, 10, false); break;
            case 'x': out += integerText(a, sp, 16, false); break;
            case 'X': out += integerText(a, sp, 16, true); break;
            case 'f':
            case 'F':
            case 'e':
            case 'g': out += floatText(a, sp, verb == 'F' ? 'f' : verb); break;
            case 'T': out += pad(a.typeName, sp, false); break;
            case 'p': out += fmt::format("0x{:x}", a.u); break;
            case 'q': out += quoted(a.plain()); break;
            case 't': out += a.plain(); break;
            case 'c': out += static_cast<char>(a.kind == FmtArg::Kind::Signed ? a.i : static_cast<int64_t>(a.u)); break;
            default:
                out += "%!";
                out += verb;
                out += "(" + a.plain() + ")";
        }
    }
    // Arguments no placeholder consumed are listed with their type names, so their values are not
    // lost: "%d" with the int64 values 1 and 2 gives "1%!(EXTRA int64=2)".
    if (next < args.size()) {
        out += "%!(EXTRA ";
        for (size_t n = next; n < args.size(); ++n) {
            if (n > next) out += ", ";
            out += args[n].typeName + "=" + args[n].plain();
        }
        out += ")";
    }
    return out;
}

}  // namespace vellamar
