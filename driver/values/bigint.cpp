/*
 * Wraps OpenSSL big numbers as signed integers of arbitrary size and converts them to and from
 * int64_t, decimal text and big-endian two's-complement bytes. OpenSSL keeps a magnitude with a
 * separate sign, so the byte conversions work on the magnitude and handle the sign themselves.
 * Each object owns its BIGNUM, so copies are deep. Text that doesn't parse or a value too large
 * for int64_t gives nullopt, while a failed allocation throws std::bad_alloc.
 */
#include "driver/values/bigint.hpp"

#include <new>

#include <openssl/crypto.h>

namespace vellamar::driver {

namespace {

BIGNUM* newOrThrow() {
    BIGNUM* b = BN_new();
    if (!b) throw std::bad_alloc();
    return b;
}

void check(int ok) {
    if (!ok) throw std::bad_alloc();
}

}  // namespace

BigInt::BigInt() : m_bn(newOrThrow()) {}
BigInt::BigInt(BIGNUM* b) : m_bn(b) {}

BigInt::BigInt(const BigInt& other) : m_bn(BN_dup(other.m_bn.get())) {
    if (!m_bn) throw std::bad_alloc();
}

BigInt& BigInt::operator=(const BigInt& other) {
    if (this != &other) {
        // Duplicating before the old number is released leaves the target unchanged when the copy
        // fails.
        BIGNUM* b = BN_dup(other.m_bn.get());
        if (!b) throw std::bad_alloc();
        m_bn.reset(b);
    }
    return *this;
}

BigInt BigInt::fromInt64(int64_t v) {
    BigInt r;
    // Negating as unsigned keeps INT64_MIN defined: its magnitude is 2^63, which int64_t can't
    // hold.
    uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    uint8_t be[8];
    for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(mag >> (56 - 8 * i));
    check(BN_bin2bn(be, 8, r.m_bn.get()) != nullptr);
    BN_set_negative(r.m_bn.get(), v < 0 ? 1 : 0);
    return r;
}

std::optional<BigInt> BigInt::fromDecimal(std::string_view text) {
    bool neg = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        neg = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    // BN_dec2bn wants a NUL-terminated text and is quadratic in its length; leading zeros add
    // nothing but work.
    size_t firstNonZero = text.find_first_not_of('0');
    // Text of zeros alone ends here whatever its sign, so "-0" gives plain zero.
    if (firstNonZero == std::string_view::npos) return BigInt();
    std::string digits(text.substr(firstNonZero));
    BIGNUM* b = nullptr;
    // The return value counts the characters consumed; the digits were checked above, so a shorter
    // count means OpenSSL failed.
    if (BN_dec2bn(&b, digits.c_str()) != static_cast<int>(digits.size()) || !b) {
        BN_free(b);
        throw std::bad_alloc();
    }
    BigInt r(b);
    BN_set_negative(r.m_bn.get(), neg ? 1 : 0);
    return r;
}

BigInt BigInt::fromSignedBytes(std::span<const uint8_t> bytes) {
    BigInt r;
    if (bytes.empty()) return r;
    if ((bytes.front() & 0x80) == 0) {
        check(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), r.m_bn.get()) != nullptr);
        return r;
    }
    // A negative n is stored as ~(|n| - 1).
    Bytes inverted(bytes.begin(), bytes.end());
    // FF 7F inverts to 00 80, which is 128; adding one gives 129, and the sign makes it -129.
    for (auto& b : inverted) b = static_cast<uint8_t>(~b);
    check(BN_bin2bn(inverted.data(), static_cast<int>(inverted.size()), r.m_bn.get()) != nullptr);
    check(BN_add_word(r.m_bn.get(), 1));
    BN_set_negative(r.m_bn.get(), 1);
    return r;
}

Bytes BigInt::toSignedBytes() const {
    const bool neg = negative();
    BigInt mag(*this);
    BN_set_negative(mag.m_bn.get(), 0);
    if (neg) check(BN_sub_word(mag.m_bn.get(), 1));
    Bytes out(static_cast<size_t>(BN_num_bytes(mag.m_bn.get())));
    if (!out.empty()) BN_bn2bin(mag.m_bn.get(), out.data());
    // Zero has no magnitude bytes, nor has -1 once one is subtracted; the 00 pushed here inverts
    // to FF for -1.
    if (out.empty()) out.push_back(0);
    if (neg)
        for (auto& b : out) b = static_cast<uint8_t>(~b);
    // The top bit must show the sign: -129 gives 128, or 80, which inverts to 7F and would read as
    // positive, so FF goes in front.
    if (((out.front() & 0x80) != 0) != neg) out.insert(out.begin(), neg ? 0xFF : 0x00);
    return out;
}

std::string BigInt::decimal() const {
    char* s = BN_bn2dec(m_bn.get());
    if (!s) throw std::bad_alloc();
    std::string r(s);
    OPENSSL_free(s);
    return r;
}

std::string BigInt::absDecimal() const {
    std::string s = decimal();
    if (!s.empty() && s.front() == '-') s.erase(0, 1);
    return s;
}

bool BigInt::negative() const { return BN_is_negative(m_bn.get()) != 0; }
bool BigInt::isZero() const { return BN_is_zero(m_bn.get()) != 0; }
// Formats the whole number to count its digits, so the cost grows with its length.
size_t BigInt::digitCount() const { return absDecimal().size(); }

std::optional<int64_t> BigInt::toInt64() const {
    if (BN_num_bits(m_bn.get()) > 64) return std::nullopt;
    uint8_t be[8] = {};
    if (BN_bn2binpad(m_bn.get(), be, 8) != 8) return std::nullopt;
    uint64_t mag = 0;
    for (uint8_t b : be) mag = (mag << 8) | b;
    if (negative()) {
        // The negative range reaches one further, so a magnitude of exactly 2^63 passes and
        // becomes INT64_MIN.
        if (mag > (uint64_t{1} << 63)) return std::nullopt;
        return static_cast<int64_t>(0 - mag);
    }
    if (mag > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(mag);
}

void BigInt::mulWord(uint32_t w) { check(BN_mul_word(m_bn.get(), w)); }

Bytes convertBigIntToByteSlice(const BigInt& n) { return n.toSignedBytes(); }
BigInt convertByteSliceToSignedBigInt(std::span<const uint8_t> bytes) { return BigInt::fromSignedBytes(bytes); }
size_t bigIntDigitCount(const BigInt& n) { return n.digitCount(); }

}  // namespace vellamar::driver
