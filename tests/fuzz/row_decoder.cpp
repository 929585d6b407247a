// Metadata parcels and result rows from arbitrary bytes: the readers and the row decoder must
// fail cleanly, never crash, over-read or allocate without bound.
//
// Input: one option byte, a 16-bit length L, L bytes of one metadata parcel (header included),
// then the bytes of one row described by that parcel's columns.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "driver/requests/column_descriptions.hpp"
#include "driver/requests/column_metadata.hpp"
#include "driver/requests/row_values.hpp"
#include "driver/core/wire.hpp"

using namespace vellamar;
using namespace vellamar::driver;

namespace {

// Every decodable type once, for inputs whose parcel does not parse.
std::vector<columnMetadata> fixedColumns() {
    const std::pair<uint16_t, uint64_t> types[] = {
        {448, 20}, {456, 20}, {408, 0}, {424, 0}, {688, 0}, {696, 0}, {844, 20}, {848, 24}, {860, 0}, {884, 0},
        {400, 0},  {416, 0},  {852, 0}, {880, 0}, {604, 0}, {484, 16}, {480, 8}, {496, 4}, {500, 2}, {600, 8},
        {692, 3},  {752, 4},  {756, 1}, {832, 8}, {836, 12}, {840, 16}, {452, 5}, {748, 10}, {760, 8}, {764, 19},
        {768, 14}, {772, 25}, {800, 12}, {824, 5}};
    std::vector<columnMetadata> cols;
    for (auto [t, n] : types) {
        columnMetadata c;
        c.M_uCookedDataType = t;
        c.M_uByteCount = n;
        c.M_uScale = 2;
        cols.push_back(c);
    }
    return cols;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteReader r(std::span<const uint8_t>(data, size));
    auto options = r.u8();
    auto length = r.u16();
    if (!options || !length) return 0;
    auto parcel = r.bytes(std::min<size_t>(*length, r.remaining()));
    const Bytes parcelCopy(parcel->begin(), parcel->end());

    MetadataParseOptions opts;
    opts.m_bVellamarValues = (*options & 1) != 0;
    opts.m_bColumnName = (*options & 2) != 0;
    ResultMetadata md;
    auto header = readParcelHeader(parcelCopy);
    if (header) {
        switch (header->cookedFlavor) {
            case PCLDATAINFO: case PCLDATAINFOX: (void)parseDataInfoParcel(header->flavor, parcelCopy, md, opts); break;
            case PCLPREPINFO: case PCLPREPINFOX: (void)parsePrepInfoParcel(header->flavor, parcelCopy, md, opts); break;
            default: (void)parseStatementInfoParcel(parcelCopy, md, opts); break;
        }
    }
    (void)columnMetadataJSON(md.m_aColumnMetadata);
    (void)columnMetadataJSON(md.m_aParamMetadata);
    ColumnShape shape;
    shape.metadata = &md;
    for (size_t i = 0; i < shape.columns().size(); ++i) {
        (void)shape.columnTypeLength(i);
        (void)shape.columnTypePrecisionScale(i);
        (void)shape.columnTypeScanType(i);
    }

    std::vector<columnMetadata> columns = md.m_aColumnMetadata;
    if (columns.empty() || (*options & 4)) columns = fixedColumns();
    // Bounded by the parcel's size already; cap anyway so one input stays fast.
    if (columns.size() > 512) columns.resize(512);

    auto row = std::make_shared<const Bytes>(r.rest().begin(), r.rest().end());
    std::vector<sqlaccess::Value> slots(columns.size());
    RowDecodeOptions rowOpts;
    rowOpts.m_bVellamarValues = true;
    (void)decodeRow(row, 0, row->size(), columns, slots, rowOpts);
    for (const auto& s : slots)
        if (const VellamarValue* v = typedResultValue(s)) (void)v->String();
    rowOpts.m_bVellamarValues = false;
    rowOpts.m_sExportPathName = (*options & 8) ? "out.csv" : "";
    rowOpts.m_nFileExporterType = (*options & 8) ? 1 : 0;
    (void)decodeRow(row, 0, row->size(), columns, slots, rowOpts);
    return 0;
}
