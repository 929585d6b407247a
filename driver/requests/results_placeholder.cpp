// Stand-in for the result side (see results_placeholder.hpp): DataInfo metadata, plain row
// decoding, the fake row and the registry, enough for requests to run end to end.
#include <map>
#include <mutex>
#include <shared_mutex>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/requests/request_flavors.hpp"
#include "driver/requests/rows.hpp"
#include "driver/session/connection.hpp"
#include "driver/session/wire.hpp"

namespace vellamar::driver {

namespace {

// Lookups share this lock; insertions and removals take it exclusively.
std::shared_mutex g_mutexRowsHandles;
// The pointers do not own their objects, so a rows object has to be unregistered before it is
// destroyed.
std::map<uint64_t, VellamarRows*> g_mapRowsHandles;

// The order is a contract with deliverFakeRow, which fills its values by position, and with
// columnTypeDatabaseTypeName, which tells the text columns by index.
constexpr std::string_view kFakeNames[] = {"NativeSQL",   "RequestNumber",  "StatementNumber", "ActivityType",    "ActivityCount",
                                           "WarningCode", "WarningMessage", "ColumnMetadata",  "ParameterMetadata"};

sqlaccess::Value toValue(const NativeValue& n) {
    return std::visit(
        [](const auto& x) -> sqlaccess::Value {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) return sqlaccess::Null{};
            else if constexpr (std::is_same_v<T, ByteView>) return x.copy();
            else return x;
        },
        n);
}

sqlaccess::ValueKind kindOfScan(ScanType t) {
    switch (t) {
        case ScanType::ByteSlice: return sqlaccess::ValueKind::Bytes;
        case ScanType::Float64: return sqlaccess::ValueKind::Double;
        case ScanType::Int8: return sqlaccess::ValueKind::Int8;
        case ScanType::Int16: return sqlaccess::ValueKind::Int16;
        case ScanType::Int32: return sqlaccess::ValueKind::Int32;
        case ScanType::Int64: return sqlaccess::ValueKind::Int64;
        case ScanType::String: return sqlaccess::ValueKind::Text;
        case ScanType::VellamarValue: return sqlaccess::ValueKind::Opaque;
    }
    // Reached only by a value outside the enumerators, which is treated as text.
    return sqlaccess::ValueKind::Text;
}

}  // namespace

void registerRowsHandle(uint64_t uRowsHandle, VellamarRows* rows) {
    std::unique_lock lock(g_mutexRowsHandles);
    g_mapRowsHandles.try_emplace(uRowsHandle, rows);
}

void unregisterRowsHandle(uint64_t uRowsHandle, const VellamarRows* rows) {
    std::unique_lock lock(g_mutexRowsHandles);
    if (auto it = g_mapRowsHandles.find(uRowsHandle); it != g_mapRowsHandles.end() && it->second == rows)
        g_mapRowsHandles.erase(it);
}

VellamarRows* VellamarRowsFromHandle(LogBits, uint64_t uRowsHandle) {
    // The lock covers the lookup alone. It does not keep the returned object alive, so the caller
    // must make sure that the object outlives its use.
    std::shared_lock lock(g_mutexRowsHandles);
    auto it = g_mapRowsHandles.find(uRowsHandle);
    return it == g_mapRowsHandles.end() ? nullptr : it->second;
}

