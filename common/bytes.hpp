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

using Bytes = std::vector<uint8_t>;
// A received message: parcels and values are views into it that keep it alive.
using SharedBytes = std::shared_ptr<const Bytes>;

class ByteReader {
public:
    ByteReader() = default;
    explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

    size_t position() const { return pos_; }
    size_t remaining() const { return data_.size() - pos_; }
    bool atEnd() const { return pos_ >= data_.size(); }
    std::span<const uint8_t> rest() const { return data_.subspan(pos_); }

    std::optional<uint8_t> u8() {
        if (remaining() < 1) return std::nullopt;
        return data_[pos_++];
    }
    std::optional<uint16_t> u16() {
        if (remaining() < 2) return std::nullopt;
        uint16_t v = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    std::optional<uint32_t> u32() {
        if (remaining() < 4) return std::nullopt;
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | data_[pos_ + i];
        pos_ += 4;
        return v;
    }
    std::optional<uint64_t> u64() {
        if (remaining() < 8) return std::nullopt;
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | data_[pos_ + i];
        pos_ += 8;
        return v;
    }
    std::optional<std::span<const uint8_t>> bytes(size_t n) {
        if (remaining() < n) return std::nullopt;
        auto s = data_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    std::optional<std::string_view> text(size_t n) {
        auto b = bytes(n);
        if (!b) return std::nullopt;
        return std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
    }
    bool skip(size_t n) {
        if (remaining() < n) return false;
        pos_ += n;
        return true;
    }
    bool seek(size_t pos) {
        if (pos > data_.size()) return false;
        pos_ = pos;
        return true;
    }

private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
};

class ByteWriter {
public:
    explicit ByteWriter(Bytes& out) : out_(out) {}

    size_t size() const { return out_.size(); }
    void u8(uint8_t v) { out_.push_back(v); }
    void u16(uint16_t v) { bigEndian<2>(v); }
    void u32(uint32_t v) { bigEndian<4>(v); }
    void u64(uint64_t v) { bigEndian<8>(v); }
    void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    void text(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
    void zeros(size_t n) { out_.insert(out_.end(), n, 0); }
    void putU16At(size_t at, uint16_t v) {
        out_.at(at) = static_cast<uint8_t>(v >> 8);
        out_.at(at + 1) = static_cast<uint8_t>(v);
    }
    void putU32At(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) out_.at(at + i) = static_cast<uint8_t>(v >> (24 - 8 * i));
    }

private:
    // One append per number: the buffer grows at most once for it.
    template <size_t N>
    void bigEndian(uint64_t v) {
        uint8_t b[N];
        for (size_t i = 0; i < N; ++i) b[i] = static_cast<uint8_t>(v >> (8 * (N - 1 - i)));
        out_.insert(out_.end(), b, b + N);
    }

    Bytes& out_;
};

inline std::span<const uint8_t> asBytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view asText(std::span<const uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace vellamar
