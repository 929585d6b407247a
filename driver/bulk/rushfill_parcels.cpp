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

// Writes the big-endian `n`-byte prefix (the codes in use have 0, 2 or 4) of a value of `size` bytes.
inline uint8_t* putPrefix(uint8_t* w, size_t size, size_t n) {
    switch (n) {
        case 0: return w;
        case 2:
            w[0] = static_cast<uint8_t>(size >> 8);
            w[1] = static_cast<uint8_t>(size);
            return w + 2;
        case 4:
            w[0] = static_cast<uint8_t>(size >> 24);
            w[1] = static_cast<uint8_t>(size >> 16);
            w[2] = static_cast<uint8_t>(size >> 8);
            w[3] = static_cast<uint8_t>(size);
            return w + 4;
        default:
            for (size_t i = n; i-- > 0;) *w++ = static_cast<uint8_t>(i < sizeof(size) ? size >> (8 * i) : 0);
            return w;
    }
}

// Most values are a few bytes long: copied in at most two fixed-size moves that overlap, rather
// than by a call per value.
inline void copyValue(uint8_t* w, const uint8_t* from, size_t n) {
    if (n >= 8) {
        if (n > 16) {
            std::memcpy(w, from, n);
            return;
        }
        std::memcpy(w, from, 8);
        std::memcpy(w + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(w, from, 4);
        std::memcpy(w + n - 4, from + n - 4, 4);
    } else if (n > 0) {
        w[0] = from[0];
        w[n / 2] = from[n / 2];
        w[n - 1] = from[n - 1];
    }
}

size_t finishParcel(uint8_t* start, uint8_t* w, const uint8_t* end, std::optional<int32_t> number);

// Writes a row's data parcel at `start` in one walk over its values, when it ends by `end`; its
// length, or 0 when it would not end there. The short header is taken first: a parcel that
// outgrows it moves up behind the long one.
template <typename Values>
size_t writeParcel(uint8_t* const start, const uint8_t* const end, const PrefixTable& prefixes, const Values& values, size_t count,
                   std::optional<int32_t> number) {
    const size_t width = count + (number ? 1 : 0);
    const size_t bitmap = width == 0 ? 1 : (width + 7) / 8;
    if (size_t(end - start) < 4 + bitmap) return 0;
    uint8_t* const bits = start + 4;
    // A row of up to seven values (and its number) has a bitmap of one byte: cleared without a call.
    if (bitmap == 1)
        bits[0] = 0;
    else
        std::memset(bits, 0, bitmap);
    uint8_t* w = bits + bitmap;
    for (size_t i = 0; i < count; ++i) {
        const WireValue v = values(i);
        const size_t prefix = prefixOf(prefixes, v.type);
        if (!v.present) {
            const size_t zeros = prefix > 0 ? prefix : v.nullSize;
            if (size_t(end - w) < zeros) return 0;
            bits[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
            std::memset(w, 0, zeros);
            w += zeros;
            continue;
        }
        const size_t n = v.bytes.size();
        if (size_t(end - w) < prefix + n) return 0;
        w = putPrefix(w, n, prefix);
        copyValue(w, v.bytes.data(), n);
        w += n;
    }
    return finishParcel(start, w, end, number);
}

// Ends the parcel at `start` whose values end at `w`: the row's number, then its header in front.
// Its length, or 0 when it would not end by `end`.
size_t finishParcel(uint8_t* const start, uint8_t* w, const uint8_t* const end, std::optional<int32_t> number) {
    if (number) {
        if (end - w < 4) return 0;
        w = putPrefix(w, static_cast<uint32_t>(*number), 4);
    }
    size_t length = size_t(w - start);
    if (length > 0xFFFF) {
        if (end - w < 4) return 0;
        std::memmove(start + 8, start + 4, length - 4);
        length += 4;
        const uint16_t flavor = rqflavor::PCLINDICDATA | kLongHeaderBit;
        putPrefix(start, flavor, 2);
        putPrefix(start + 2, 0, 2);
        putPrefix(start + 4, length, 4);
    } else {
        putPrefix(start, rqflavor::PCLINDICDATA & 0x7FFF, 2);
        putPrefix(start + 2, length, 2);
    }
    return length;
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

std::optional<size_t> writePackerParcel(uint8_t* const start, const uint8_t* const end, const RowPacker& packer, size_t r,
                                        std::span<const uint8_t> prefixes, std::optional<int32_t> number) {
    const size_t width = prefixes.size() + (number ? 1 : 0);
    const size_t bitmap = width == 0 ? 1 : (width + 7) / 8;
    if (size_t(end - start) < 4 + bitmap) return 0;
    uint8_t* const bits = start + 4;
    if (bitmap == 1)
        bits[0] = 0;
    else
        std::memset(bits, 0, bitmap);
    uint8_t* w = bits + bitmap;
    switch (packer.writeRow(r, prefixes.data(), prefixes.size(), bits, w, end)) {
        case RowPacker::Written::Row: return finishParcel(start, w, end, number);
        case RowPacker::Written::NoRoom: return 0;
        case RowPacker::Written::Failed: break;
    }
    return std::nullopt;
}

const Bytes& respParcel() {
    static const Bytes parcel = [] {
        const uint8_t resp[2] = {0xFE, 0x50};
        return makeParcelEx(false, rqflavor::PCLRESP, {std::span<const uint8_t>(resp)});
    }();
    return parcel;
}

}  // namespace vellamar::driver