// Reads one type word per field, followed by precision and scale or by a byte count, and appends
// the result to the three column vectors. They are not cleared here and must stay the same length,
// since decodeRow and the column getters find a column by its index in them.
MaybeError VellamarRows::parseDataInfoParcel(uint16_t uFlavor, std::span<const uint8_t> parcel) {
    auto body = parcelBody(parcel);
    if (!body) return makeDriverError(&con(), body.error(), "The Vellamar Database sent a malformed DataInfo parcel");
    ByteReader r(*body);
    const bool wide = uFlavor == rqflavor::PCLDATAINFOX;
    // The wide flavor has larger fields. Converting the narrow optional keeps it empty when the
    // read failed, so one check serves both widths.
    auto count = wide ? r.u32() : std::optional<uint32_t>(r.u16());
    if (!count || !*count) return malformed("DataInfo parcel without a field count");
    for (uint32_t i = 0; i < *count; ++i) {
        columnMetadata m;
        auto type = r.u16();
        if (!type) return malformed("DataInfo parcel cut short");
        m.M_uDataType = *type;
        // The low bit is the nullable flag: a type word of 497 gives the cooked type 496 and
        // nullable true.
        m.M_uCookedDataType = *type & 0xFFFE;
        m.M_bNullable = *type & 1;
        if (m.M_uCookedDataType == TYPE_DECIMAL || m.M_uCookedDataType == TYPE_NUMBER) {
            auto p = wide ? r.u32() : std::optional<uint32_t>(r.u8());
            auto s = wide ? r.u32() : std::optional<uint32_t>(r.u8());
            if (!p || !s) return malformed("DataInfo parcel cut short");
            m.M_uPrecision = static_cast<uint8_t>(*p);
            m.M_uScale = static_cast<uint8_t>(*s);
            // The smallest integer width that holds the digits: precision 4 needs 2 bytes (9999
            // fits in 16 bits), 5 needs 4, 18 needs 8 and 19 needs 16. decodeRow relies on this
            // count to find where a fixed-width value ends.
            m.M_uByteCount = *p <= 2 ? 1 : *p <= 4 ? 2 : *p <= 9 ? 4 : *p <= 18 ? 8 : 16;
        } else {
            auto n = wide ? r.u64() : std::optional<uint64_t>(r.u16());
            if (!n) return malformed("DataInfo parcel cut short");
            m.M_uByteCount = *n;
        }
        m.M_sTypeName = std::string(dataTypeInfo(m.M_uCookedDataType).typeName);
        // No column name is read from this parcel, so names are made from the position, counting
        // from 1.
        m.M_sName = goFormat("Column%v", i + 1);
        m.M_scanType = NativeTypeFromDatabaseTypeName(m.M_sTypeName);
        m_asColumnNames.push_back(m.M_sName);
        m_atColumnScanTypes.push_back(m.M_scanType);
        m_aColumnMetadata.push_back(std::move(m));
    }
    return std::nullopt;
}

// Like parseStatementInfoParcel, returns an error without reading the parcel; of the three parsers
// here, parseDataInfoParcel alone yields column metadata.
MaybeError VellamarRows::parsePrepInfoParcel(uint16_t, std::span<const uint8_t>) {
    return makeDriverError(&con(), std::nullopt, "PrepInfo metadata is not available in this build");
}

MaybeError VellamarRows::parseStatementInfoParcel(std::span<const uint8_t>) {
    return makeDriverError(&con(), std::nullopt, "StatementInfo metadata is not available in this build");
}

void VellamarRows::debugLogParcelHeaders(std::string_view title, const std::vector<std::span<const uint8_t>>& parcels) const {
    if (!hasDebug()) return;
    for (size_t i = 0; i < parcels.size(); ++i) {
        auto h = readParcelHeader(parcels[i]);
        // A header that cannot be read is logged as flavor 0 rather than stopping the listing.
        uint16_t f = h ? h->cookedFlavor : 0;
        debugLog(goFormat("%v: Parcel %v of %v %v %v", title, i + 1, parcels.size(), flavorName(f), f));
    }
}

// Reads the null indicator bits, then walks the columns in order. Values have no offsets of their
// own, so each column's length must be consumed exactly for the next one to be found.
MaybeError VellamarRows::decodeRow(std::span<const uint8_t> row, std::span<sqlaccess::Value> dest) {
    const size_t n = m_aColumnMetadata.size();
    // One bit per column, rounded up to whole bytes: 8 columns take 1 byte, 9 take 2. The case n =
    // 0 is separate because n - 1 would wrap around.
    const size_t indicators = n == 0 ? 1 : (n - 1) / 8 + 1;
    ByteReader r(row);
    auto bits = r.bytes(indicators);
    if (!bits) return malformed("row shorter than its null indicators");
    for (size_t i = 0; i < n; ++i) {
        const auto& m = m_aColumnMetadata[i];
        // Bits run from the high end of each byte: column index 9 is tested in byte 1 with mask
        // 0x40.
        const bool isNull = (*bits)[i / 8] & (0x80 >> (i % 8));
        const int prefix = dataTypeInfo(m.M_uCookedDataType).prefixByteCount;
        uint64_t len = m.M_uByteCount;
        // A missing length prefix turns into a length the rest of the row cannot supply, so the
        // read of the value below reports the error.
        if (prefix == 1) len = r.u8().value_or(0xFFFF);
        if (prefix == 2) len = r.u16().value_or(0xFFFF);
        // A null value with an 8-byte prefix has no prefix in the row at all, whereas the shorter
        // prefixes and fixed-width values are present even for a null.
        if (prefix == 8) len = isNull ? 0 : r.u64().value_or(~uint64_t{0});
        auto bytes = r.bytes(len);
        if (!bytes) return malformed(goFormat("column %v runs past the row", i + 1));
        // Checked after the read, so columns beyond the destination are still tested against the
        // row's end.
        if (i >= dest.size()) continue;
        if (isNull) {
            dest[i] = sqlaccess::Null{};
            continue;
        }
        // The scale is passed on for decimals alone; other types get 0.
        VellamarValue v = newVellamarValue(m.M_uCookedDataType, m.M_uCookedDataType == TYPE_DECIMAL ? m.M_uScale : 0,
                                           ByteView(Bytes(bytes->begin(), bytes->end())));
        auto native = v.AsNativeType();
        if (!native) return native.error();
        dest[i] = toValue(*native);
    }
    return std::nullopt;
}

