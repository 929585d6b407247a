// Values of fixed sizes side by side in every row of a load, checked and moved as one: a load
// writes millions of rows, and each such value would otherwise be read on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vellamar::capi {

// Up to kMostValues values in a row, each of four or eight bytes behind its tag in the host's
// buffer and sent as the host wrote it, with no length in front: where each tag lies from the
// run's first, and where its value goes from where the run is written.
struct FixedRun {
    static constexpr size_t kMostValues = 8;
    uint8_t count = 0;
    uint8_t hostBytes = 0;  // in the host's buffer, tags included
    uint8_t wireBytes = 0;
    bool lastWide = false;  // the last value is of eight bytes
    uint8_t tags[kMostValues]{};
    uint8_t hostAt[kMostValues]{};
    uint8_t wireAt[kMostValues]{};

    // Takes in a value of `size` bytes (four or eight) behind `tag`; false when the run is full.
    bool add(uint8_t tag, size_t size) {
        if (count == kMostValues) return false;
        tags[count] = tag;
        hostAt[count] = hostBytes;
        wireAt[count] = wireBytes;
        hostBytes = static_cast<uint8_t>(hostBytes + 1 + size);
        wireBytes = static_cast<uint8_t>(wireBytes + size);
        lastWide = size == 8;
        ++count;
        return true;
    }

    // Writes the run whose first tag is at `index` at `w`, moving both past it, when the row's
    // bytes, which end before `limit`, hold it whole with a byte past it and every tag is the
    // run's. False otherwise, with nothing moved: the values are then read one by one, which finds
    // what reads otherwise as before. Every value but the last is moved as eight bytes whatever its
    // size: past a value of four lie the next tag and value in the host's buffer, and the next
    // value is written over what its four extra bytes wrote.
    [[gnu::always_inline]] bool write(const uint8_t* d, size_t& index, size_t limit, uint8_t*& w) const {
        if (limit - index <= hostBytes) return false;
        // A run of a few values has a loop of its own, which the compiler lays out unrolled.
        switch (count) {
            case 2: return writeAll<2>(d, index, w);
            case 3: return writeAll<3>(d, index, w);
            case 4: return writeAll<4>(d, index, w);
            default: return writeAll<kMostValues>(d, index, w);
        }
    }

private:
    template <size_t kMost>
    [[gnu::always_inline]] bool writeAll(const uint8_t* d, size_t& index, uint8_t*& w) const {
        const uint8_t* const from = d + index;
        const size_t last = count - 1u;
        for (size_t j = 0; j < kMost && j < last; ++j) {
            if (from[hostAt[j]] != tags[j]) return false;
            std::memcpy(w + wireAt[j], from + hostAt[j] + 1, 8);
        }
        if (from[hostAt[last]] != tags[last]) return false;
        if (lastWide)
            std::memcpy(w + wireAt[last], from + hostAt[last] + 1, 8);
        else
            std::memcpy(w + wireAt[last], from + hostAt[last] + 1, 4);
        index += hostBytes;
        w += wireBytes;
        return true;
    }
};

}  // namespace vellamar::capi
