// A bind buffer of several rows read straight into the driver's packed rows: each value becomes a
// small record over the library's copy of the buffer, so that a batch of a million rows is not a
// million rows of separate values. The buffer is read by the same rules, and refused with the
// same texts, as the decoder of single rows (tagged_values.hpp).
#pragma once

#include <cstddef>

#include "capi/tagged_values.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "sqlaccess/value.hpp"

namespace vellamar::capi {

// The library's copy of a host's bind buffer, which the request's values may point into until the
// request is done. A large copy reuses the storage of the last large one released, so that a host
// that loads batch after batch neither clears nor faults in tens of megabytes of fresh pages for
// every request.
SharedBytes copyBindValues(const void* data, size_t size);

// Whether the buffer holds a whole first row followed by another row: a batch. A buffer whose
// first row cannot be read is no batch here; the single-row decoder reports it.
bool holdsSeveralRows(const Bytes& buf, ByteOrder order);

struct PackedBatch {
    sqlaccess::Value argument;  // a batch argument with the rows packed
    size_t rows = 0;
};

// The rows of a batch buffer. With DEBUG set, one line per value names its row, column, offset
// and tag; the values themselves never reach the log.
Result<PackedBatch> packBindBatch(const SharedBytes& buf, ByteOrder order, LogBits log = {});

}  // namespace vellamar::capi