MaybeError VellamarRows::deliverFakeRow(std::span<sqlaccess::Value> dest) {
    std::vector<sqlaccess::Value> row{m_sNativeSQL,
                                      static_cast<int32_t>(m_uRequestNumber),
                                      static_cast<int32_t>(m_uStatementNumber),
                                      static_cast<int16_t>(m_uActivityType),
                                      static_cast<int64_t>(m_uActivityCount),
                                      static_cast<int32_t>(m_uWarningCode),
                                      m_sWarningMsg,
                                      std::string("null"),
                                      std::string("null")};
    // Copies as many values as both sides have, so a short destination gets the leading columns
    // and a longer one keeps its extra cells unchanged.
    for (size_t i = 0; i < dest.size() && i < row.size(); ++i) dest[i] = row[i];
    return std::nullopt;
}

std::vector<std::string> VellamarRows::columns() {
    // While the fake row is in play, or when nothing is executed, the fake columns describe the
    // result. The getters below make the same test and must agree with this one.
    if (m_bNoExecute || m_nFakeState != 0) return std::vector<std::string>(std::begin(kFakeNames), std::end(kFakeNames));
    return m_asColumnNames;
}

std::string VellamarRows::columnTypeDatabaseTypeName(size_t index) {
    if (m_bNoExecute || m_nFakeState != 0) return index == 0 || index >= 6 ? "VARCHAR" : "INTEGER";
    return index < m_aColumnMetadata.size() ? m_aColumnMetadata[index].M_sTypeName : "";
}

sqlaccess::DriverRows::Length VellamarRows::columnTypeLength(size_t index) {
    if (m_bNoExecute || m_nFakeState != 0) return {};
    if (index >= m_aColumnMetadata.size()) return {};
    const auto& m = m_aColumnMetadata[index];
    return {static_cast<int64_t>(m.M_uByteCount), dataTypeInfo(m.M_uCookedDataType).variableLength};
}

sqlaccess::DriverRows::Nullable VellamarRows::columnTypeNullable(size_t index) {
    // Fake columns and an index past the end count as nullable.
    if (m_bNoExecute || m_nFakeState != 0 || index >= m_aColumnMetadata.size()) return {true, true};
    return {m_aColumnMetadata[index].M_bNullable, true};
}

sqlaccess::DriverRows::PrecisionScale VellamarRows::columnTypePrecisionScale(size_t index) {
    if (m_bNoExecute || m_nFakeState != 0 || index >= m_aColumnMetadata.size()) return {};
    const auto& m = m_aColumnMetadata[index];
    // Precision and scale are reported for decimals alone, although parseDataInfoParcel also
    // stores them for TYPE_NUMBER.
    if (m.M_uCookedDataType != TYPE_DECIMAL) return {};
    return {m.M_uPrecision, m.M_uScale, true};
}

sqlaccess::ValueKind VellamarRows::columnTypeScanType(size_t index) {
    if (m_bNoExecute || m_nFakeState != 0) return sqlaccess::ValueKind::Text;
    return index < m_atColumnScanTypes.size() ? kindOfScan(m_atColumnScanTypes[index]) : sqlaccess::ValueKind::Text;
}

}  // namespace vellamar::driver
