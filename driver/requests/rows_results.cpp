// The result side: the cursor's metadata readers and row decoding and the room its column lists
// keep; the rows object's fake row and column descriptions, which take the request's values.
#include <algorithm>
#include <array>
#include <optional>

#include "common/format.hpp"
#include "common/kept_block.hpp"
#include "driver/requests/bulk_jobs.hpp"
#include "driver/requests/column_descriptions.hpp"
#include "driver/requests/row_values.hpp"
#include "driver/requests/rows.hpp"
#include "driver/session/connection.hpp"
#include "driver/requests/driver_registration.hpp"

namespace vellamar::driver {

namespace {

// A PrepInfo parcel larger than this does not travel with its columns: their texts, which the
// kept room does not count, stay within the parcel's size.
constexpr size_t kMostSourceBytes = 4096;

// The three column lists of a rows object as one kept buffer; its capacity is in bytes.
struct ColumnListsRoom {
    std::vector<columnMetadata> columns;
    std::vector<std::string> names;
    std::vector<ScanType> scanTypes;
    // The parcel the lists hold exactly the columns of (RowCursor::m_columnSource); empty when
    // they hold anything else.
    Bytes source;

    size_t capacity() const noexcept {
        return columns.capacity() * sizeof(columnMetadata) + names.capacity() * sizeof(std::string) +
               scanTypes.capacity() * sizeof(ScanType) + source.capacity();
    }
    // Lists with a source keep their columns for a request that reads the same parcel.
    void clear() noexcept {
        if (!source.empty()) return;
        columns.clear();
        names.clear();
        scanTypes.clear();
    }
};

// One set per thread, as the thread's last request left it: a thread that runs request after
// request takes back its own lists, with no lock between threads. Lists of an unusually wide
// result go back to the allocator.
constexpr size_t kMostKeptColumnRoom = size_t{256} << 10;

// The source key of a PrepInfo parcel: what, besides its bytes, decides the columns read from it.
constexpr size_t kSourceKeySize = 3;

std::array<uint8_t, kSourceKeySize> sourceKey(uint16_t flavorValue, bool vellamarValues) {
    return {static_cast<uint8_t>(flavorValue >> 8), static_cast<uint8_t>(flavorValue), uint8_t{vellamarValues}};
}

bool isSourceOf(const Bytes& source, uint16_t flavorValue, bool vellamarValues, std::span<const uint8_t> parcel) {
    const auto key = sourceKey(flavorValue, vellamarValues);
    return source.size() == kSourceKeySize + parcel.size() && std::equal(key.begin(), key.end(), source.begin()) &&
           std::equal(parcel.begin(), parcel.end(), source.begin() + kSourceKeySize);
}

}  // namespace

bool RowCursor::takeKeptColumnRoom() {
    if (m_metadata.m_aColumnMetadata.capacity() != 0 || m_metadata.m_asColumnNames.capacity() != 0 ||
        m_metadata.m_atColumnScanTypes.capacity() != 0)
        return false;
    ColumnListsRoom* kept = threadKept<ColumnListsRoom>();
    if (!kept) {
        m_columnSource = Bytes();
        return true;
    }
    m_metadata.m_aColumnMetadata = std::move(kept->columns);
    m_metadata.m_asColumnNames = std::move(kept->names);
    m_metadata.m_atColumnScanTypes = std::move(kept->scanTypes);
    m_columnSource = std::move(kept->source);
    return true;
}

void RowCursor::giveColumnRoomBack() noexcept {
    auto& md = m_metadata;
    if (md.m_aColumnMetadata.size() != md.m_asColumnNames.size() || md.m_aColumnMetadata.size() != md.m_atColumnScanTypes.size())
        m_columnSource.clear();
    const size_t room = md.m_aColumnMetadata.capacity() * sizeof(columnMetadata) +
                        md.m_asColumnNames.capacity() * sizeof(std::string) +
                        md.m_atColumnScanTypes.capacity() * sizeof(ScanType) + m_columnSource.capacity();
    if (room < 1 || room > kMostKeptColumnRoom) return;
    ColumnListsRoom* kept = threadKept<ColumnListsRoom>();
    // A set already kept stays: another result of this thread's gave it back first.
    if (!kept || kept->capacity() != 0) return;
    kept->columns = std::move(md.m_aColumnMetadata);
    kept->names = std::move(md.m_asColumnNames);
    kept->scanTypes = std::move(md.m_atColumnScanTypes);
    kept->source = std::move(m_columnSource);
    kept->clear();
}

// Columns that came with the room belong to an ended request and go; this request's own stay,
// no longer of one parcel alone.
bool RowCursor::readyColumnLists(std::optional<uint16_t> prepInfoFlavor, std::span<const uint8_t> parcel,
                                 const MetadataParseOptions& opts) {
    const bool taken = takeKeptColumnRoom();
    if (m_columnSource.empty()) return false;
    if (taken && prepInfoFlavor && !opts.log.debug() &&
        isSourceOf(m_columnSource, *prepInfoFlavor, opts.m_bVellamarValues, parcel))
        return true;
    if (taken) {
        m_metadata.m_aColumnMetadata.clear();
        m_metadata.m_asColumnNames.clear();
        m_metadata.m_atColumnScanTypes.clear();
    }
    forgetColumnSource();
    return false;
}

Status RowCursor::parseDataInfoParcel(uint16_t flavorValue, std::span<const uint8_t> parcel, const MetadataParseOptions& opts) {
    readyColumnLists(std::nullopt, {}, opts);
    if (auto st = driver::parseDataInfoParcel(flavorValue, parcel, m_metadata, opts); !st) return fail(st.error());
    return {};
}

Status RowCursor::parsePrepInfoParcel(uint16_t flavorValue, std::span<const uint8_t> parcel, const MetadataParseOptions& opts) {
    if (readyColumnLists(flavorValue, parcel, opts)) return {};
    const bool intoEmpty =
        m_metadata.m_aColumnMetadata.empty() && m_metadata.m_asColumnNames.empty() && m_metadata.m_atColumnScanTypes.empty();
    if (auto st = driver::parsePrepInfoParcel(flavorValue, parcel, m_metadata, opts); !st) return fail(st.error());
    if (intoEmpty && parcel.size() <= kMostSourceBytes) {
        const auto key = sourceKey(flavorValue, opts.m_bVellamarValues);
        m_columnSource.assign(key.begin(), key.end());
        m_columnSource.insert(m_columnSource.end(), parcel.begin(), parcel.end());
    }
    return {};
}

Status RowCursor::parseStatementInfoParcel(std::span<const uint8_t> parcel, const MetadataParseOptions& opts) {
    readyColumnLists(std::nullopt, {}, opts);
    if (auto st = driver::parseStatementInfoParcel(parcel, m_metadata, opts); !st) return fail(st.error());
    return {};
}

Status RowCursor::decodeRow(const SharedBytes& buffer, std::span<const uint8_t> row, std::span<sqlaccess::Value> dest,
                            const RowDecodeOptions& opts) const {
    const size_t offset = static_cast<size_t>(row.data() - buffer->data());
    if (auto st = driver::decodeRow(buffer, offset, row.size(), m_metadata.m_aColumnMetadata, dest, opts); !st)
        return fail(st.error());
    return {};
}

ColumnShape RowCursor::columnShape(bool noExecute) const { return ColumnShape{noExecute, fakeStateNumber(), &m_metadata}; }

void VellamarRows::debugLogParcelHeaders(std::string_view title, std::span<const std::span<const uint8_t>> parcels) const {
    driver::debugLogParcelHeaders(LogBits{con().m_params.M_uLog}, title, parcels);
}

MetadataParseOptions VellamarRows::metadataParseOptions() const {
    return {m_bVellamarValues, m_bColumnName, LogBits{con().m_params.M_uLog}, &con()};
}

RowDecodeOptions VellamarRows::rowDecodeOptions() {
    RowDecodeOptions opts;
    opts.m_bVellamarValues = m_bVellamarValues;
    opts.m_sExportPathName = m_sExportPathName;
    opts.m_nFileExporterType = m_nFileExporterType;
    opts.m_fileExporterOpen = m_fileExporter != nullptr;
    if (opts.m_fileExporterOpen) {
        opts.fetchClob = [this](ByteView locator, uint16_t cookedDataTypeValue, size_t columnIndex) {
            vellamarConnection& c = con();
            ClobQuery query = [&c](std::string_view text, std::span<const sqlaccess::Value> args) {
                // No cancel reaches the text a row being read needs, yet its wait ends as every
                // reply that must come does; the context ends by its deadline alone.
                const Context bounded = Context::withTimeout(Context::background(), c.replyWaitBound()).first;
                return queryContextRole(c, bounded, text, args);
            };
            return fetchClobForExport(query, locator, cookedDataTypeValue, columnIndex, &c);
        };
    }
    opts.log = LogBits{con().m_params.M_uLog};
    opts.origin = &con();
    return opts;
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

std::vector<std::string> VellamarRows::columns() {
    auto leave = traceEnterLeave(hasTrace(), "Rows.Columns", [this] { return String(); });
    if (m_rushoutputManager && con().m_params.M_uConnectFunction == 1) m_rushoutputManager->copyColMDToControlRows();
    return columnShape(m_bNoExecute).columns();
}

std::optional<size_t> VellamarRows::quietColumnCount() {
    // A bulk export's control rows take the column descriptions when asked: those go the whole way.
    if (m_rushoutputManager) return std::nullopt;
    // Traced as the question of the names is, which it answers.
    auto leave = traceEnterLeave(hasTrace(), "Rows.Columns", [this] { return String(); });
    return columnShape(m_bNoExecute).columnCount();
}
namespace {
// The TRACE lines of one type question about column `index`: "RowsColumnTypeLength.ColumnTypeLength"
// and its kind.
template <class Answer>
auto tracedTypeQuestion(const VellamarRows& rows, std::string_view name, size_t index, Answer answer) {
    auto leave = traceEnterLeave(rows.hasTrace(), name,
                                 [&rows, index] { return formatText("col=%v %v", index, rows.String()); });
    return answer(rows.columnShape(rows.m_bNoExecute));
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
