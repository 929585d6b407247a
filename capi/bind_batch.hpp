// A bind buffer of several rows read straight into the driver's packed rows: each value becomes a
// small record over the host's bytes, so that a batch of a million rows is not a million rows of
// separate values. The buffer is read by the same rules, and refused with the same texts, as the
// decoder of single rows (tagged_values.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "capi/tagged_values.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "sqlaccess/value.hpp"

namespace vellamar::capi {

// The library's copy of a host's buffer of one row, which the row's values point into for as long
// as they live. A large copy (large objects) reuses the storage of the last large one released, so
// that a host that sends such rows one after another neither clears nor faults in megabytes of
// fresh pages for every request.
SharedBytes copyBindValues(const void* data, size_t size);

// Whether the buffer holds a whole first row followed by another row: a batch. A buffer whose
// first row cannot be read is no batch here; the single-row decoder reports it.
bool holdsSeveralRows(std::span<const uint8_t> buf, ByteOrder order);

struct PackedBatch {
    sqlaccess::Value argument;  // a batch argument with the rows packed
    size_t rows = 0;
};

// A host's bind buffer that a batch's rows read where it lies, while the call that gave it lasts.
class BorrowedBuffer {
public:
    // `owner`, when given, keeps the bytes valid; otherwise the caller does until keepACopy.
    explicit BorrowedBuffer(std::span<const uint8_t> bytes, SharedBytes owner = nullptr)
        : m_bytes(bytes), m_owner(std::move(owner)) {}
    std::span<const uint8_t> bytes() const { return m_bytes; }
    // Before the caller's bytes go: rows still held by something (a caller that keeps a
    // request's arguments) are packed from a copy of them from now on. No thread may be packing
    // them meanwhile, and stores packed before still point into the caller's bytes.
    void keepACopy() {
        m_copy.assign(m_bytes.begin(), m_bytes.end());
        m_bytes = m_copy;
    }

private:
    std::span<const uint8_t> m_bytes;
    SharedBytes m_owner;
    Bytes m_copy;
};

// The rows of a batch buffer, read where the buffer lies. With DEBUG set, one line per value names
// its row, column, offset and tag; the values themselves never reach the log. The buffer is under
// 2^31 bytes, as createRows takes them.
Result<PackedBatch> packBindBatch(std::shared_ptr<BorrowedBuffer> buf, ByteOrder order, LogBits log = {});
Result<PackedBatch> packBindBatch(const SharedBytes& buf, ByteOrder order, LogBits log = {});

}  // namespace vellamar::capi
