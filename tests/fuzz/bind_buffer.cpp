// Bind buffers as a host may pass them: the first byte picks the byte order, the rest is the
// buffer. Decoding must never read past the buffer; what decodes must encode and decode again to
// the same shape.
#include <cstdint>
#include <cstdlib>

#include "bind_input.hpp"

using namespace vellamar;
using namespace vellamar::capi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto input = bindInput(data, size);
    if (!input) return 0;
    const ByteOrder order = input->order;
    auto rows = deserializeBindValues(input->buffer, order);
    if (!rows) return 0;

    Bytes again;
    for (const auto& row : *rows) {
        for (const auto& v : row) (void)valueText(v);
        serializeRow(again, row.size(), row, false, order);
    }
    serializeTerminator(again);
    auto back = deserializeBindValues(std::make_shared<const Bytes>(std::move(again)), order);
    if (!back || back->size() != rows->size()) abort();
    for (size_t i = 0; i < rows->size(); ++i)
        if ((*back)[i].size() != (*rows)[i].size()) abort();
    return 0;
}
