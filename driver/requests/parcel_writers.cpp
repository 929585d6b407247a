/*
 * Encodes bound parameters into the parcels of a request: two writers describe the columns from
 * their bind metadata, and the third writes one row of values. The two descriptions differ in
 * form, one a list of self-sized items, the other a count followed by fixed-size entries.
 * `m_bUseLOB` picks the flavor and field widths of the second description and also the flavor of
 * the row parcel, so both must be composed under the same setting. Each writer fills a buffer of
 * its own and changes nothing in the object.
 */
#include <algorithm>
#include <optional>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/requests/request_flavors.hpp"
#include "driver/requests/rows.hpp"
#include "driver/core/wire.hpp"
#include "driver/core/types.hpp"

namespace vellamar::driver {

namespace {

// Types whose length slot in the DataInfo parcel holds precision and scale; any other type puts
// its byte count there.
bool takesPrecisionAndScale(uint16_t cooked) {
    switch (cooked) {
        case TYPE_DECIMAL:
        case TYPE_NUMBER:
        case TYPE_PERIOD_DATE:
        case TYPE_PERIOD_TIME:
        case TYPE_PERIOD_TIME_WITH_TIME_ZONE:
        case TYPE_PERIOD_TIMESTAMP:
        case TYPE_PERIOD_TIMESTAMP_WITH_TIME_ZONE: return true;
        default: return false;
    }
}

Bytes frame(uint16_t flavor, const Bytes& body) {
    return makeParcelEx(false, flavor, {std::span<const uint8_t>(body)});
}

}  // namespace

Bytes VellamarRows::composeStatementInfoParcel(const std::vector<bindMetadata>& bindMetadataValue) const {
    auto leave = traceEnterLeave(hasTrace(), "composeStatementInfoParcel", [this] { return String(); });
    Bytes body;
    ByteWriter w(body);
    for (const auto& m : bindMetadataValue) {
        const bool structured = m.m_uServerDataType != 0;
        w.u16(structured ? 5 : 2);  // StructContent : LimitedContent
        w.u16(8);                   // ParamValue
        // Length of the item's body, without its three leading fields: 2 + 8 + 2 + 2 + 2 = 16
        // bytes, and 6 + 2 more for the structured form. It must change together with the writes
        // below.
        w.u16(structured ? 24 : 16);
        w.u16(m.m_uNullableDataType);
        w.u64(m.m_uByteCount);
        w.u16(m.m_uPrecision);
        w.u16(m.m_uIntervalDigits);
        w.u16(m.m_uScale);
        if (structured) {
            w.zeros(6);
            w.u16(m.m_uServerDataType);
        }
    }
    // The closing item has an empty body, hence length 0; it is written even when there are no
    // columns.
    w.u16(4);  // EndOfList
    w.u16(8);
    w.u16(0);
    return frame(rqflavor::PCLSTATEMENTINFO, body);
}

Bytes VellamarRows::composeDataInfoParcel(const std::vector<bindMetadata>& bindMetadataValue) const {
    auto leave = traceEnterLeave(hasTrace(), "composeDataInfoParcel", [this] { return String(); });
    Bytes body;
    ByteWriter w(body);
    if (m_bUseLOB)
        w.u32(static_cast<uint32_t>(bindMetadataValue.size()));
    else
        w.u16(static_cast<uint16_t>(bindMetadataValue.size()));
    for (const auto& m : bindMetadataValue) {
        w.u16(m.m_uNullableDataType);
        // Both branches fill the same width, 2 bytes or 8 with LOB, so an entry is 4 or 10 bytes
        // whatever its type.
        if (takesPrecisionAndScale(m.m_uCookedDataType)) {
            if (m_bUseLOB) {
                w.u32(m.m_uPrecision);
                w.u32(m.m_uScale);
            } else {
                w.u8(m.m_uPrecision);
                w.u8(m.m_uScale);
            }
        } else if (m_bUseLOB) {
            w.u64(m.m_uByteCount);
        } else {
            w.u16(static_cast<uint16_t>(m.m_uByteCount));
        }
    }
    return frame(m_bUseLOB ? rqflavor::PCLDATAINFOX : rqflavor::PCLDATAINFO, body);
}

Bytes VellamarRows::composeDataParcel(std::span<const VellamarValue> row) const {
    auto leave = traceEnterLeave(hasTrace(), "composeDataParcel", [this] { return String(); });
    // The parcel is sized first and written once: a batch writes one for each of its rows.
    const size_t bitmap = (row.size() + 7) / 8 == 0 ? 1 : (row.size() + 7) / 8;
    // These sums must mirror the writing loop below, because the header's length is written before
    // the values.
    size_t bodyLength = bitmap;
    for (const auto& v : row) {
        const int prefix = dataTypeInfo(v.m_uCookedDataType).prefixByteCount;
        if (!v.m_bPresent)
            bodyLength += prefix > 0 ? static_cast<size_t>(prefix) : v.m_uByteCount;
        else
            bodyLength += static_cast<size_t>(std::max(prefix, 0)) + v.m_abyValue.size();
    }
    const uint16_t flavor = m_bUseLOB ? rqflavor::PCLMULTIPARTINDICDATA : rqflavor::PCLINDICDATA;
    // The short length field counts its own 4 header bytes: a body of 65531 gives 65535 and still
    // fits, while 65532 takes the 8-byte header and gives 65540.
    const bool longHeader = bodyLength + 4 > 0xFFFF;
    Bytes parcel;
    parcel.reserve((longHeader ? 8 : 4) + bodyLength);
    ByteWriter w(parcel);
    if (longHeader) {
        w.u16(static_cast<uint16_t>(flavor | kLongHeaderBit));
        w.u16(0);
        w.u32(static_cast<uint32_t>(bodyLength + 8));
    } else {
        w.u16(static_cast<uint16_t>(flavor & 0x7FFF));
        w.u16(static_cast<uint16_t>(bodyLength + 4));
    }
    const size_t bits = parcel.size();
    w.zeros(bitmap);
    // A set bit marks a null, highest bit first: column 9 sets 0x40 in the second bitmap byte.
    for (size_t i = 0; i < row.size(); ++i)
        if (!row[i].m_bPresent) parcel[bits + i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    for (const auto& v : row) {
        const int prefix = dataTypeInfo(v.m_uCookedDataType).prefixByteCount;
        if (!v.m_bPresent) {
            // A null still takes up room: a zero length prefix, or the full fixed width in zeros
            // when the type has no prefix.
            w.zeros(prefix > 0 ? static_cast<size_t>(prefix) : v.m_uByteCount);
            continue;
        }
        const size_t n = v.m_abyValue.size();
        switch (prefix) {
            case 1: w.u8(static_cast<uint8_t>(n)); break;
            case 2: w.u16(static_cast<uint16_t>(n)); break;
            case 8: w.u64(n); break;
            default: break;
        }
        w.bytes(v.m_abyValue.span());
    }
    return parcel;
}

}  // namespace vellamar::driver
