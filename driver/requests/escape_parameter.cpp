/*
 * Turns the type text that a request forces on a bound parameter into an entry with a type code
 * and the lengths that belong to it. The text is first split into a base name without lengths and
 * the numbers found in it; the base name is then looked up in a fixed table, which gives the code
 * and says which numbers to keep. The caller's map is written last, after parameter number and
 * type have both been accepted, so a failure leaves it unchanged.
 */
#include "driver/requests/escape_parameter.hpp"

#include <re2/re2.h>

#include <array>
#include <charconv>

#include "common/format.hpp"
#include "common/log.hpp"

namespace vellamar::driver {

namespace {

// Which numbers of the type text an entry keeps.
enum Keeps : uint8_t { kNone = 0, kByteCount = 1, kPrecisionScale = 2, kScale = 4, kDigits = 8 };

struct ForcedTypeRow {
    // The base name as the parser leaves it: without lengths and with no space after PERIOD. It is
    // compared exactly, so a name in small letters is not found.
    std::string_view name;
    uint16_t code;
    // A set of `Keeps` bits. Several can be combined, as in `kDigits | kScale` for intervals that
    // end in seconds.
    uint8_t keeps;
};

// Two spellings of a locator type, such as "BLOB AS LOCATOR" and "LOCATOR(BLOB)", share one code.
// A new type with lengths also needs a branch in `parseEscapeParameterMetadata`, or its numbers
// are not read.
constexpr std::array kForcedTypes = {
    ForcedTypeRow{"BLOB AS LOCATOR", 408, kNone},
    ForcedTypeRow{"LOCATOR(BLOB)", 408, kNone},
    ForcedTypeRow{"CLOB AS LOCATOR", 424, kNone},
    ForcedTypeRow{"LOCATOR(CLOB)", 424, kNone},
    ForcedTypeRow{"VARCHAR", 448, kByteCount},
    ForcedTypeRow{"CHAR", 452, kByteCount},
    ForcedTypeRow{"LONG VARCHAR", 456, kNone},
    ForcedTypeRow{"FLOAT", 480, kNone},
    ForcedTypeRow{"DECIMAL", 484, kPrecisionScale},
    ForcedTypeRow{"INTEGER", 496, kNone},
    ForcedTypeRow{"SMALLINT", 500, kNone},
    ForcedTypeRow{"DATASET STORAGE FORMAT AVRO", 512, kByteCount},
    ForcedTypeRow{"DATASET STORAGE FORMAT CSV", 516, kByteCount},
    ForcedTypeRow{"BIGINT", 600, kNone},
    ForcedTypeRow{"NUMBER", 604, kNone},
    ForcedTypeRow{"VARBYTE", 688, kByteCount},
    ForcedTypeRow{"BYTE", 692, kByteCount},
    ForcedTypeRow{"LONG VARBYTE", 696, kNone},
    ForcedTypeRow{"DATE ANSI", 748, kNone},
    ForcedTypeRow{"DATE INTEGER", 752, kNone},
    ForcedTypeRow{"BYTEINT", 756, kNone},
    ForcedTypeRow{"TIME", 760, kScale},
    ForcedTypeRow{"TIMESTAMP", 764, kScale},
    ForcedTypeRow{"TIME WITH TIME ZONE", 768, kScale},
    ForcedTypeRow{"TIMESTAMP WITH TIME ZONE", 772, kScale},
    ForcedTypeRow{"INTERVAL YEAR", 776, kDigits},
    ForcedTypeRow{"INTERVAL YEAR TO MONTH", 780, kDigits},
    ForcedTypeRow{"INTERVAL MONTH", 784, kDigits},
    ForcedTypeRow{"INTERVAL DAY", 788, kDigits},
    ForcedTypeRow{"INTERVAL DAY TO HOUR", 792, kDigits},
    ForcedTypeRow{"INTERVAL DAY TO MINUTE", 796, kDigits},
    ForcedTypeRow{"INTERVAL DAY TO SECOND", 800, kDigits | kScale},
    ForcedTypeRow{"INTERVAL HOUR", 804, kDigits},
    ForcedTypeRow{"INTERVAL HOUR TO MINUTE", 808, kDigits},
    ForcedTypeRow{"INTERVAL HOUR TO SECOND", 812, kDigits | kScale},
    ForcedTypeRow{"INTERVAL MINUTE", 816, kDigits},
    ForcedTypeRow{"INTERVAL MINUTE TO SECOND", 820, kDigits | kScale},
    ForcedTypeRow{"INTERVAL SECOND", 824, kDigits | kScale},
    ForcedTypeRow{"PERIOD(DATE)", 832, kNone},
    ForcedTypeRow{"PERIOD(TIME)", 836, kScale},
    ForcedTypeRow{"PERIOD(TIME WITH TIME ZONE)", 840, kScale},
    ForcedTypeRow{"PERIOD(TIMESTAMP)", 844, kScale},
    ForcedTypeRow{"PERIOD(TIMESTAMP WITH TIME ZONE)", 848, kScale},
    ForcedTypeRow{"XML", 852, kNone},
    ForcedTypeRow{"LOCATOR(XML)", 860, kNone},
    ForcedTypeRow{"XML AS LOCATOR", 860, kNone},
    ForcedTypeRow{"JSON", 880, kByteCount},
    ForcedTypeRow{"JSON AS LOCATOR", 884, kNone},
    ForcedTypeRow{"LOCATOR(JSON)", 884, kNone},
};

// The pointer leads into the static table and stays valid; null means that the name is unknown.
const ForcedTypeRow* findForcedType(std::string_view name) {
    for (const auto& row : kForcedTypes)
        if (row.name == name) return &row;
    return nullptr;
}

bool oneOf(std::string_view name, std::initializer_list<std::string_view> names) {
    for (auto n : names)
        if (n == name) return true;
    return false;
}

// Decimal digits as a number, wrapping like the narrow fields they end up in are cut.
uint64_t digitsValue(std::string_view digits) {
    // Expects digits alone, which the patterns guarantee. "128" goes through 1 and 12 to 128;
    // empty text gives 0.
    uint64_t v = 0;
    for (char c : digits) v = v * 10 + static_cast<uint64_t>(c - '0');
    return v;
}

struct Patterns {
    // Matches a length list with the space before it, so "DECIMAL (10, 2)" becomes "DECIMAL".
    // Letters are not allowed inside, which keeps "LOCATOR(BLOB)" whole.
    RE2 lengths{R"( ?\(([0-9, ]+)\))"};
    RE2 digitRun{"([0-9]+)"};
    RE2 secondsDigit{"([0-6])"};
    RE2 toSecondScale{R"((?:.*)TO SECOND ?\(([0-6])\))"};
    // Allows a single word between INTERVAL and the parenthesis, so the seconds scale in "INTERVAL
    // DAY TO SECOND(3)" is not mistaken for leading digits.
    RE2 leadingDigits{R"(INTERVAL [A-Z]* ?\(([0-4])\).*)"};
};

const Patterns& patterns() {
    // Compiled once, at the first call; the language makes this initialisation thread-safe, and
    // the const patterns can then be shared by threads.
    static const Patterns p;
    return p;
}

// The first `count` matches of `re` in `text`, each the text of its group.
std::vector<std::string> matches(const RE2& re, std::string_view text, size_t count) {
    std::vector<std::string> out;
    // A view that `FindAndConsume` moves past each match, so the next search starts behind it. For
    // "DECIMAL(10,2)" and a count of 2 this gives "10" and "2".
    re2::StringPiece rest(text.data(), text.size());
    std::string group;
    while (out.size() < count && RE2::FindAndConsume(&rest, re, &group)) out.push_back(group);
    return out;
}

std::optional<uint64_t> captured(const RE2& re, std::string_view text) {
    std::string group;
    if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &group)) return std::nullopt;
    return digitsValue(group);
}

}  // namespace

