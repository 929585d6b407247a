/*
 * Turns the description parcels of a server's reply into ResultMetadata and renders column
 * descriptions as log text or JSON. Each of the three parsers strips the parcel header, reads the
 * fields in wire order through a bounds-checked FieldReader and returns at the first short read.
 * They append to what the ResultMetadata already holds, so columns read before a failure stay in
 * it. Column descriptions, names and scan types live in three parallel lists that must grow
 * together, since readers use one index for them all; parameters go to a separate list.
 */
#include "driver/requests/column_metadata.hpp"

#include <algorithm>

#include "common/bytes.hpp"
#include "common/format.hpp"
#include "common/json_writer.hpp"
#include "driver/core/wire.hpp"

namespace vellamar::driver {

namespace {

// Both are compared with cooked codes, whose two low bits are clear, and never with raw ones.
constexpr uint16_t kCookedDecimal = 484;
constexpr uint16_t kCookedNumber = 604;

bool isPeriodType(uint16_t cooked) {
    return cooked == 832 || cooked == 836 || cooked == 840 || cooked == 844 || cooked == 848;
}

// Raw codes of 900 and above with both low bits clear describe IN parameters, not columns.
bool isInParameter(uint16_t raw) { return raw >= 900 && (raw & 3) == 0; }

// Storage size by number of digits: precision 9 takes 4 bytes, 10 takes 8 and 19 takes 16.
// Precision 0 falls in the one-byte step.
uint64_t decimalByteCount(uint8_t precision) {
    if (precision <= 2) return 1;
    if (precision <= 4) return 2;
    if (precision <= 9) return 4;
    if (precision <= 18) return 8;
    return 16;
}

// Reads fields of one parcel and turns a short read into the parse's malformed-response error.
class FieldReader {
public:
    // Keeps views of the body and the parcel name and a reference to the options, so all three
    // must outlive the reader.
    FieldReader(std::span<const uint8_t> body, std::string_view parcelName, const MetadataParseOptions& opts)
        : m_r(body), m_parcelName(parcelName), m_opts(opts) {}

    ByteReader& reader() { return m_r; }

    // In these readers `what` names the field in the error text, and the last argument is the
    // number of bytes the error says were needed.
    Result<uint8_t> u8(std::string_view what) { return check(m_r.u8(), what, 1); }
    Result<uint16_t> u16(std::string_view what) { return check(m_r.u16(), what, 2); }
    Result<uint32_t> u32(std::string_view what) { return check(m_r.u32(), what, 4); }
    Result<uint64_t> u64(std::string_view what) { return check(m_r.u64(), what, 8); }
    Result<std::span<const uint8_t>> bytes(size_t n, std::string_view what) { return check(m_r.bytes(n), what, n); }
    // A two-byte length followed by that many bytes; length 0 gives an empty string. The result is
    // a copy and does not depend on the parcel's buffer.
    Result<std::string> text(std::string_view what) {
        auto n = u16(what);
        if (!n) return fail(n.error());
        auto t = bytes(*n, what);
        if (!t) return fail(t.error());
        return std::string(asText(*t));
    }
    // The same text read straight into `dest`.
    Status textInto(std::string& dest, std::string_view what) {
        auto n = u16(what);
        if (!n) return fail(n.error());
        auto t = bytes(*n, what);
        if (!t) return fail(t.error());
        // Reached only after both reads succeeded, so a short read leaves `dest` as it was.
        dest.assign(asText(*t));
        return {};
    }
    Result<bool> flagY(std::string_view what) {
        auto b = u8(what);
        if (!b) return fail(b.error());
        // Only the byte 'Y' counts as true. Any other value reads as false and is not reported as
        // malformed.
        return *b == 'Y';
    }

    Error malformed(std::string_view what, size_t needed) const {
        return makeDriverError(m_opts.origin, std::nullopt,
                               formatText("Malformed %v parcel: %v needs %v bytes at offset %v but only %v remain",
                                        m_parcelName, what, needed, m_r.position(), m_r.remaining()));
    }

private:
    template <typename T>
    Result<T> check(std::optional<T> v, std::string_view what, size_t needed) {
        if (!v) return fail(malformed(what, needed));
        return *v;
    }

