// A batch buffer's rows as packed rows: where the walk found them handed to the packer, which reads
// them into packed stores, or writes them as data parcels, when the request asks for them.
#include "capi/bind_batch.hpp"

#include <memory>
#include <string_view>

#include "capi/bind_batch_internal.hpp"
#include "capi/bind_batch_packer.hpp"
#include "capi/bindside_log.hpp"
#include "common/format.hpp"
#include "driver/values/packed_rows.hpp"

namespace vellamar::capi {

namespace {

void logBindValue(LogBits log, size_t rowNumber, size_t column, uint8_t tag, size_t offset) {
    if (log.debug())
        logMsg("DEBUG", formatText("createRows bind row %v column %v byte offset %v type %v", rowNumber, column, offset, tag));
}

}  // namespace

Result<PackedBatch> packBindBatch(std::shared_ptr<BorrowedBuffer> buf, ByteOrder order, LogBits log) {
    const std::span<const uint8_t> b = buf->bytes();
    RowStartPieces starts;
    starts.last().reserve(b.size() / 64);
    size_t rowStart = 0;
    bool atRowStart = true;
    // The text of a refusal comes from the walk, and the values' DEBUG lines from a walk of their
    // own beside the rows found: every log level finds the rows the same way.
    Status walked;
    RowShapes shapes;
    if (!findRowStarts(b, order, starts, shapes)) {
        shapes.alike = false;
        starts.clear();
        walked = walkBindRows(
            b, order, log,
            [&](size_t rowNumber, size_t column, uint8_t tag, size_t offset, TaggedPayload p) -> Status {
                if (atRowStart) {
                    rowStart = offset;
                    atRowStart = false;
                }
                // The one value that can be refused beyond the format: a 64-bit integer text.
                if (tag == 'L' && order == ByteOrder::LittleEndian) {
                    const std::string_view s(reinterpret_cast<const char*>(b.data() + p.offset), p.length);
                    if (!parseLongText(s)) return fail(decodeError(notAnInteger(s), rowNumber, column, tag, offset));
                }
                logBindValue(log, rowNumber, column, tag, offset);
                return {};
            },
            [&] {
                // A "Z" where a row would start ends the list, so every row has a first value.
                starts.last().push_back(static_cast<uint32_t>(rowStart));
                atRowStart = true;
            });
    } else if (log.debug()) {
        (void)walkBindRows(
            b, order, log,
            [&](size_t rowNumber, size_t column, uint8_t tag, size_t offset, TaggedPayload) -> Status {
                logBindValue(log, rowNumber, column, tag, offset);
                return {};
            },
            [] {});
    }
    if (!walked) return fail(walked.error());
    starts.seal();
    PackedBatch out;
    out.rows = starts.size();
    sqlaccess::Batch batch;
    batch.packed = std::make_shared<const driver::PackedRows>(
        std::make_shared<const TaggedRowPacker>(std::move(buf), order, std::move(starts), shapes));
    out.argument = sqlaccess::Value(std::make_shared<const sqlaccess::Batch>(std::move(batch)));
    return out;
}

Result<PackedBatch> packBindBatch(const SharedBytes& buf, ByteOrder order, LogBits log) {
    return packBindBatch(std::make_shared<BorrowedBuffer>(*buf, buf), order, log);
}

}  // namespace vellamar::capi
