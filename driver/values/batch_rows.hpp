// Many rows of bound values for one statement: every row converted and checked, each parameter
// given one type and one description that fits all rows.
#pragma once

#include <cstdint>
#include <vector>

#include "common/error.hpp"
#include "driver/values/bind_metadata.hpp"
#include "driver/values/forced_types.hpp"
#include "driver/values/packed_rows.hpp"
#include "driver/values/value.hpp"
#include "sqlaccess/value.hpp"

namespace vellamar::driver {

using BoundRows = std::vector<std::vector<VellamarValue>>;

struct BoundBatch {
    PackedStore rows;
    std::vector<bindMetadata> metadata;
};

// A NULL takes the type the other rows give its parameter, short texts and byte arrays follow a
// long one of the same parameter into a deferred LOB, and after the last row CHAR, BYTE, time and
// interval values are padded and DECIMAL values rescaled to their parameter's description.
// Errors 500 (no rows), 501 (a row of another length) and 502 (a type no earlier row can follow).
// The rows may come as values or packed (PackedRows in the batch's `packed`).
Result<BoundBatch> validateBatchValues(BindRequest& request, const sqlaccess::Batch& batch);

// Typing a batch in parts, each part on a thread of its own, for the common batch whose first row
// gives every parameter its type and all later rows are of those types: validateBatchValues then
// changes nothing but the type of texts that travel as VARCHAR, and widens the description of a
// VARCHAR or VARBYTE parameter to its longest value, which is all these do.
// Whether the request and the description of the typed first row (`metadata`, from
// validateBatchValues) allow it: no log of the values, no forced types, no parameter whose
// values are padded or rescaled after the last row.
bool typesInPartsLikeFirstRow(const BindRequest& request, const std::vector<bindMetadata>& metadata);
// Types rows `from` on of one part as validateBatchValues types a later row of the batch, and
// gives each parameter's byte count over the first row and the part's rows; false as soon as a
// value needs more than that (a NULL, another type, a value that goes as a deferred LOB or could
// not be read, a row of another length), and then the whole batch is for validateBatchValues to
// type. The batch's description is the first row's with the largest byte count of any part.
bool typeLikeFirstRow(const BindRequest& request, const std::vector<bindMetadata>& metadata, PackedStore& rows, size_t from,
                      std::vector<uint64_t>& byteCounts);

// One segment of rows read from a CSV file, every value a VARCHAR or a NULL VARCHAR: long texts
// go as deferred CLOBs and the rest of their column follows them. The rows change in place; the
// metadata is made fresh for the segment.
Result<std::vector<bindMetadata>> validateImportedFileValues(BindRequest& request, BoundRows& rows);

}  // namespace vellamar::driver
