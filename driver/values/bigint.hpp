// Arbitrary-precision signed integers for DECIMAL and NUMBER values.
//
// NUMBER values carry up to 253 integer bytes on the wire, far beyond any native type, so the
// arithmetic runs on OpenSSL's BIGNUM. OpenSSL 3.0 converts only magnitudes to and from bytes;
// the two's-complement forms of the wire are ours.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <openssl/bn.h>

#include "common/bytes.hpp"

namespace vellamar::driver {

class BigInt {
public:
    BigInt();  // zero
    BigInt(const BigInt& other);
    BigInt& operator=(const BigInt& other);
    BigInt(BigInt&&) noexcept = default;
    BigInt& operator=(BigInt&&) noexcept = default;

    static BigInt fromInt64(int64_t v);
    // An optional "+" or "-" followed by one or more decimal digits and nothing else.
    static std::optional<BigInt> fromDecimal(std::string_view text);
    // The integer whose big-endian two's complement the bytes are; no bytes give zero.
    static BigInt fromSignedBytes(std::span<const uint8_t> bytes);

    // Two's complement in the fewest bytes, at least one (0 is 00, -1 is FF, 128 is 00 80).
    Bytes toSignedBytes() const;
    // Decimal digits of the absolute value ("0" for zero).
    std::string absDecimal() const;
    // Decimal text with a leading "-" when negative.
    std::string decimal() const;
    bool negative() const;
    bool isZero() const;
    // Number of decimal digits of the absolute value, 1 for zero.
    size_t digitCount() const;
    // The value when it fits a signed 64-bit integer.
    std::optional<int64_t> toInt64() const;

    void mulWord(uint32_t w);

private:
    struct Free {
        void operator()(BIGNUM* b) const { BN_free(b); }
    };
    explicit BigInt(BIGNUM* b);
    std::unique_ptr<BIGNUM, Free> m_bn;
};

// The two's complement of n in the fewest bytes.
Bytes convertBigIntToByteSlice(const BigInt& n);
// The integer of big-endian two's-complement bytes of any length.
BigInt convertByteSliceToSignedBigInt(std::span<const uint8_t> bytes);
size_t bigIntDigitCount(const BigInt& n);

}  // namespace vellamar::driver
