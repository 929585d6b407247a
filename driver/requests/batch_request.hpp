// Requests that bind many rows: a batch from the application, or the records of a CSV file. Both
// go as a series of Start requests, one per segment of rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "driver/values/batch_rows.hpp"

namespace vellamar::driver {

class VellamarRows;

// Rows a server takes in one request at most.
inline constexpr int64_t kMaxRowsPerSegment = 16383;

// Bytes a row adds to a request message: its data parcel's header, null bits, length prefixes
// and values, and the parcel that ends it when the request uses multipart data.
uint64_t dataParcelSize(std::span<const VellamarValue> row, bool multipart);

uint64_t dataParcelSize(std::span<const PackedValue> row, bool multipart);

// Segment boundaries: ascending row indexes from 0 to the row count. A segment ends before a row
// that would take it past `roomForRows` bytes (a first row larger than that forms a segment of its
// own), and after every row whose index modulo 16383 is 16382.
std::vector<int64_t> calculateBatchSegmentSizes(std::span<const std::vector<VellamarValue>> rows, uint64_t roomForRows,
                                                bool multipart);
std::vector<int64_t> calculateBatchSegmentSizes(const PackedStore& rows, uint64_t roomForRows, bool multipart);

// Sends the batch in segments and keeps the per-row error texts for VELLAMAR_GET_ERRORS.
Status executeBatchRequest(VellamarRows& rows, const Context* ctx, const BoundBatch& batch);

// A batch typed without packing its rows: the reading of the host's rows found them all like the
// first, so each segment is packed from the host's bytes just before its message is written,
// into room that every segment reuses. Typing it so gives the rows, types and description that
// validateBatchValues gives the whole batch.
struct BatchInParts {
    const RowPacker* packer = nullptr;  // the request's batch argument holds it
    PackedStore first;                  // the first row, typed as the whole batch's first row
    std::vector<bindMetadata> metadata;
};

// The batch typed in parts, or nothing when the batch is for validateBatchValues to type: it is
// not packed when asked for, the request logs or forces types or goes another way than the
// segments' messages, a value goes as a deferred LOB, or a row is not like the first (as far as
// RowPacker::longestValues knows). Nothing is logged, registered or sent meanwhile, so that
// validateBatchValues then does all it would have.
std::optional<BatchInParts> typeBatchInParts(VellamarRows& rows, const sqlaccess::Batch& batch);
// The rows of `packer` typed from their first row and a row of each value at its longest, for
// the segments' messages or a bulk load's; nothing under the same conditions as typeBatchInParts
// but the request's way of sending.
std::optional<BatchInParts> typeLikeFirstRowAtLongest(VellamarRows& rows, const RowPacker& packer);
Status executeBatchRequest(VellamarRows& rows, const Context* ctx, const BatchInParts& batch);

// Reads the request's CSV file a segment at a time and sends each segment.
Status executeCSVImport(VellamarRows& rows, const Context* ctx);

}  // namespace vellamar::driver
