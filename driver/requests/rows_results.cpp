// The rows object's use of the result side: metadata readers, row decoding, column descriptions
// and the fake row.
#include "common/format.hpp"
#include "common/kept_room.hpp"
#include "driver/requests/bulk_jobs.hpp"
#include "driver/requests/column_descriptions.hpp"
#include "driver/requests/row_values.hpp"
#include "driver/requests/rows.hpp"
#include "driver/session/connection.hpp"
#include "driver/requests/driver_registration.hpp"

namespace vellamar::driver {

namespace {

MetadataParseOptions parseOptions(const VellamarRows& rows) {
    return {rows.m_bVellamarValues, rows.m_bColumnName, LogBits{rows.con().m_params.M_uLog}, &rows.con()};
}

// The three column lists of a rows object as one kept buffer; its capacity is in bytes.
struct ColumnListsRoom {
    std::vector<columnMetadata> columns;
    std::vector<std::string> names;
    std::vector<ScanType> scanTypes;

    size_t capacity() const noexcept {
        return columns.capacity() * sizeof(columnMetadata) + names.capacity() * sizeof(std::string) +
               scanTypes.capacity() * sizeof(ScanType);
    }
    void clear() noexcept {
        columns.clear();
        names.clear();
        scanTypes.clear();
    }
};

// A few sets, for requests that run side by side on several connections; lists of an unusually
// wide result go back to the allocator.
using KeptColumnLists = KeptRoom<ColumnListsRoom, 1, size_t{256} << 10, 8>;

KeptColumnLists& keptColumnLists() {
    // Never destroyed: rows objects may end while the process exits.
    static auto* const kept = new KeptColumnLists;
    return *kept;
}

}  // namespace

void VellamarRows::takeKeptColumnRoom() {
    if (m_metadata.m_aColumnMetadata.capacity() != 0 || m_metadata.m_asColumnNames.capacity() != 0 ||
        m_metadata.m_atColumnScanTypes.capacity() != 0)
        return;
    ColumnListsRoom room = keptColumnLists().take();
    m_metadata.m_aColumnMetadata = std::move(room.columns);
    m_metadata.m_asColumnNames = std::move(room.names);
    m_metadata.m_atColumnScanTypes = std::move(room.scanTypes);
}

void VellamarRows::giveColumnRoomBack() noexcept {
    keptColumnLists().give(ColumnListsRoom{std::move(m_metadata.m_aColumnMetadata), std::move(m_metadata.m_asColumnNames),
                                           std::move(m_metadata.m_atColumnScanTypes)});
}

Status VellamarRows::parseDataInfoParcel(uint16_t flavorValue, std::span<const uint8_t> parcel) {
    takeKeptColumnRoom();
    if (auto st = driver::parseDataInfoParcel(flavorValue, parcel, m_metadata, parseOptions(*this)); !st) return fail(st.error());
    return {};
}

Status VellamarRows::parsePrepInfoParcel(uint16_t flavorValue, std::span<const uint8_t> parcel) {
    takeKeptColumnRoom();
    if (auto st = driver::parsePrepInfoParcel(flavorValue, parcel, m_metadata, parseOptions(*this)); !st) return fail(st.error());
    return {};
}

Status VellamarRows::parseStatementInfoParcel(std::span<const uint8_t> parcel) {
    takeKeptColumnRoom();
    if (auto st = driver::parseStatementInfoParcel(parcel, m_metadata, parseOptions(*this)); !st) return fail(st.error());
    return {};
}

void VellamarRows::debugLogParcelHeaders(std::string_view title, std::span<const std::span<const uint8_t>> parcels) const {
    driver::debugLogParcelHeaders(LogBits{con().m_params.M_uLog}, title, parcels);
}

Status VellamarRows::decodeRow(const SharedBytes& buffer, std::span<const uint8_t> row, std::span<sqlaccess::Value> dest) {
    RowDecodeOptions opts;
    opts.m_bVellamarValues = m_bVellamarValues;
    opts.m_sExportPathName = m_sExportPathName;
    opts.m_nFileExporterType = m_nFileExporterType;
    opts.m_fileExporterOpen = m_fileExporter != nullptr;
    if (opts.m_fileExporterOpen) {
        opts.fetchClob = [this](ByteView locator, uint16_t cookedDataTypeValue, size_t columnIndex) {
            vellamarConnection& c = con();
            ClobQuery query = [&c](std::string_view text, std::span<const sqlaccess::Value> args) {
                return queryContextRole(c, Context::background(), text, args);
            };
            return fetchClobForExport(query, locator, cookedDataTypeValue, columnIndex, &c);
        };
    }
    opts.log = LogBits{con().m_params.M_uLog};
    opts.origin = &con();
    const size_t offset = static_cast<size_t>(row.data() - buffer->data());
    if (auto st = driver::decodeRow(buffer, offset, row.size(), m_metadata.m_aColumnMetadata, dest, opts); !st)
        return fail(st.error());
    return {};
}

Status VellamarRows::deliverFakeRow(std::span<sqlaccess::Value> dest) {
    FakeRowFields f;
    f.m_bNoExecute = m_bNoExecute;
    f.m_sNativeSQL = m_sNativeSQL;
    f.m_uRequestNumber = m_uRequestNumber;
    f.m_uStatementNumber = m_uStatementNumber;
    f.m_uActivityType = m_uActivityType.load();
    f.m_uActivityCount = m_uActivityCount.load();
    f.m_uWarningCode = m_uWarningCode;
    f.m_sWarningMsg = m_sWarningMsg;
    f.metadata = &m_metadata;
    f.log = LogBits{con().m_params.M_uLog};
    fillFakeRow(f, dest);
    return {};
}

namespace {
ColumnShape shapeOf(const VellamarRows& r) { return ColumnShape{r.m_bNoExecute, r.m_nFakeState, &r.m_metadata}; }
}  // namespace

std::vector<std::string> VellamarRows::columns() {
    auto leave = traceEnterLeave(hasTrace(), "Rows.Columns", [this] { return String(); });
    if (m_rushoutputManager && con().m_params.M_uConnectFunction == 1) m_rushoutputManager->copyColMDToControlRows();
    return shapeOf(*this).columns();
}

std::optional<size_t> VellamarRows::quietColumnCount() {
    // Tracing writes the question's lines and a bulk export's control rows take the column
    // descriptions when asked: those go the whole way.
    if (hasTrace() || m_rushoutputManager) return std::nullopt;
    return shapeOf(*this).columnCount();
}
namespace {
// The TRACE lines of one type question about column `index`: "RowsColumnTypeLength.ColumnTypeLength"
// and its kind.
template <class Answer>
auto tracedTypeQuestion(const VellamarRows& rows, std::string_view name, size_t index, Answer answer) {
    auto leave = traceEnterLeave(rows.hasTrace(), name,
                                 [&rows, index] { return formatText("col=%v %v", index, rows.String()); });
    return answer(shapeOf(rows));
}
}  // namespace

std::string VellamarRows::columnTypeDatabaseTypeName(size_t index) {
    return tracedTypeQuestion(*this, "RowsColumnTypeDatabaseTypeName.ColumnTypeDatabaseTypeName", index,
                              [index](const ColumnShape& c) { return c.columnTypeDatabaseTypeName(index); });
}
sqlaccess::DriverRows::Length VellamarRows::columnTypeLength(size_t index) {
    return tracedTypeQuestion(*this, "RowsColumnTypeLength.ColumnTypeLength", index,
                              [index](const ColumnShape& c) { return c.columnTypeLength(index); });
}
sqlaccess::DriverRows::Nullable VellamarRows::columnTypeNullable(size_t index) {
    return tracedTypeQuestion(*this, "RowsColumnTypeNullable.ColumnTypeNullable", index,
                              [index](const ColumnShape& c) { return c.columnTypeNullable(index); });
}
sqlaccess::DriverRows::PrecisionScale VellamarRows::columnTypePrecisionScale(size_t index) {
    return tracedTypeQuestion(*this, "RowsColumnTypePrecisionScale.ColumnTypePrecisionScale", index,
                              [index](const ColumnShape& c) { return c.columnTypePrecisionScale(index); });
}
sqlaccess::ValueKind VellamarRows::columnTypeScanType(size_t index) {
    return tracedTypeQuestion(*this, "RowsColumnTypeScanType.ColumnTypeScanType", index,
                              [index](const ColumnShape& c) { return c.columnTypeScanType(index); });
}

}  // namespace vellamar::driver
