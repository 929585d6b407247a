/*
 * Answers the SQL-access layer's questions about the columns of the current result set and fills
 * the fake row. Each ColumnShape method first checks whether the fake result set applies and then
 * reads the constant tables, otherwise the current statement's metadata. Missing metadata or an
 * index past the end gives an empty or default answer, not an error.
 */
#include "driver/requests/column_descriptions.hpp"

namespace vellamar::driver {

sqlaccess::ValueKind valueKindOf(ScanType t) {
    using sqlaccess::ValueKind;
    switch (t) {
        case ScanType::ByteSlice: return ValueKind::Bytes;
        case ScanType::Float64: return ValueKind::Double;
        case ScanType::Int8: return ValueKind::Int8;
        case ScanType::Int16: return ValueKind::Int16;
        case ScanType::Int32: return ValueKind::Int32;
        case ScanType::Int64: return ValueKind::Int64;
        case ScanType::String: return ValueKind::Text;
        case ScanType::VellamarValue: return ValueKind::Opaque;
    }
    // Reached only by a value that is none of the enumerators; it is treated as text.
    return ValueKind::Text;
}

namespace {

// The SQL-access layer passes only positions of the list it was given; an out-of-range index is
// answered with an empty description rather than read past a list.
const columnMetadata* columnAt(const ResultMetadata* md, size_t index) {
    if (!md || index >= md->m_aColumnMetadata.size()) return nullptr;
    return &md->m_aColumnMetadata[index];
}

}  // namespace

std::vector<std::string> ColumnShape::columns() const {
    // This test must come first: a request that was not executed shows the NativeSQL column alone,
    // even if a fake state is set as well.
    if (m_bNoExecute) return {std::string(s_asFakeColumnNames[0])};
    if (m_nFakeState != 0) return {s_asFakeColumnNames.begin(), s_asFakeColumnNames.end()};
    return metadata ? metadata->m_asColumnNames : std::vector<std::string>{};
}

// Must take the same branches in the same order as columns(), or the count and the list of names
// would disagree.
size_t ColumnShape::columnCount() const {
    if (m_bNoExecute) return 1;
    if (m_nFakeState != 0) return s_asFakeColumnNames.size();
    return metadata ? metadata->m_asColumnNames.size() : 0;
}

std::string ColumnShape::columnTypeDatabaseTypeName(size_t index) const {
    if (fakeCurrent()) return index < s_asFakeColumnTypeNames.size() ? std::string(s_asFakeColumnTypeNames[index]) : "";
    const columnMetadata* c = columnAt(metadata, index);
    return c ? c->M_sTypeName : "";
}

sqlaccess::DriverRows::Length ColumnShape::columnTypeLength(size_t index) const {
    if (fakeCurrent()) {
        if (index >= s_anFakeColumnLengths.size()) return {};
        return {s_anFakeColumnLengths[index], s_anFakeColumnHasVarLen[index]};
    }
    const columnMetadata* c = columnAt(metadata, index);
    if (!c) return {};
    return {static_cast<int64_t>(c->M_uByteCount), c->m_bHasVarLength};
}

sqlaccess::DriverRows::Nullable ColumnShape::columnTypeNullable(size_t index) const {
    if (fakeCurrent()) return {false, true};
    const columnMetadata* c = columnAt(metadata, index);
    return {c ? c->M_bNullable : false, true};
}

sqlaccess::DriverRows::PrecisionScale ColumnShape::columnTypePrecisionScale(size_t index) const {
    if (fakeCurrent()) return {0, 0, false};
    const columnMetadata* c = columnAt(metadata, index);
    if (!c) return {};
    return {c->M_uPrecision, c->M_uScale, c->m_bHasPrecScale};
}

sqlaccess::ValueKind ColumnShape::columnTypeScanType(size_t index) const {
    if (fakeCurrent())
        return valueKindOf(index < s_atFakeColumnScanTypes.size() ? s_atFakeColumnScanTypes[index] : ScanType::String);
    // Scan types are kept in a list of their own, so the bound is checked against that list and
    // not through columnAt.
    if (!metadata || index >= metadata->m_atColumnScanTypes.size()) return sqlaccess::ValueKind::Text;
    return valueKindOf(metadata->m_atColumnScanTypes[index]);
}

// Slot 0 takes the native SQL and the remaining values follow from slot 1. Casting to the signed
// column type can change the number shown: an activity type of 40000 appears as -25536.
void fillFakeRow(const FakeRowFields& f, std::span<sqlaccess::Value> dest) {
    if (dest.empty()) return;
    dest[0] = std::string(f.m_sNativeSQL);
    if (f.m_bNoExecute) return;
    // Stands in when the statement has no metadata, so that both description columns hold the JSON
    // text "null".
    static const ResultMetadata kEmpty;
    const ResultMetadata& md = f.metadata ? *f.metadata : kEmpty;
    // Unsigned numbers keep their bits in the column's signed type.
    sqlaccess::Value values[] = {
        static_cast<int32_t>(f.m_uRequestNumber),
        static_cast<int32_t>(f.m_uStatementNumber),
        static_cast<int16_t>(f.m_uActivityType),
        static_cast<int64_t>(f.m_uActivityCount),
        static_cast<int32_t>(f.m_uWarningCode),
        std::string(f.m_sWarningMsg),
        safeMarshal(f.log, md.m_aColumnMetadata),
        safeMarshal(f.log, md.m_aParamMetadata),
    };
    // values[i] belongs in dest[i + 1] because slot 0 is already filled. With a `dest` of three
    // slots, only the request and statement numbers are written.
    for (size_t i = 0; i < std::size(values) && i + 1 < dest.size(); ++i) dest[i + 1] = std::move(values[i]);
}

}  // namespace vellamar::driver
