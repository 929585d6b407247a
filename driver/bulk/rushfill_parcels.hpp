// The data parcels of a RushFill load: each row's values written in place into the session's next
// data message, from the packed rows, the values of a row, or the host's buffer as its packer reads
// it, and the response-size parcel that ends every message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "driver/core/wire.hpp"
#include "driver/values/packed_rows.hpp"
#include "driver/values/value.hpp"

namespace vellamar::driver {

// Asked for every value of every row sent: the codes in use are small, so a table made once
// answers them, looked up once per message.
using PrefixTable = std::array<uint8_t, 1024>;
const PrefixTable& prefixTable();

inline size_t prefixOf(const PrefixTable& table, uint16_t type) {
    if (type < table.size()) return table[type];
    const int prefix = dataTypeInfo(type).prefixByteCount;
    return prefix > 0 ? static_cast<size_t>(prefix) : 0;
}

// A row's data parcel: its size, for the error of a row too large for any message, or the parcel
// written at `at`, its length then, or 0 when it would not end by `end`.
size_t dataParcelSize(const PackedStore& store, size_t r, bool numbered);
size_t dataParcelSize(const std::vector<VellamarValue>& row, bool numbered);
size_t writeDataParcel(uint8_t* at, const uint8_t* end, const PrefixTable& prefixes, const PackedStore& store, size_t r,
                       std::optional<int32_t> number);
size_t writeDataParcel(uint8_t* at, const uint8_t* end, const PrefixTable& prefixes, const std::vector<VellamarValue>& row,
                       std::optional<int32_t> number);

// Writes the parcels of `count` rows, row `first` and every `step`-th after it, as the packer
// writes their values, each behind its column's prefix, and numbered from `firstNumber` on when
// given: from `w` on, never at or past `end`, each parcel's end (counted from `base`) appended to
// `ends`. See RowPacker::writeParcels.
RowPacker::Written writePackerParcels(const RowPacker& packer, size_t first, size_t step, size_t count,
                                      std::span<const uint8_t> prefixes, std::optional<int32_t> firstNumber, const uint8_t* base,
                                      uint8_t*& w, const uint8_t* end, std::vector<uint32_t>& ends);

// The parcel that ends every data message: the response size the session asks for.
const Bytes& respParcel();

}  // namespace vellamar::driver
