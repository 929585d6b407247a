// Batch bind buffers as a host may pass them: the first byte picks the byte order, the rest is the
// buffer. The batch packer reads the buffer by the same rules as the decoder of single rows, so
// on any input the two must agree on whether it is valid and, when it is, on the number of rows;
// neither may read past the buffer.
#include <cstdint>
#include <cstdlib>

#include "capi/bind_batch.hpp"
#include "capi/tagged_values.hpp"

using namespace vellamar;
using namespace vellamar::capi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const ByteOrder order = (data[0] & 1) ? ByteOrder::LittleEndian : ByteOrder::BigEndian;
    // An exact-size heap copy, so any over-read is caught by the address sanitizer.
    auto buf = std::make_shared<const Bytes>(data + 1, data + size);
    if (!holdsSeveralRows(*buf, order)) return 0;
    auto packed = packBindBatch(buf, order);
    auto rows = deserializeBindValues(buf, order);
    if (packed.has_value() != rows.has_value()) abort();
    if (packed && packed->rows != rows->size()) abort();
    return 0;
}
