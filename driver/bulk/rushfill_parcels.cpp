// A RushFill row's data parcel, written in one walk over its values.
#include "driver/bulk/rushfill_parcels.hpp"

#include <algorithm>
#include <cstring>

#include "driver/requests/request_flavors.hpp"

namespace vellamar::driver {

namespace {

// The bytes of one data parcel: a null bit per value (the row number's included), then each
// value behind its length prefix, a NULL as zeros of its wire size. Written in one walk straight
// from where the values lie; sized apart only for the error of a row too large for any message.
struct WireValue {
    bool present = false;
    uint16_t type = 0;
    uint32_t nullSize = 0;
    std::span<const uint8_t> bytes;
};

inline WireValue wireValue(const PackedStore& store, const PackedValue& p) {
    return {p.present(), p.type, p.present() ? 0 : p.size, store.bytes(p)};
}
inline WireValue wireValue(const VellamarValue& v) {
    return {v.m_bPresent, v.m_uCookedDataType, static_cast<uint32_t>(v.m_uByteCount), v.m_abyValue.span()};
}

template <typename Values>
size_t parcelSize(const Values& values, size_t count, bool numbered) {
    const size_t width = count + (numbered ? 1 : 0);
    size_t body = width == 0 ? 1 : (width + 7) / 8;
    const PrefixTable& prefixes = prefixTable();
    for (size_t i = 0; i < count; ++i) {
        const WireValue v = values(i);
        const size_t prefix = prefixOf(prefixes, v.type);
        body += v.present ? prefix + v.bytes.size() : (prefix > 0 ? prefix : v.nullSize);
    }
    if (numbered) body += 4;
    return body + (body + 4 > 0xFFFF ? 8 : 4);
}

// Writes a row's data parcel at `start` in one walk over its values, when it ends by `end`; its
// length, or 0 when it would not end there. The short header is taken first: a parcel that
// outgrows it moves up behind the long one.
template <typename Values>
size_t writeParcel(uint8_t* const start, const uint8_t* const end, const PrefixTable& prefixes, const Values& values, size_t count,
                   std::optional<int32_t> number) {
    uint8_t* w = beginDataParcel(start, end, count + (number ? 1 : 0));
    if (!w) return 0;
    for (size_t i = 0; i < count; ++i) {
        const WireValue v = values(i);
        const size_t prefix = prefixOf(prefixes, v.type);
        const bool fits = v.present ? putWireValue(w, end, prefix, v.bytes.data(), v.bytes.size())
                                    : putWireNull(w, end, prefix, v.nullSize, start + 4, i);
        if (!fits) return 0;
    }
    return finishDataParcel(start, w, end, number, rqflavor::PCLINDICDATA);
}

}  // namespace

const PrefixTable& prefixTable() {
    static const PrefixTable table = [] {
        PrefixTable prefixes{};
        for (size_t code = 0; code < prefixes.size(); ++code)
            prefixes[code] = static_cast<uint8_t>(std::max(0, dataTypeInfo(static_cast<uint16_t>(code)).prefixByteCount));
        return prefixes;
    }();
    return table;
}

size_t dataParcelSize(const PackedStore& store, size_t r, bool numbered) {
    const auto row = store.row(r);
    return parcelSize([&](size_t i) { return wireValue(store, row[i]); }, row.size(), numbered);
}
size_t dataParcelSize(const std::vector<VellamarValue>& row, bool numbered) {
    return parcelSize([&](size_t i) { return wireValue(row[i]); }, row.size(), numbered);
}
size_t writeDataParcel(uint8_t* at, const uint8_t* end, const PrefixTable& prefixes, const PackedStore& store, size_t r,
                       std::optional<int32_t> number) {
    const auto row = store.row(r);
    return writeParcel(at, end, prefixes, [&](size_t i) { return wireValue(store, row[i]); }, row.size(), number);
}
size_t writeDataParcel(uint8_t* at, const uint8_t* end, const PrefixTable& prefixes, const std::vector<VellamarValue>& row,
                       std::optional<int32_t> number) {
    return writeParcel(at, end, prefixes, [&](size_t i) { return wireValue(row[i]); }, row.size(), number);
}

RowPacker::Written writePackerParcels(const RowPacker& packer, size_t first, size_t step, size_t count,
                                      std::span<const uint8_t> prefixes, std::optional<int32_t> firstNumber, const uint8_t* base,
                                      uint8_t*& w, const uint8_t* end, std::vector<uint32_t>& ends) {
    const RowPacker::ParcelRun run{first, step, count, prefixes, firstNumber, rqflavor::PCLINDICDATA};
    return packer.writeParcels(run, base, w, end, ends);
}

const Bytes& respParcel() {
    static const Bytes parcel = [] {
        const uint8_t resp[2] = {0xFE, 0x50};
        return makeParcelEx(false, rqflavor::PCLRESP, {std::span<const uint8_t>(resp)});
    }();
    return parcel;
}

}  // namespace vellamar::driver
