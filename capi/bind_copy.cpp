// The library's copy of a host's buffer of one row, and the spare buffer large copies reuse.
#include "capi/bind_batch.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/side_by_side.hpp"
#include "driver/values/packed_rows.hpp"

namespace vellamar::capi {

namespace {

// Copies below this size are cheap enough to allocate afresh; above the upper bound a kept buffer
// would hold more memory than reusing it saves.
constexpr size_t kReusedFrom = size_t{1} << 20;
constexpr size_t kReusedUpTo = size_t{1} << 30;

// The one spare buffer. Never destroyed, so that a copy released while the process exits still
// finds it.
struct SpareBuffer {
    std::mutex mu;
    std::unique_ptr<Bytes> bytes;
};
SpareBuffer& spareBuffer() {
    static auto* spare = new SpareBuffer;
    return *spare;
}

void releaseBindCopy(const Bytes* released) {
    std::unique_ptr<Bytes> owned(const_cast<Bytes*>(released));
    if (owned->capacity() > kReusedUpTo) return;
    SpareBuffer& spare = spareBuffer();
    std::lock_guard lock(spare.mu);
    // The larger of the two is kept; the other is freed when `owned` goes.
    if (!spare.bytes || spare.bytes->capacity() < owned->capacity()) spare.bytes.swap(owned);
}

// One thread copies about 5 GB/s on the machines this runs on, a few together about three times
// that: the copy of a batch of tens of megabytes is otherwise the longest wait before its rows are
// read.
void copyInParts(uint8_t* to, const uint8_t* from, size_t size) {
    constexpr size_t kPartBytes = size_t{8} << 20;
    constexpr size_t kMaxParts = 4;
    const size_t parts = std::min(kMaxParts, size / kPartBytes);
    if (parts <= 1) {
        std::memcpy(to, from, size);
        return;
    }
    const size_t part = size / parts;
    runSideBySide(parts, [=](size_t p) {
        const size_t begin = p * part, end = p + 1 == parts ? size : begin + part;
        std::memcpy(to + begin, from + begin, end - begin);
    });
}

}  // namespace

SharedBytes copyBindValues(const void* data, size_t size) {
    const auto* from = static_cast<const uint8_t*>(data);
    if (size == 0) return std::make_shared<const Bytes>();
    if (size < kReusedFrom) return std::make_shared<const Bytes>(from, from + size);
    std::unique_ptr<Bytes> buffer;
    {
        SpareBuffer& spare = spareBuffer();
        std::lock_guard lock(spare.mu);
        buffer = std::move(spare.bytes);
    }
    if (!buffer) buffer = std::make_unique<Bytes>();
    if (buffer->capacity() < size) {
        // Fresh pages: on huge pages a few faults rather than one every 4 KiB.
        buffer->clear();
        buffer->reserve(size);
        driver::preferHugePages(buffer->data(), buffer->capacity());
        buffer->assign(from, from + size);
    } else {
        // Copied over what the buffer held: no fresh pages, and only bytes beyond the last copy's
        // end are cleared first.
        buffer->resize(size);
        copyInParts(buffer->data(), from, size);
    }
    return SharedBytes(buffer.release(), releaseBindCopy);
}

}  // namespace vellamar::capi
