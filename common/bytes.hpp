// Bounds-checked big-endian reading and writing of bytes.
//
// Every parser of bytes that come from the network, a file or the host reads through ByteReader:
// a read past the end is an ordinary outcome (an empty optional), never an over-read.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellamar {

// Copies `n` bytes. Most that the row paths copy are a few bytes long (a value, a field, a
// separator): moved in at most two fixed-size moves that overlap, rather than by a call each.
[[gnu::always_inline]] inline void copyFewBytes(void* to, const void* from, size_t n) {
    auto* const d = static_cast<uint8_t*>(to);
    const auto* const s = static_cast<const uint8_t*>(from);
    if (n > 32) {
        std::memcpy(d, s, n);
    } else if (n >= 16) {
        std::memcpy(d, s, 16);
        std::memcpy(d + n - 16, s + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(d, s, 8);
        std::memcpy(d + n - 8, s + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(d, s, 4);
        std::memcpy(d + n - 4, s + n - 4, 4);
    } else if (n > 0) {
        d[0] = s[0];
        d[n / 2] = s[n / 2];
        d[n - 1] = s[n - 1];
    }
}

using Bytes = std::vector<uint8_t>;
// A received message: parcels and values are views into it that keep it alive.
using SharedBytes = std::shared_ptr<const Bytes>;

class ByteReader {
public:
    ByteReader() = default;
    explicit ByteReader(std::span<const uint8_t> data) : m_data(data) {}

    size_t position() const { return m_pos; }
    size_t remaining() const { return m_data.size() - m_pos; }
    bool atEnd() const { return m_pos >= m_data.size(); }
    std::span<const uint8_t> rest() const { return m_data.subspan(m_pos); }

    std::optional<uint8_t> u8() {
        if (remaining() < 1) return std::nullopt;
        return m_data[m_pos++];
    }
    std::optional<uint16_t> u16() {
        if (remaining() < 2) return std::nullopt;
        uint16_t v = static_cast<uint16_t>((m_data[m_pos] << 8) | m_data[m_pos + 1]);
        m_pos += 2;
        return v;
    }
    std::optional<uint32_t> u32() {
        if (remaining() < 4) return std::nullopt;
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | m_data[m_pos + i];
        m_pos += 4;
        return v;
    }
    std::optional<uint64_t> u64() {
        if (remaining() < 8) return std::nullopt;
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | m_data[m_pos + i];
        m_pos += 8;
        return v;
    }
    std::optional<std::span<const uint8_t>> bytes(size_t n) {
        if (remaining() < n) return std::nullopt;
        auto s = m_data.subspan(m_pos, n);
        m_pos += n;
        return s;
    }
    std::optional<std::string_view> text(size_t n) {
        auto b = bytes(n);
        if (!b) return std::nullopt;
        return std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
    }
    bool skip(size_t n) {
        if (remaining() < n) return false;
        m_pos += n;
        return true;
    }
    bool seek(size_t pos) {
        if (pos > m_data.size()) return false;
        m_pos = pos;
        return true;
    }

private:
    std::span<const uint8_t> m_data;
    size_t m_pos = 0;
};

class ByteWriter {
public:
    explicit ByteWriter(Bytes& out) : m_out(out) {}

    size_t size() const { return m_out.size(); }
    void u8(uint8_t v) { m_out.push_back(v); }
    void u16(uint16_t v) { bigEndian<2>(v); }
    void u32(uint32_t v) { bigEndian<4>(v); }
    void u64(uint64_t v) { bigEndian<8>(v); }
    void bytes(std::span<const uint8_t> b) { m_out.insert(m_out.end(), b.begin(), b.end()); }
    void text(std::string_view s) { m_out.insert(m_out.end(), s.begin(), s.end()); }
    void zeros(size_t n) { m_out.insert(m_out.end(), n, 0); }
    void putU16At(size_t at, uint16_t v) {
        m_out.at(at) = static_cast<uint8_t>(v >> 8);
        m_out.at(at + 1) = static_cast<uint8_t>(v);
    }
    void putU32At(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) m_out.at(at + i) = static_cast<uint8_t>(v >> (24 - 8 * i));
    }

private:
    // One append per number: the buffer grows at most once for it.
    template <size_t N>
    void bigEndian(uint64_t v) {
        const size_t at = m_out.size();
        m_out.resize(at + N);
        for (size_t i = 0; i < N; ++i) m_out[at + i] = static_cast<uint8_t>(v >> (8 * (N - 1 - i)));
    }

    Bytes& m_out;
};

inline std::span<const uint8_t> asBytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view asText(std::span<const uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace vellamar
