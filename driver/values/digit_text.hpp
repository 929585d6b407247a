// Decimal digits of unsigned integers written two at a time, for the writers that turn numbers into
// text on every row.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace vellamar::driver {

// "00" to "99", each two digits of a number written by one copy.
inline constexpr std::array<char, 200> kDigitPairs = [] {
    std::array<char, 200> pairs{};
    for (size_t i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

// 10^k for k of 0 to 19.
inline constexpr std::array<uint64_t, 20> kTens = [] {
    std::array<uint64_t, 20> tens{};
    uint64_t t = 1;
    for (auto& each : tens) {
        each = t;
        t *= 10;
    }
    return tens;
}();

// The count of digits of `v` (one for zero): 1233 / 4096 is just above log10(2), so the count of
// bits gives the count of digits or one less, which one comparison settles.
inline unsigned digitCount(uint64_t v) {
    const uint64_t w = v | 1;
    const unsigned low = static_cast<unsigned>(std::bit_width(w) * 1233) >> 12;
    return low + (w >= kTens[low] ? 1 : 0);
}

// Two digits of `v` (below 100) at `p`.
inline void writePair(char* p, uint32_t v) { std::memcpy(p, kDigitPairs.data() + 2 * v, 2); }

// The four digits of `v` (below 10^4), zeros leading, at `p`.
inline void writeFourDigits(char* p, uint32_t v) {
    writePair(p, v / 100);
    writePair(p + 2, v % 100);
}

// The eight digits of `v` (below 10^8), zeros leading, at `p`: split in halves first, so that the
// four pairs wait on two divisions rather than on a chain of four.
inline void writeEightDigits(char* p, uint32_t v) {
    writeFourDigits(p, v / 10000);
    writeFourDigits(p + 4, v % 10000);
}

// The digits of `w` that end at `p`, four and then two at a time; where they start.
[[gnu::always_inline]] inline char* writeDigitsBefore(char* p, uint32_t w) {
    for (; w >= 10000; w /= 10000) {
        p -= 4;
        writeFourDigits(p, w % 10000);
    }
    if (w >= 100) {
        p -= 2;
        writePair(p, w % 100);
        w /= 100;
    }
    if (w >= 10) {
        p -= 2;
        writePair(p, w);
    } else {
        *--p = static_cast<char>('0' + w);
    }
    return p;
}

// The `count` decimal digits of `v` (digitCount(v), which a caller may know already) at `out`,
// from the right; the end of them.
inline char* writeCountedDigits(char* out, uint64_t v, unsigned count) {
    char* const end = out + count;
    char* p = end;
    // Eight digits at a time while the number is wider than 32 bits, the rest four and then two at
    // a time.
    for (; v > 0xffffffff; v /= 100000000) {
        p -= 8;
        writeEightDigits(p, static_cast<uint32_t>(v % 100000000));
    }
    writeDigitsBefore(p, static_cast<uint32_t>(v));
    return end;
}

// The count of digits of `v` (one for zero), as digitCount counts them.
inline unsigned digitCount32(uint32_t v) {
    const uint32_t w = v | 1;
    const unsigned low = static_cast<unsigned>(std::bit_width(w) * 1233) >> 12;
    return low + (w >= kTens[low] ? 1 : 0);
}

// The decimal digits of a number of 32 bits at `out`; the end of them. Written where the caller
// is, without the call and the steps of the 64-bit writer.
[[gnu::always_inline]] inline char* writeDigits32(char* out, uint32_t v) {
    char* const end = out + digitCount32(v);
    writeDigitsBefore(end, v);
    return end;
}

// The decimal digits of `v` at `out`, from the right; the end of them.
inline char* writeDigits(char* out, uint64_t v) { return writeCountedDigits(out, v, digitCount(v)); }

// The last `width` decimal digits of `v` at `out`, led by zeros where `v` has fewer; the end of them.
[[gnu::always_inline]] inline char* writePaddedDigits(char* out, uint64_t v, unsigned width) {
    char* const end = out + width;
    char* p = end;
    for (; p - out >= 2; v /= 100) {
        p -= 2;
        writePair(p, static_cast<uint32_t>(v % 100));
    }
    if (p != out) *out = static_cast<char>('0' + v % 10);
    return end;
}

}  // namespace vellamar::driver
