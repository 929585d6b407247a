// Batch bind buffers as a host may pass them: the first byte picks the byte order, the rest is the
// buffer. The batch packer reads the buffer by the same rules as the decoder of single rows, so
// on any input the two must agree on whether it is valid and, when it is, on the number of rows;
// neither may read past the buffer.
#include <cstdint>
#include <cstdlib>

#include "capi/bind_batch.hpp"
#include "bind_input.hpp"

using namespace vellamar;
using namespace vellamar::capi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto input = bindInput(data, size);
    if (!input || !holdsSeveralRows(*input->buffer, input->order)) return 0;
    auto packed = packBindBatch(input->buffer, input->order);
    auto rows = deserializeBindValues(input->buffer, input->order);
    if (packed.has_value() != rows.has_value()) abort();
    if (packed && packed->rows != rows->size()) abort();
    return 0;
}
