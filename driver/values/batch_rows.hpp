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

// One segment of rows read from a CSV file, every value a VARCHAR or a NULL VARCHAR: long texts
// go as deferred CLOBs and the rest of their column follows them. The rows change in place; the
// metadata is made fresh for the segment.
Result<std::vector<bindMetadata>> validateImportedFileValues(BindRequest& request, BoundRows& rows);

}  // namespace vellamar::driver