// Reports no error: an unknown name comes back with its text and without numbers, and the caller
// finds out by looking it up.
EscapeParameterMetadata parseEscapeParameterMetadata(std::string_view dataType) {
    const Patterns& re = patterns();
    EscapeParameterMetadata m;
    std::string base(dataType);
    // Removes length lists wherever they stand, so "TIME(3) WITH TIME ZONE" becomes "TIME WITH
    // TIME ZONE". The numbers must therefore be read from `dataType` below, not from the base
    // name.
    RE2::GlobalReplace(&base, re.lengths, "");
    // Runs after the lengths are gone and brings "PERIOD (DATE)" to the spelling of the table; 8
    // is the length of the text searched for.
    if (size_t at = base.find("PERIOD ("); at != std::string::npos) base.replace(at, 8, "PERIOD(");
    m.baseTypeNameText = base;
    const std::string_view name = m.baseTypeNameText;

    if (oneOf(name, {"BYTE", "CHAR", "JSON", "VARBYTE", "VARCHAR", "DATASET STORAGE FORMAT CSV",
                     "DATASET STORAGE FORMAT AVRO"})) {
        auto runs = matches(re.digitRun, dataType, 1);
        if (!runs.empty()) m.uByteCount = digitsValue(runs[0]);
    } else if (name == "DECIMAL") {
        auto runs = matches(re.digitRun, dataType, 2);
        if (runs.size() > 0) m.uPrecision = static_cast<uint8_t>(digitsValue(runs[0]));
        if (runs.size() > 1) m.uScale = static_cast<uint8_t>(digitsValue(runs[1]));
    } else if (oneOf(name, {"TIME", "TIMESTAMP", "TIME WITH TIME ZONE", "TIMESTAMP WITH TIME ZONE", "PERIOD(TIME)",
                            "PERIOD(TIMESTAMP)", "PERIOD(TIME WITH TIME ZONE)", "PERIOD(TIMESTAMP WITH TIME ZONE)"})) {
        auto runs = matches(re.digitRun, dataType, 1);
        // Without a number the scale is 6; "TIMESTAMP(3)" gives 3.
        m.uScale = runs.empty() ? 6 : static_cast<uint8_t>(digitsValue(runs[0]));
    } else if (name == "INTERVAL SECOND") {
        // The first digit is the interval digits, the second the scale: "INTERVAL SECOND(4,2)"
        // gives 4 and 2, "INTERVAL SECOND(3)" gives 3 and the default 6.
        auto digits = matches(re.secondsDigit, dataType, 2);
        m.intervalDigits = digits.size() > 0 ? static_cast<uint16_t>(digitsValue(digits[0])) : 2;
        m.uScale = digits.size() > 1 ? static_cast<uint8_t>(digitsValue(digits[1])) : 6;
    } else if (oneOf(name, {"INTERVAL DAY TO SECOND", "INTERVAL HOUR TO SECOND", "INTERVAL MINUTE TO SECOND"})) {
        // The two numbers stand in different places and are searched for separately, so either may
        // be missing. "INTERVAL DAY(3) TO SECOND" gives 3 digits and scale 6.
        m.uScale = static_cast<uint8_t>(captured(re.toSecondScale, dataType).value_or(6));
        m.intervalDigits = static_cast<uint16_t>(captured(re.leadingDigits, dataType).value_or(2));
    } else if (oneOf(name, {"INTERVAL YEAR", "INTERVAL MONTH", "INTERVAL DAY", "INTERVAL HOUR", "INTERVAL MINUTE",
                            "INTERVAL YEAR TO MONTH", "INTERVAL DAY TO HOUR", "INTERVAL DAY TO MINUTE",
                            "INTERVAL HOUR TO MINUTE"})) {
        m.intervalDigits = static_cast<uint16_t>(captured(re.leadingDigits, dataType).value_or(2));
    }
    return m;
}

