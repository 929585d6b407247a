/*
 * Turns the column metadata of a prepared INSERT and the types bound to its parameters into the
 * SQL texts of a bulk load and an estimate of its row size. makeUsingInsert drives the work: it
 * starts the estimate with the fixed bytes, then asks usingTypeCast for each column's field type,
 * which adds that field's bytes to the same counter. A refusal travels back as a value and ends
 * the building at that column. The row-size limit is a separate check, to be made on the finished
 * estimate.
 */
#include "driver/bulk/rushfill_texts.hpp"

#include <algorithm>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/core/startup.hpp"
#include "driver/core/wire.hpp"

namespace vellamar::driver {

namespace {

// kTime and kLastInterval are the ends of a range, as are kPeriodDate and kPeriodTimestampZone:
// isTimeOrInterval and isPeriod also accept the multiples of four between them, named here or not.
constexpr uint16_t kVarChar = 448, kChar = 452, kLongVarChar = 456, kFloat = 480, kDecimal = 484, kInteger = 496,
                   kSmallInt = 500, kBigInt = 600, kNumber = 604, kVarByte = 688, kByte = 692, kLongVarByte = 696,
                   kDateText = 748, kDateInteger = 752, kByteInt = 756, kTime = 760, kLastInterval = 824,
                   kPeriodDate = 832, kPeriodTime = 836, kPeriodTimeZone = 840, kPeriodTimestamp = 844,
                   kPeriodTimestampZone = 848;

// The widest VARCHAR field a load declares for a character column.
constexpr uint64_t kMaxVarCharField = 32000;
// An estimate of exactly 64000 still passes. The message in rowSizeRefusal spells the number out,
// so the two must change together.
constexpr uint64_t kRowSizeLimit = 64000;
// A database that takes more USING data than this has lifted the row-size limit.
constexpr uint64_t kLegacyMaxUsingDataSize = 64230;

bool isText(uint16_t t) { return t == kVarChar || t == kChar || t == kLongVarChar; }
bool isNumeric(uint16_t t) {
    return t == kFloat || t == kDecimal || t == kInteger || t == kSmallInt || t == kBigInt || t == kNumber || t == kByteInt;
}
// The numeric types a value can be bound as in its own binary form (a bound DECIMAL cannot).
bool isBinaryNumeric(uint16_t t) { return isNumeric(t) && t != kDecimal; }
bool isBytes(uint16_t t) { return t == kVarByte || t == kByte || t == kLongVarByte; }
bool isDate(uint16_t t) { return t == kDateText || t == kDateInteger; }
// Codes step by four, so 764 is accepted and 761 is not.
bool isTimeOrInterval(uint16_t t) { return t >= kTime && t <= kLastInterval && t % 4 == 0; }
bool isPeriod(uint16_t t) { return t >= kPeriodDate && t <= kPeriodTimestampZone && t % 4 == 0; }

RushFillRefusal mismatch(size_t columnNumber, uint16_t boundType, const columnMetadata& column) {
    return {516, 527,
            formatText("Bound parameter %v type %v (%v) is not supported with target column type %v (%v)", columnNumber,
                     std::string(dataTypeInfo(boundType).typeName), boundType, column.M_sTypeName,
                     column.M_uCookedDataType)};
}

RushFillRefusal unsupportedColumn(size_t columnNumber, const columnMetadata& column) {
    return {510, 526,
            formatText("Cannot RushFill because a data type of %v in column %v of the destination database table is not "
                     "supported",
                     column.M_sTypeName, columnNumber)};
}

// A USING type and the bytes its field adds to the row-size estimate; the two are chosen together
// so that they cannot drift apart.
struct Cast {
    std::string text;
    uint64_t bytes = 0;
};

// A variable-length field counts two bytes more than its declared length: VARCHAR(24) adds 26.
Cast varChar(uint64_t length) { return {formatText("VARCHAR(%v)", length), length + 2}; }

// The text width of a PERIOD column's two bounds with their punctuation, before fractional
// seconds; the fractions add a point and `scale` digits to each bound.
std::optional<Cast> periodAsText(uint16_t columnType, uint8_t scale) {
    // At scale 6 each bound grows by a point and six digits, so this is 14; at scale 0 there is no
    // point either, so nothing is added.
    const uint64_t fractions = scale > 0 ? 2 * (uint64_t{scale} + 1) : 0;
    switch (columnType) {
    // Each base width is two bounds plus eight characters of punctuation: 2 * 10 + 8 = 28 for
    // dates, 2 * 19 + 8 = 46 for timestamps. Dates have no fractional seconds, so the scale is
    // ignored here.
    case kPeriodDate: return varChar(28);
    case kPeriodTime: return varChar(fractions + 24);
    case kPeriodTimeZone: return varChar(fractions + 36);
    case kPeriodTimestamp: return varChar(fractions + 46);
    case kPeriodTimestampZone: return varChar(fractions + 58);
    // isPeriod admits exactly the five codes above. A code added to its range but not here would
    // be reported as a type mismatch.
    default: return std::nullopt;
    }
}

}  // namespace

// A partial match may start anywhere in the text, so any anchoring has to come from the pattern
// itself.
bool matchesRushFillInsert(std::string_view nativeSql) {
    return re2::RE2::PartialMatch(nativeSql, driverTables().regexRushFillInsertValuesStatement);
}

std::string quoteName(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    out += '"';
    for (char c : name) {
        // The extra quote keeps a quote inside the name from ending the identifier: a"b becomes
        // "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string rushFillTableName(const columnMetadata& firstColumn) {
    return quoteName(firstColumn.M_sDatabaseName) + "." + quoteName(firstColumn.M_sObjectName);
}

RushFillTableNames makeRushFillTableNames(const columnMetadata& firstColumn, std::string_view errorTable1Suffix,
                                          std::string_view errorTable2Suffix, std::string_view errorTableDatabase) {
    const std::string& database = firstColumn.M_sDatabaseName;
    const std::string& table = firstColumn.M_sObjectName;
    const std::string errorDatabase = quoteName(errorTableDatabase.empty() ? std::string_view(database) : errorTableDatabase);
    RushFillTableNames names;
    names.table = rushFillTableName(firstColumn);
    // The suffix joins the raw table name before quoting, so it lands inside the quotes: table T
    // with suffix _X gives "T_X".
    names.errorTable1 = errorDatabase + "." + quoteName(table + std::string(errorTable1Suffix));
    names.errorTable2 = errorDatabase + "." + quoteName(table + std::string(errorTable2Suffix));
    names.beginLoading = "BEGIN LOADING " + names.table + " ERRORFILES " + names.errorTable1 + ", " + names.errorTable2 +
                         " WITH INTERVAL";
    return names;
}

// Adding 8 before dividing rounds n + 1 bits up to whole bytes: 7 columns give 1 + 4 = 5, 8
// columns give 2 + 4 = 6.
uint64_t rowSizeEstimateStart(size_t columnCount) { return (uint64_t{columnCount} + 8) / 8 + 4; }

// Maps to a type that chooseUsingType accepts for the same column. CHAR, DECIMAL and BYTE would be
// refused if bound as themselves, hence their replacements.
uint16_t columnBoundType(uint16_t columnType) {
    switch (columnType) {
    case kChar:
    case kLongVarChar: return kVarChar;
    case kDecimal: return kNumber;
    case kByte:
    case kLongVarByte: return kVarByte;
    default: return columnType;
    }
}

uint16_t preferredVarCharLength(uint16_t columnType, uint8_t precision, uint8_t scale) {
    switch (columnType) {
    case kFloat: return 24;
    case kDecimal:
    case kNumber: {
        // A NUMBER reported with precision 40 has none declared; its text can take 130 digits.
        const uint8_t p = precision == 40 ? 130 : precision;
        // One place is for the sign and, with a scale, one for the decimal point: precision 5 and
        // scale 2 give 7, enough for -123.45.
        return static_cast<uint8_t>(scale > 0 ? p + 2 : p + 1);
    }
    case kInteger:
    case kSmallInt:
    case kBigInt:
    case kByteInt: return static_cast<uint8_t>(precision + 1);
    default: return 0;
    }
}

namespace {

// Picks the branch by the column's type, then the cast by the bound type. A branch that leaves the
// cast empty means the pair does not fit. The estimate changes only once a cast is certain, which
// keeps it intact on both refusals.
std::expected<std::string, RushFillRefusal> chooseUsingType(size_t columnNumber, uint16_t boundType, uint64_t boundByteCount,
                                                            uint64_t& estimate, const columnMetadata& column) {
    const uint16_t columnType = column.M_uCookedDataType;
    std::optional<Cast> cast;
    if (isText(columnType)) {
        // Only VARCHAR is accepted here, not CHAR or LONG VARCHAR. A column of 64000 bytes is
        // declared VARCHAR(32000) and adds 32002.
        if (boundType == kVarChar) cast = varChar(std::min(column.M_uByteCount, kMaxVarCharField));
    } else if (isNumeric(columnType)) {
        // Text is sized by the column, while a binary value keeps the name and size of its bound
        // type: an integer bound to a DECIMAL column is declared as the integer type.
        if (isText(boundType))
            cast = varChar(preferredVarCharLength(columnType, column.M_uPrecision, column.M_uScale));
        else if (isBinaryNumeric(boundType))
            cast = Cast{std::string(dataTypeInfo(boundType).typeName), boundByteCount};
    } else if (isBytes(columnType)) {
        if (boundType == kVarByte || isText(boundType))
            cast = Cast{formatText("VARBYTE(%v)", column.M_uByteCount), column.M_uByteCount + 2};
    } else if (isDate(columnType)) {
        // The fixed CHAR(10) adds 10 bytes, the VARCHAR form of the same date 12.
        if (boundType == kDateText) cast = Cast{"CHAR(10)", 10};
        else if (boundType == kDateInteger) cast = Cast{"DATE", boundByteCount};
        else if (boundType == kVarChar) cast = varChar(10);
    } else if (isTimeOrInterval(columnType)) {
        // The bound code must equal the column's exactly; another time or interval type is
        // refused.
        if (boundType == columnType) cast = Cast{formatText("CHAR(%v)", column.M_uByteCount), column.M_uByteCount};
        else if (boundType == kVarChar) cast = varChar(column.M_uByteCount);
    } else if (isPeriod(columnType)) {
        if (boundType == columnType) cast = Cast{std::string(dataTypeInfo(boundType).typeName), boundByteCount};
        else if (boundType == kVarChar) cast = periodAsText(columnType, column.M_uScale);
    } else {
        return std::unexpected(unsupportedColumn(columnNumber, column));
    }
    if (!cast) return std::unexpected(mismatch(columnNumber, boundType, column));
    estimate += cast->bytes;
    return std::move(cast->text);
}

}  // namespace

std::expected<std::string, RushFillRefusal> usingTypeCast(size_t columnNumber, uint16_t boundType, uint64_t boundByteCount,
                                                          uint64_t& estimate, const columnMetadata& column,
                                                          const RushFillTrace* trace) {
    if (!trace) return chooseUsingType(columnNumber, boundType, boundByteCount, estimate, column);
    // The leave line is written after the result has moved to the caller, so it reads copies.
    std::string chosen, warning;
    // The callbacks hold references, so this object must be declared after the strings they read:
    // it is then destroyed before them.
    auto leave = traceEnterLeaveThrough(
        &traceLog, trace->typeCastName,
        [&] {
            return formatText("m_sTableName=%v col=%v type=%v (cookedType=%v, byteCount=%v, scale=%v) bind type=%v (cookedType=%v, "
                              "byteCount=%v) anMaxDataParcelSize[0]=%v",
                              trace->table, columnNumber, column.M_sTypeName, column.M_uCookedDataType, column.M_uByteCount,
                              column.M_uScale, dataTypeInfo(boundType).typeName, boundType, boundByteCount, estimate);
        },
        [&] {
            return formatText("m_sTableName=%v col=%v colTypeCast=%v anMaxDataParcelSize[0]=%v sWarning=%v", trace->table, columnNumber,
                              chosen, estimate, warning);
        });
    auto cast = chooseUsingType(columnNumber, boundType, boundByteCount, estimate, column);
    // Under Require a refusal leaves both strings empty in the leave line.
    if (cast) chosen = *cast;
    else if (trace->mode == RushFillMode::Try) warning = cast.error().message;
    return cast;
}

// With a database maximum of 64230, an estimate of 64001 is refused; with 64231 it passes.
std::optional<RushFillRefusal> rowSizeRefusal(uint64_t estimate, uint64_t maxUsingDataSize) {
    if (maxUsingDataSize > kLegacyMaxUsingDataSize || estimate <= kRowSizeLimit) return std::nullopt;
    return RushFillRefusal{509, 525,
                           formatText("Cannot RushFill because the potential row data size of %v bytes exceeds 64000 bytes",
                                    estimate)};
}

std::expected<UsingInsert, RushFillRefusal> makeUsingInsert(std::span<const columnMetadata> columns,
                                                            std::span<const BoundColumnType> boundTypes,
                                                            const RushFillTrace* trace) {
    UsingInsert out;
    std::string traced;  // what the leave line shows: `out` has moved to the caller by then
    auto leave = traceEnterLeave(
        trace != nullptr, "RushFillManager.getUsingInsertValues", [trace] { return formatText("m_sTableName=%v", trace->table); },
        [&traced] { return formatText("usingInsertValues=%v", traced); });
    out.rowSizeEstimate = rowSizeEstimateStart(columns.size());
    std::string fields, names, values;
    for (size_t i = 0; i < columns.size(); ++i) {
        const columnMetadata& column = columns[i];
        // A column without a bound type has nothing to load it from: it cannot take any value.
        const BoundColumnType bound = i < boundTypes.size() ? boundTypes[i] : BoundColumnType{};
        // A missing bound type has code 0, which belongs to no type family, so the column is
        // refused here.
        auto type = usingTypeCast(i + 1, bound.cookedType, bound.byteCount, out.rowSizeEstimate, column, trace);
        if (!type) return std::unexpected(std::move(type.error()));
        // The prefix goes inside the quotes, and the same string serves the USING list and the
        // value marker, which must name the same field.
        const std::string field = quoteName("F_" + column.M_sName);
        // The trailing comma is always right, because the RowNumber field follows the last column.
        fields += field + " (" + *type + "), ";
        if (i > 0) {
            names += ", ";
            values += ", ";
        }
        names += quoteName(column.M_sName);
        values += ":" + field;
    }
    // Without columns there is no first column to name the table, so the text stays empty and the
    // estimate is 5.
    if (columns.empty()) return out;
    const columnMetadata& first = columns.front();
    // RowNumber is declared as a field but appears in neither the column list nor the values; its
    // four bytes are already in the starting estimate.
    out.text = "USING " + fields + quoteName("RowNumber") + " (INTEGER) INSERT INTO " + rushFillTableName(first) + " ( " + names +
               " ) VALUES ( " + values + " )";
    if (trace) traced = out.text;
    return out;
}

}  // namespace vellamar::driver
