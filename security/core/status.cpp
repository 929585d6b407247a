/*
 * Turns the layer's major and minor codes into readable text and builds the error values that
 * carry it. The code and text pairs are loaded into maps on first use; the formatters split a
 * major status into its fields, look each one up and append the minor part. vxgssFail and algFail
 * format the codes, add the stack lines and hand the text to withCause, which appends the cause.
 * The index maps stand apart from the formatting: translateMinor only swaps one number for
 * another.
 */
#include "security/core/status.hpp"

#include <array>

namespace vellamar::security {

namespace {

// One table serves three fields of a major status: bits 24-31, bits 16-23 and the single bits
// 0-15. Their values cannot collide because each field is masked in place, not shifted down,
// before the lookup.
constexpr std::pair<uint32_t, std::string_view> kMajorTexts[] = {
    {0x0, "Successful"},
    {0x10000, "Bad mechanism"},
    {0x20000, "Bad name"},
    {0x30000, "Bad name type"},
    {0x40000, "Bad bindings"},
    {0x50000, "Bad status"},
    {0x60000, "Bad MIC"},
    {0x70000, "No credential"},
    {0x80000, "No context"},
    {0x90000, "Defective token"},
    {0xA0000, "Defective credential"},
    {0xB0000, "Credentials expired"},
    {0xC0000, "Context expired"},
    {0xD0000, "Failure"},
    {0xE0000, "Bad QoP"},
    {0xF0000, "Unauthorized"},
    {0x100000, "Unavailable"},
    {0x110000, "Duplicate element"},
    {0x120000, "Name not mechanism name"},
    {0x130000, "Continue"},
    {0x1000000, "Inaccessible read"},
    {0x2000000, "Inaccessible write"},
    {0x3000000, "Bad structure"},
    {0x1, "Continue needed"},
    {0x2, "Duplicate token"},
    {0x4, "Old token"},
    {0x8, "Unsequenced token"},
    {0x10, "Gap token"},
    {0x20, "UNUSED SUPPLEMENTAL BIT 5"},
    {0x40, "UNUSED SUPPLEMENTAL BIT 6"},
    {0x80, "UNUSED SUPPLEMENTAL BIT 7"},
    {0x100, "UNUSED SUPPLEMENTAL BIT 8"},
    {0x200, "UNUSED SUPPLEMENTAL BIT 9"},
    {0x400, "UNUSED SUPPLEMENTAL BIT 10"},
    {0x800, "UNUSED SUPPLEMENTAL BIT 11"},
    {0x1000, "UNUSED SUPPLEMENTAL BIT 12"},
    {0x2000, "UNUSED SUPPLEMENTAL BIT 13"},
    {0x4000, "UNUSED SUPPLEMENTAL BIT 14"},
    {0x8000, "UNUSED SUPPLEMENTAL BIT 15"},
};

constexpr std::pair<uint32_t, std::string_view> kSeverityTexts[] = {
    {0x00000000, "SUCCESS"},
    {0x40000000, "INFO"},
    {0x80000000, "WARNING"},
    {0xC0000000, "ERROR"},
};

template <typename Range>
std::map<uint32_t, std::string_view> toMap(const Range& r) {
    std::map<uint32_t, std::string_view> m;
    for (const auto& [k, v] : r) m.emplace(k, v);
    return m;
}

// The result is a view, so the fallback must outlive its use just as the map's texts do; the
// callers here pass literals.
std::string_view lookup(const std::map<uint32_t, std::string_view>& m, uint32_t key, std::string_view otherwise) {
    auto it = m.find(key);
    return it == m.end() ? otherwise : it->second;
}

}  // namespace

std::string VxgssStatus::displayText() const {
    return formatText("{%d %d %v}", Major, Minor, Err ? Err->text() : std::string("<nil>"));
}

const std::map<uint32_t, std::string_view>& gMajorStatusCodes() {
    static const auto m = toMap(kMajorTexts);
    return m;
}

const std::map<uint32_t, std::string_view>& gSeverityCodes() {
    static const auto m = toMap(kSeverityTexts);
    return m;
}

// emplace keeps the first text if a code occurs twice. The map holds views only, so the texts
// behind minorStatusTexts() must stay alive as long as the map.
const std::map<uint32_t, std::string_view>& gMinorStatusCodes() {
    static const auto m = [] {
        std::map<uint32_t, std::string_view> out;
        for (const auto& e : minorStatusTexts()) out.emplace(e.code, e.text);
        return out;
    }();
    return m;
}

const MinorStatusMap& vx2MinorStatusMap() {
    static const MinorStatusMap m = {{0, 0x23000190}, {1, 0x230001A4}, {2, 0xE30001A0}, {3, 0xE30001A3}, {4, 0xE30001AF},
                                     {5, 0xE30001B0}, {6, 0xE300019D}, {7, 0xE30001AD}, {8, 0xE30001AE}};
    return m;
}

// Indexes 0 and 1 share a code, as do 2 and 3, so a translated code cannot be turned back into its
// index.
const MinorStatusMap& ldapMinorStatusMap() {
    static const MinorStatusMap m = {{0, 0x230001F4}, {1, 0x230001F4}, {2, 0xE3000215}, {3, 0xE3000215}, {4, 0xE300022B},
                                     {5, 0xE300022C}, {6, 0xE3000226}, {7, 0xE3000225}, {8, 0xE3000227}};
    return m;
}

const MinorStatusMap& jwtMinorStatusMap() {
    // Index 5 has no entry: it passes through unchanged.
    static const MinorStatusMap m = {{0, 0x2300044C}, {1, 0x23000463}, {2, 0xE3000465}, {3, 0xE3000459},
                                     {4, 0xE3000464}, {6, 0xE300045C}, {7, 0xE300045A}, {8, 0xE300045B}};
    return m;
}

// Passing unknown values through lets a code that is already specific survive: with the vx2 map,
// index 6 becomes 0xE300019D, while 0xE4000114 stays as it is.
uint32_t translateMinor(const MinorStatusMap& map, uint32_t minor) {
    auto it = map.find(minor);
    return it == map.end() ? minor : it->second;
}

std::string formatMajorStatusErrOnly(uint32_t major, uint32_t, const ErrorCause&) {
    const auto& texts = gMajorStatusCodes();
    std::string out = formatText("majorStatus=%d (0x%X) ", major, major);
    // Example: 0x1080000 gives "[Inaccessible read]" here and "[No context]" from the next field.
    if (major > 0xFFFFFF) {
        out += '[';
        out += lookup(texts, major & 0xFF000000, "UNKNOWN CALLING ERROR");
        out += ']';
    }
    // This field is printed even when it is zero, so major 0x1 reads "[Successful][Continue
    // needed]".
    out += '[';
    out += lookup(texts, major & 0xFF0000, "UNKNOWN MAJORSTATUS ERROR");
    out += ']';
    for (uint32_t bit = 1; bit <= 0x8000; bit <<= 1) {
        if (major & bit) {
            out += '[';
            out += lookup(texts, bit, "");
            out += ']';
        }
    }
    return out;
}

std::string formatMinorStatusErrOnly(uint32_t, uint32_t minor, const ErrorCause&) {
    const auto& texts = gMinorStatusCodes();
    auto it = texts.find(minor);
    std::string_view message = "UNKNOWN MINORSTATUS CODE";
    std::string_view severity = "ERROR";
    if (it != texts.end()) {
        message = it->second;
        // Severity comes from the top two bits, and only for a known code: 0x230001A4 gives
        // SUCCESS and 0xE30001A0 gives ERROR. An unknown code is reported as ERROR whatever its
        // bits say.
        severity = lookup(gSeverityCodes(), minor & 0xC0000000, "ERROR");
    }
    return formatText("minorStatus=%d (0x%X) %s: %s", minor, minor, severity, message);
}

std::string formatVxgssStatusErrOnly(uint32_t major, uint32_t minor, const ErrorCause& err) {
    return formatMajorStatusErrOnly(major, minor, err) + formatMinorStatusErrOnly(major, minor, err);
}

std::string formatVxgssStatus(uint32_t major, uint32_t minor, const ErrorCause& err, const std::source_location& where) {
    return formatText("%s:%d %v", where.file_name(), where.line(), formatVxgssStatusErrOnly(major, minor, err));
}

namespace {

// A cause without text adds no "Caused by" line, but its bad-connection flag is still carried
// over, so callers can test the outer error alone.
Error withCause(std::string text, const ErrorCause& cause) {
    if (cause && !cause->text().empty()) {
        text += "\nCaused by ";
        text += cause->text();
    }
    return Error::fromText(std::move(text), cause && cause->isBadConnection());
}

}  // namespace

// Each builder takes the stack itself (skipping its own frame), so that the first stack line is
// the security code that failed.
[[gnu::noinline]] Error vxgssError(const ErrorCause& cause, std::string message) {
    // noinline matters here: if this function were merged into its caller, the one skipped frame
    // would be the caller's own.
    message += stackLines(1);
    return withCause(std::move(message), cause);
}

[[gnu::noinline]] VxgssStatus vxgssFail(uint32_t major, uint32_t minor, const ErrorCause& cause) {
    std::string text = formatVxgssStatusErrOnly(major, minor) + stackLines(1);
    return {major, minor, withCause(std::move(text), cause)};
}

// The major is 0, the same number as kComplete, so results of algorithm contexts must be compared
// with kAlgSuccess.
[[gnu::noinline]] VxgssStatus algFail(uint32_t minor, const ErrorCause& cause) {
    std::string text = formatVxgssStatusErrOnly(major::kAlgFailure, minor) + stackLines(1);
    return {major::kAlgFailure, minor, withCause(std::move(text), cause)};
}

}  // namespace vellamar::security