// Takes a base name without lengths: "VARCHAR" has a code, while "VARCHAR(10)" gives nothing.
std::optional<uint16_t> forcedTypeCode(std::string_view baseTypeName) {
    const ForcedTypeRow* row = findForcedType(baseTypeName);
    if (!row) return std::nullopt;
    return row->code;
}

Status recordParameterDataType(const ErrorOrigin* origin, bool debug, ForcedParameterTypes& types,
                                   std::string_view number, std::string_view dataType) {
    // An optional sign and digits; the number parser takes no plus sign, so it is dropped first.
    std::string_view digits = number;
    const bool plus = !digits.empty() && digits.front() == '+';
    if (plus) digits.remove_prefix(1);
    int64_t index = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), index, 10);
    // After a dropped plus sign a minus sign would still be parsed, so "+-5" is refused here.
    // Comparing the end pointer refuses text after the digits, such as "5x".
    if (digits.empty() || (plus && digits.front() == '-') || res.ec != std::errc() ||
        res.ptr != digits.data() + digits.size()) {
        Error cause = res.ec == std::errc::result_out_of_range
                          ? formatError(std::nullopt, "Parameter index %v is out of range", number)
                          : formatError(std::nullopt, "Parameter index %v is not an integer", number);
        return fail(makeDriverError(origin, cause,
                                    formatText("Invalid parameter index %v for escape function VELLAMAR_PARAMETER", number)));
    }
    EscapeParameterMetadata parsed = parseEscapeParameterMetadata(dataType);
    if (debug)
        debugLog(formatText("processEscapeBlock: fn vellamar_parameter sDataType=%v uPrecision=%v uScale=%v uIntervalDigits=%v "
                          "uByteCount=%v",
                          parsed.baseTypeNameText, parsed.uPrecision, parsed.uScale, parsed.intervalDigits, parsed.uByteCount));
    const ForcedTypeRow* row = findForcedType(parsed.baseTypeNameText);
    if (!row)
        return fail(makeDriverError(origin, std::nullopt,
                                    formatText("Invalid data type '%v' (parameter index %v) for escape function VELLAMAR_PARAMETER",
                                               parsed.baseTypeNameText, number)));
    escParamDataTypeMetadata entry;
    entry.m_uCookedDataType = row->code;
    // The bits of the row decide what is copied; other fields keep the defaults of the entry.
    // "INTERVAL DAY TO SECOND(3)" keeps scale 3 and 2 digits, while "INTEGER(5)" is accepted and
    // its length dropped.
    if (row->keeps & kByteCount) entry.m_uByteCount = parsed.uByteCount;
    if (row->keeps & kPrecisionScale) {
        entry.m_uPrecision = parsed.uPrecision;
        entry.m_uScale = parsed.uScale;
    }
    if (row->keeps & kScale) entry.m_uScale = parsed.uScale;
    if (row->keeps & kDigits) entry.m_uIntervalDigits = parsed.intervalDigits;
    // A later call for the same parameter number replaces the earlier entry.
    types[index] = entry;
    return {};
}

}  // namespace vellamar::driver