    ByteReader m_r;
    std::string_view m_parcelName;
    const MetadataParseOptions& m_opts;
};

// Declares `var` from a Result, or returns the error from the enclosing function or lambda. It
// expands to several statements, so it cannot be the unbraced body of an if, and a name can be
// used once per scope.
#define VM_READ(var, expr)                 \
    auto var##_r = (expr);                 \
    if (!var##_r) return fail(var##_r.error()); \
    auto var = *var##_r

// Precision, scale and byte count from the type-dependent length field.
void applyLengthField(columnMetadata& e, std::span<const uint8_t> field) {
    // The cooked type must already be set, because it decides how the field is split. The 8-byte
    // form holds its two small numbers at offsets 3 and 7, the 2-byte form at 0 and 1. A decimal
    // with the field {18, 2} gets precision 18, scale 2 and a byte count of 8.
    const bool wide = field.size() == 8;
    if (e.M_uCookedDataType == kCookedDecimal) {
        e.M_uPrecision = wide ? field[3] : field[0];
        e.M_uScale = wide ? field[7] : field[1];
        e.M_uByteCount = decimalByteCount(e.M_uPrecision);
    } else if (isPeriodType(e.M_uCookedDataType)) {
        e.M_uByteCount = wide ? field[3] : field[0];
        e.M_uScale = wide ? field[7] : field[1];
    } else {
        // For other types the whole field is one big-endian number: {0x01, 0x2C} gives 300.
        uint64_t v = 0;
        for (uint8_t b : field) v = (v << 8) | b;
        e.M_uByteCount = v;
    }
}

void applyTypeInfo(columnMetadata& e, uint16_t code, bool withPrecScale) {
    DataTypeInfo info = dataTypeInfo(code);
    e.M_sTypeName = std::string(info.typeName);
    e.m_bHasVarLength = info.variableLength;
    // Without `withPrecScale` the flag keeps the value it had. Only the StatementInfo parser asks
    // for it to be set.
    if (withPrecScale) e.m_bHasPrecScale = info.hasPrecisionScale;
}

ScanType columnScanType(const columnMetadata& e, const MetadataParseOptions& opts) {
    // When the option for driver values is on, it overrides the type of every column.
    return opts.m_bVellamarValues ? ScanType::VellamarValue : scanTypeOfCookedType(e.M_uCookedDataType);
}

// Room for the columns a parcel announces, as far as its remaining bytes can hold them (an item
// takes at least `minItemBytes`): the lists then grow once per parcel, not column by column.
void reserveColumns(ResultMetadata& md, uint64_t announced, size_t remaining, size_t minItemBytes) {
    // The announced count comes from the message and is not relied on for memory: a million
    // columns announced with 50 bytes left and 10 bytes per item reserve room for 5. This is only
    // a reservation; a count that is too large still fails later at a short read. `minItemBytes`
    // must not be 0.
    const size_t more = static_cast<size_t>(std::min<uint64_t>(announced, remaining / minItemBytes));
    md.m_aColumnMetadata.reserve(md.m_aColumnMetadata.size() + more);
    md.m_asColumnNames.reserve(md.m_asColumnNames.size() + more);
    md.m_atColumnScanTypes.reserve(md.m_atColumnScanTypes.size() + more);
}

void appendColumn(ResultMetadata& md, columnMetadata&& e, std::string name, const MetadataParseOptions& opts) {
    // The scan type is worked out before `e` is moved from on the last line. The three pushes keep
    // the lists at equal length.
    md.m_atColumnScanTypes.push_back(columnScanType(e, opts));
    md.m_asColumnNames.push_back(std::move(name));
    md.m_aColumnMetadata.push_back(std::move(e));
}

Result<std::span<const uint8_t>> bodyOf(std::span<const uint8_t> parcel, std::string_view parcelName,
                                        const MetadataParseOptions& opts) {
    auto body = parcelBody(parcel);
    if (!body)
        return fail(makeDriverError(opts.origin, body.error(), formatText("Malformed %v parcel", parcelName)));
    return *body;
}

// The extra fields of a full-content item that only the DEBUG line shows.
struct StatementInfoExtras {
    // These keep their zero or empty values for a limited-content item, or for a full-content item
    // that ends before its optional tail.
    uint16_t structDepth = 0;
    uint8_t temporalIndicator = 0;
    std::string attributeName;
    uint16_t arrayDimensions = 0;
    std::vector<uint32_t> auMaxCardinalities;
    std::vector<uint32_t> auLowerBounds;

    std::string displayTextWithNames() const {
        return formatText("{uStructDepth:%v uTemporalIndicator:%v sAttributeName:%v uArrayDimensions:%v "
                        "auMaxCardinalities:%v auLowerBounds:%v}",
                        structDepth, temporalIndicator, attributeName, arrayDimensions, auMaxCardinalities,
                        auLowerBounds);
    }
};

// The raw type and the type-dependent length field that open every DataInfo and PrepInfo item.
Status readTypeAndLength(FieldReader& f, columnMetadata& e, size_t lengthWidth) {
    VM_READ(raw, f.u16("raw data type"));
    e.M_uRawDataType = raw;
    // Set before the length field is applied, since applyLengthField chooses its layout by the
    // cooked type.
    e.M_uCookedDataType = cookedDataType(raw);
    VM_READ(field, f.bytes(lengthWidth, "length field"));
    applyLengthField(e, field);
    return {};
}

// The size fields, laid out alike in full-content and limited-content items.
Status readSizeFields(FieldReader& f, columnMetadata& e) {
    VM_READ(byteCount, f.u64("ByteCount"));
    e.M_uByteCount = byteCount;
    VM_READ(precision, f.u16("Precision"));
    // Only the low byte is kept, so 300 would become 44. The value 128, which
    // parseStatementInfoParcel tests for, passes unchanged. Scale is narrowed in the same way.
    e.M_uPrecision = static_cast<uint8_t>(precision);
    VM_READ(intervalDigits, f.u16("IntervalDigits"));
    e.M_uIntervalDigits = intervalDigits;
    VM_READ(scale, f.u16("Scale"));
    e.M_uScale = static_cast<uint8_t>(scale);
    return {};
}

// The reads follow the item's layout, and each one moves the reader on. Leaving one out or
// swapping two would shift every later field.
Status readFullContent(FieldReader& f, columnMetadata& e, StatementInfoExtras& x) {
    VM_READ(db, f.text("DatabaseName"));
    e.M_sDatabaseName = std::move(db);
    VM_READ(obj, f.text("ObjectName"));
    e.M_sObjectName = std::move(obj);
    VM_READ(name, f.text("Name"));
    e.M_sName = std::move(name);
    VM_READ(pos, f.u16("Position"));
    e.M_uPosition = pos;
    VM_READ(as, f.text("AsClauseName"));
    e.M_sAsClauseName = std::move(as);
    VM_READ(title, f.text("Title"));
    e.M_sTitle = std::move(title);
    VM_READ(format, f.text("Format"));
    e.M_sFormat = std::move(format);
    VM_READ(def, f.text("DefaultValue"));
    e.M_sDefaultValue = std::move(def);
    // The list is in wire order, one byte per flag, and differs from the order in the display
    // texts. Reordering it would assign flags to the wrong members. The second group of six below
    // works the same way.
    for (bool* flag : {&e.M_bIdentityColumn, &e.M_bDefinitelyWritable, &e.M_bNullable, &e.M_bMayBeNull,
                       &e.M_bSearchable, &e.M_bWritable}) {
        VM_READ(y, f.flagY("flags"));
        *flag = y;
    }
    // Only the raw code is stored here; the caller derives the cooked type from it after the item
    // has been read.
    VM_READ(raw, f.u16("RawDataType"));
    e.M_uRawDataType = raw;
    VM_READ(udtKind, f.u16("UDTKind"));
    e.M_uUDTKind = udtKind;
    VM_READ(udtName, f.text("UDTName"));
    e.M_sUDTName = std::move(udtName);
    VM_READ(misc, f.text("DataTypeMiscInfo"));
    e.M_sDataTypeMiscInfo = std::move(misc);
    if (auto s = readSizeFields(f, e); !s) return s;
    VM_READ(charset, f.u8("ServerCharsetCode"));
    e.M_uServerCharsetCode = charset;
    VM_READ(maxChars, f.u64("MaxCharacterCount"));
    e.M_uMaxCharacterCount = maxChars;
    for (bool* flag : {&e.M_bCaseSensitive, &e.M_bSigned, &e.M_bKeyColumn, &e.M_bUnique, &e.M_bExpression,
                       &e.M_bSortable}) {
        VM_READ(y, f.flagY("flags"));
        *flag = y;
    }
    VM_READ(direction, f.u8("SPParameterDirection"));
    e.M_uSPParameterDirection = direction;

    ByteReader& r = f.reader();
    // The tail is optional. Its fixed parts take 2 + 1 + 2 + 2 = 7 bytes: struct depth, temporal
    // indicator, the length of the attribute name and the server type. This check is also what
    // allows the next two reads to be dereferenced without a test. A shorter remainder is ignored,
    // and the server type keeps its initial value.
    if (r.remaining() >= 7) {
        x.structDepth = *r.u16();
        x.temporalIndicator = *r.u8();
        VM_READ(attr, f.text("AttributeName"));
        x.attributeName = std::move(attr);
        VM_READ(serverType, f.u16("ServerDataType"));
        e.M_uServerDataType = serverType;
        // The array part is optional in its turn: fewer than two bytes left simply end the item.
        if (r.remaining() >= 2) {
            x.arrayDimensions = *r.u16();
            // The bounds are read one by one: a large count cannot make a large allocation.
            for (uint16_t i = 0; i < x.arrayDimensions; ++i) {
                VM_READ(card, f.u32("MaxCardinality"));
                x.auMaxCardinalities.push_back(card);
            }
            // All the cardinalities come before the first lower bound. Two dimensions are laid out
            // as cardinality, cardinality, bound, bound, so the two loops cannot be merged.
            for (uint16_t i = 0; i < x.arrayDimensions; ++i) {
                VM_READ(lower, f.u32("LowerBound"));
                x.auLowerBounds.push_back(lower);
            }
        }
    }
    return {};
}

// Such an item carries no names, flags or server type. Those members keep their initial values.
Status readLimitedContent(FieldReader& f, columnMetadata& e) {
    VM_READ(raw, f.u16("RawDataType"));
    e.M_uRawDataType = raw;
    if (auto s = readSizeFields(f, e); !s) return s;
    return {};
}

void appendJSONBool(std::string& out, bool b) { out += b ? "true" : "false"; }

}  // namespace

// Maps the variants of a type to one code that is a multiple of 4. Raw 985 becomes 485 and then
// 484; raw 497 becomes 496. Codes from 500 to 899 are not shifted, so 604 stays 604.
uint16_t cookedDataType(uint16_t rawDataType) {
    uint16_t c = rawDataType >= 900 ? static_cast<uint16_t>(rawDataType - 500) : rawDataType;
    return static_cast<uint16_t>(c & ~3u);
}

// Expects a cooked code: a raw 497 would miss its case and be taken for text. Types without a
// case, among them decimal 484 and number 604, are scanned as strings.
ScanType scanTypeOfCookedType(uint16_t cookedDataTypeValue) {
    switch (cookedDataTypeValue) {
        case 400: case 408: case 424: case 688: case 692: case 696: case 860: case 884: return ScanType::ByteSlice;
        case 480: return ScanType::Float64;
        case 496: return ScanType::Int32;
        case 500: return ScanType::Int16;
        case 600: return ScanType::Int64;
        case 756: return ScanType::Int8;
        default: return ScanType::String;
    }
}

// Values only, in the same order as displayTextWithNames. Placeholders and arguments are matched
// by position, so a new member needs both, at the same place in each function.
std::string columnMetadata::displayText() const {
    return formatText("{%v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v "
                    "%v %v %v %v}",
                    m_bHasPrecScale, m_bHasVarLength, M_uRawDataType, M_uCookedDataType, M_bNullable, M_sTypeName,
                    M_sName, M_sTitle, M_sFormat, M_uByteCount, M_uPrecision, M_uScale, M_uServerCharsetCode,
                    M_bCaseSensitive, M_sDatabaseName, M_sObjectName, M_uPosition, M_sAsClauseName, M_sDefaultValue,
                    M_bIdentityColumn, M_bDefinitelyWritable, M_bMayBeNull, M_bSearchable, M_bWritable, M_uUDTKind,
                    M_sUDTName, M_sDataTypeMiscInfo, M_uIntervalDigits, M_uMaxCharacterCount, M_bSigned, M_bKeyColumn,
                    M_bUnique, M_bExpression, M_bSortable, M_uSPParameterDirection, M_uServerDataType);
}

std::string columnMetadata::displayTextWithNames() const {
    return formatText(
        "{m_bHasPrecScale:%v m_bHasVarLength:%v M_uRawDataType:%v M_uCookedDataType:%v M_bNullable:%v M_sTypeName:%v "
        "M_sName:%v M_sTitle:%v M_sFormat:%v M_uByteCount:%v M_uPrecision:%v M_uScale:%v M_uServerCharsetCode:%v "
        "M_bCaseSensitive:%v M_sDatabaseName:%v M_sObjectName:%v M_uPosition:%v M_sAsClauseName:%v "
        "M_sDefaultValue:%v M_bIdentityColumn:%v M_bDefinitelyWritable:%v M_bMayBeNull:%v M_bSearchable:%v "
        "M_bWritable:%v M_uUDTKind:%v M_sUDTName:%v M_sDataTypeMiscInfo:%v M_uIntervalDigits:%v "
        "M_uMaxCharacterCount:%v M_bSigned:%v M_bKeyColumn:%v M_bUnique:%v M_bExpression:%v M_bSortable:%v "
        "M_uSPParameterDirection:%v M_uServerDataType:%v}",
        m_bHasPrecScale, m_bHasVarLength, M_uRawDataType, M_uCookedDataType, M_bNullable, M_sTypeName, M_sName,
        M_sTitle, M_sFormat, M_uByteCount, M_uPrecision, M_uScale, M_uServerCharsetCode, M_bCaseSensitive,
        M_sDatabaseName, M_sObjectName, M_uPosition, M_sAsClauseName, M_sDefaultValue, M_bIdentityColumn,
        M_bDefinitelyWritable, M_bMayBeNull, M_bSearchable, M_bWritable, M_uUDTKind, M_sUDTName, M_sDataTypeMiscInfo,
        M_uIntervalDigits, M_uMaxCharacterCount, M_bSigned, M_bKeyColumn, M_bUnique, M_bExpression, M_bSortable,
        M_uSPParameterDirection, M_uServerDataType);
}

Status parseDataInfoParcel(uint16_t flavorValue, std::span<const uint8_t> parcel, ResultMetadata& md,
                           const MetadataParseOptions& opts) {
    // The top bit is cleared so that a flavor compares equal whether or not the bit is set.
    const uint16_t cooked = flavorValue & 0x7FFF;
    const bool wide = cooked == PCLDATAINFOX;
    const std::string_view name = flavorName(cooked);
    auto body = bodyOf(parcel, name, opts);
    if (!body) return fail(body.error());
    FieldReader f(*body, name, opts);

    uint64_t count = 0;
    if (wide) {
        VM_READ(n, f.u32("column count"));
        count = n;
    } else {
        VM_READ(n, f.u16("column count"));
        count = n;
    }
    const size_t lengthWidth = wide ? 8 : 2;
    // The smallest item is the two-byte type code plus the length field: 4 bytes, or 10 in the
    // wide form.
    reserveColumns(md, count, f.reader().remaining(), 2 + lengthWidth);
    for (uint64_t i = 0; i < count; ++i) {
        columnMetadata e;
        if (auto s = readTypeAndLength(f, e, lengthWidth); !s) return s;
        applyTypeInfo(e, e.M_uCookedDataType, false);
        if (opts.log.debug())
            debugLog(formatText("parseDataInfoParcel: %v nColumn=%v %v", name, i + 1, e.displayTextWithNames()));
        // This parcel carries no column names. An empty one is still added so that the list of
        // names stays in step.
        appendColumn(md, std::move(e), std::string(), opts);
    }
    return {};
}

Status parsePrepInfoParcel(uint16_t flavorValue, std::span<const uint8_t> parcel, ResultMetadata& md,
                           const MetadataParseOptions& opts) {
    const uint16_t cooked = flavorValue & 0x7FFF;
    const bool wide = cooked == PCLPREPINFOX;
    const std::string_view name = flavorName(cooked);
    auto body = bodyOf(parcel, name, opts);
    if (!body) return fail(body.error());
    FieldReader f(*body, name, opts);

    // The eight bytes are not used, but they must be present and be stepped over to reach the
    // counts.
    VM_READ(unused, f.bytes(8, "header"));
    (void)unused;
    VM_READ(summaryCount, f.u16("summary count"));
    VM_READ(count, f.u16("column count"));
    // Refused before any column is read, so this failure leaves the metadata as it was.
    if (summaryCount != 0)
        return fail(makeDriverError(opts.origin, std::nullopt, std::string(kSummaryItemsNotSupported)));
    const size_t lengthWidth = wide ? 8 : 2;
    // The 3 * 2 bytes are the length prefixes of three empty texts. The two extra bytes of a wide
    // item are not counted, which at most reserves a little too much.
    reserveColumns(md, count, f.reader().remaining(), 2 + lengthWidth + 3 * 2);
    // Each column is read where it is kept; one that fails to read, or describes an IN parameter,
    // is taken off again.
    auto readColumn = [&](columnMetadata& e, uint16_t i) -> Status {
        if (auto s = readTypeAndLength(f, e, lengthWidth); !s) return s;
        // Only the wide form has these two bytes. In the narrow form the character set and case
        // sensitivity keep their initial values.
        if (wide) {
            VM_READ(charset, f.u8("server character set"));
            e.M_uServerCharsetCode = charset;
            VM_READ(flags, f.u8("flags"));
            e.M_bCaseSensitive = (flags & 0x80) != 0;
        }
        // The order here is name, format, title, unlike full-content items, where the title
        // precedes the format.
        if (auto s = f.textInto(e.M_sName, "name"); !s) return s;
        if (auto s = f.textInto(e.M_sFormat, "format"); !s) return s;
        if (auto s = f.textInto(e.M_sTitle, "title"); !s) return s;
        if (opts.log.debug())
            debugLog(formatText("parsePrepInfoParcel: %v nColumn=%v %v", name, i + 1, e.displayTextWithNames()));
        return {};
    };
    for (uint16_t i = 0; i < count; ++i) {
        // The reference stays valid through this pass because nothing else is added to the list
        // before the pass ends. It must not be used after the pop_back below.
        columnMetadata& e = md.m_aColumnMetadata.emplace_back();
        Status read = readColumn(e, i);
        // The column is removed in both cases, because its name and scan type have not been added
        // yet and the lists would otherwise differ in length. The read is tested first, as the raw
        // type means nothing after a failure.
        if (!read || isInParameter(e.M_uRawDataType)) {
            md.m_aColumnMetadata.pop_back();
            if (!read) return read;
            continue;
        }
        applyTypeInfo(e, e.M_uCookedDataType, false);
        md.m_atColumnScanTypes.push_back(columnScanType(e, opts));
        // Copied, not moved: the description in the list keeps its own name.
        md.m_asColumnNames.push_back(e.M_sName);
    }
    return {};
}

Status parseStatementInfoParcel(std::span<const uint8_t> parcel, ResultMetadata& md, const MetadataParseOptions& opts) {
    const std::string_view name = flavorName(PCLSTATEMENTINFO);
    auto body = bodyOf(parcel, name, opts);
    if (!body) return fail(body.error());
    FieldReader items(*body, name, opts);

    uint16_t lastContentType = 0;
    uint64_t runPosition = 0;
    // Each item is a six-byte header (layout, content, length) and a body of the given length. An
    // empty parcel body is accepted and adds nothing.
    while (!items.reader().atEnd()) {
        VM_READ(layout, items.u16("item layout type"));
        VM_READ(content, items.u16("item content type"));
        VM_READ(length, items.u16("item length"));
        VM_READ(itemBody, items.bytes(length, "item body"));

        // Numbers the items within a run of equal content type, for the log line only: contents 1,
        // 1, 2, 2, 2 give positions 1, 2, 1, 2, 3.
        if (content == lastContentType) {
            ++runPosition;
        } else {
            lastContentType = content;
            runPosition = 1;
        }
        if (content == 3) return fail(makeDriverError(opts.origin, std::nullopt, std::string(kSummaryItemsNotSupported)));

        columnMetadata e;
        StatementInfoExtras extras;
        const bool described = layout == 1 || layout == 2;
        if (described) {
            // A reader of its own confines the fields to this item: a short item is reported as
            // malformed and does not read on into the next one. Bytes left over at the item's end
            // are ignored, since `items` has already passed the whole body. Offsets in its errors
            // count from the start of the item's body.
            FieldReader f(itemBody, name, opts);
            Status st = layout == 1 ? readFullContent(f, e, extras) : readLimitedContent(f, e);
            if (!st) return st;
            e.M_uCookedDataType = cookedDataType(e.M_uRawDataType);
            // For this type 128 is replaced: precision becomes 40 and scale 0. It happens before
            // the log line, so the log shows the adjusted numbers. Other types keep a 128 as it
            // was read.
            if (e.M_uCookedDataType == kCookedNumber) {
                if (e.M_uPrecision == 128) e.M_uPrecision = 40;
                if (e.M_uScale == 128) e.M_uScale = 0;
            }
        }
        if (opts.log.debug()) {
            std::string tail;
            if (described)
                tail = formatText(" nColumn=%v %v %v", runPosition, e.displayTextWithNames(), extras.displayTextWithNames());
            debugLog(formatText("parseStatementInfoParcel: uItemLayoutType=%v-%v uItemContentType=%v-%v%v", layout,
                              lookupName(LAYOUT_TYPE, layout), content, lookupName(CONTENT_TYPE, content), tail));
        }
        // The skips come after the logging, so that items which are not used still appear in the
        // debug log.
        if (!described) continue;
        if (content != 1 && content != 2 && content != 4 && content != 5 && content != 6) continue;

        // The server's own type code is preferred when the item had one. Zero means it was absent,
        // and the cooked type is used. The server code is looked up as it stands, without clearing
        // its low bits.
        applyTypeInfo(e, e.M_uServerDataType != 0 ? e.M_uServerDataType : e.M_uCookedDataType, true);
        // Parameters leave the loop before the IN-parameter test below, so one with raw type 900
        // is kept here, while a column item with that code is dropped. They get no name or scan
        // type entry.
        if (content == 1) {
            md.m_aParamMetadata.push_back(std::move(e));
            continue;
        }
        if (isInParameter(e.M_uRawDataType)) continue;
        std::string columnName;
        // With this option the column's own name is used even when it is empty. Otherwise the
        // first non-empty of AS name, name and title wins: name "id" with AS name "k" gives "k".
        if (opts.m_bColumnName) columnName = e.M_sName;
        else if (!e.M_sAsClauseName.empty()) columnName = e.M_sAsClauseName;
        else if (!e.M_sName.empty()) columnName = e.M_sName;
        else columnName = e.M_sTitle;
        appendColumn(md, std::move(e), std::move(columnName), opts);
    }
    return {};
}

void debugLogParcelHeaders(LogBits log, std::string_view title, std::span<const std::span<const uint8_t>> parcels) {
    if (!log.debug()) return;
    for (size_t i = 0; i < parcels.size(); ++i) {
        ByteReader r(parcels[i]);
        // A parcel shorter than two bytes is logged with flavor 0; logging does not fail on it.
        uint16_t flavor = r.u16().value_or(0);
        uint16_t cooked = flavor & 0x7FFF;
        debugLog(formatText("%v: Parcel %v of %v %v %v", title, i + 1, parcels.size(), lookupName(FLAVOR, cooked), cooked));
    }
}

std::string columnMetadataJSON(std::span<const columnMetadata> list) {
    // An empty list is written as null and not as an empty array.
    if (list.empty()) return "null";
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        const columnMetadata& e = list[i];
        if (i) out += ',';
        // This helper and the two after it end with a comma, which lets the fields be written in a
        // row without tracking the first. Keys are copied unescaped, so they must be plain
        // literals.
        auto num = [&out](std::string_view key, uint64_t v) {
            out += '"';
            out += key;
            out += "\":";
            out += std::to_string(v);
            out += ',';
        };
        auto flag = [&out](std::string_view key, bool v) {
            out += '"';
            out += key;
            out += "\":";
            appendJSONBool(out, v);
            out += ',';
        };
        auto text = [&out](std::string_view key, std::string_view v) {
            out += '"';
            out += key;
            out += "\":";
            appendJSONString(out, v);
            out += ',';
        };
        out += '{';
        // The order matches the display texts, but m_bHasPrecScale and m_bHasVarLength are left
        // out of the JSON.
        num("RawDataType", e.M_uRawDataType);
        num("CookedDataType", e.M_uCookedDataType);
        flag("Nullable", e.M_bNullable);
        text("TypeName", e.M_sTypeName);
        text("Name", e.M_sName);
        text("Title", e.M_sTitle);
        text("Format", e.M_sFormat);
        num("ByteCount", e.M_uByteCount);
        num("Precision", e.M_uPrecision);
        num("Scale", e.M_uScale);
        num("ServerCharsetCode", e.M_uServerCharsetCode);
        flag("CaseSensitive", e.M_bCaseSensitive);
        text("DatabaseName", e.M_sDatabaseName);
        text("ObjectName", e.M_sObjectName);
        num("Position", e.M_uPosition);
        text("AsClauseName", e.M_sAsClauseName);
        text("DefaultValue", e.M_sDefaultValue);
        flag("IdentityColumn", e.M_bIdentityColumn);
        flag("DefinitelyWritable", e.M_bDefinitelyWritable);
        flag("MayBeNull", e.M_bMayBeNull);
        flag("Searchable", e.M_bSearchable);
        flag("Writable", e.M_bWritable);
        num("UDTKind", e.M_uUDTKind);
        text("UDTName", e.M_sUDTName);
        text("DataTypeMiscInfo", e.M_sDataTypeMiscInfo);
        num("IntervalDigits", e.M_uIntervalDigits);
        num("MaxCharacterCount", e.M_uMaxCharacterCount);
        flag("Signed", e.M_bSigned);
        flag("KeyColumn", e.M_bKeyColumn);
        flag("Unique", e.M_bUnique);
        flag("Expression", e.M_bExpression);
        flag("Sortable", e.M_bSortable);
        num("SPParameterDirection", e.M_uSPParameterDirection);
        num("ServerDataType", e.M_uServerDataType);
        // Overwrites the comma after the last field with the closing brace, so at least one field
        // must have been written before it.
        out.back() = '}';
    }
    out += ']';
    return out;
}

std::string safeMarshal(LogBits log, std::span<const columnMetadata> list) {
    // The list is copied into a vector inside the lambda, so that cost arises only if
    // traceEnterLeave calls it.
    auto leave = traceEnterLeave(log.trace(), "safeMarshal", [list] {
        return formatText("%v", std::vector<columnMetadata>(list.begin(), list.end()));
    });
    return columnMetadataJSON(list);
}

}  // namespace vellamar::driver
