// How the bind fuzz targets read their input: the first byte picks the byte order, the rest is a
// host's bind buffer, copied to an exact-size heap block so any over-read is caught by the
// address sanitizer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "capi/tagged_values.hpp"

namespace vellamar::capi {

struct BindInput {
    ByteOrder order;
    std::shared_ptr<const Bytes> buffer;
};

inline std::optional<BindInput> bindInput(const uint8_t* data, size_t size) {
    if (size == 0) return std::nullopt;
    return BindInput{(data[0] & 1) ? ByteOrder::LittleEndian : ByteOrder::BigEndian,
                     std::make_shared<const Bytes>(data + 1, data + size)};
}

}  // namespace vellamar::capi
