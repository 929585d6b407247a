// The typed raw value: one database value in its wire form together with its cooked data type.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "driver/core/types.hpp"
#include "sqlaccess/value.hpp"

namespace vellamar::driver {

// Read-only bytes that keep their owner alive: a received message, a host buffer copied once,
// or bytes a value made for itself. Copies share the bytes.
class ByteView {
public:
    ByteView() = default;
    explicit ByteView(Bytes bytes);
    // A window into a shared buffer; a window reaching past the buffer is cut to what exists.
    ByteView(SharedBytes owner, size_t offset, size_t length);
    // A window that does not share ownership, for a value that lives only while the bytes' owner
    // is held elsewhere (a batch's rows, while the batch is sent).
    static ByteView borrowed(std::span<const uint8_t> bytes) {
        ByteView v;
        v.m_data = bytes.data();
        v.m_size = bytes.size();
        return v;
    }

    std::span<const uint8_t> span() const { return {m_data, m_size}; }
    const uint8_t* data() const { return m_data; }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    uint8_t operator[](size_t i) const { return m_data[i]; }
    std::string_view text() const { return {reinterpret_cast<const char*>(m_data), m_size}; }
    Bytes copy() const { return Bytes(m_data, m_data + m_size); }
    bool operator==(const ByteView& o) const;

private:
    SharedBytes m_owner;
    const uint8_t* m_data = nullptr;
    size_t m_size = 0;
};

// The plain form of a value: null, bytes, double, 8-, 16-, 32- or 64-bit integer, or text.
using NativeValue = std::variant<std::monostate, ByteView, double, int8_t, int16_t, int32_t, int64_t, std::string>;

class VellamarValue {
public:
    std::optional<Error> m_err;
    bool m_bPresent = false;
    uint16_t m_uCookedDataType = 0;
    uint8_t m_uScale = 0;
    uint64_t m_uByteCount = 0;
    ByteView m_abyValue;

    uint16_t CookedDataType() const { return m_uCookedDataType; }
    uint64_t ByteCount() const { return m_bPresent ? m_abyValue.size() : m_uByteCount; }
    bool Valid() const { return m_bPresent; }
    const std::optional<Error>& Err() const { return m_err; }
    uint8_t Scale() const;
    // Fails only for a value whose bytes are shorter than its type's width (a damaged buffer).
    Result<NativeValue> AsNativeType() const;
    std::string String() const;
    std::string displayText() const { return String(); }
};

// Bytes of a DECIMAL value with that many digits of precision.
size_t decimalWidth(uint64_t digits);

VellamarValue newVellamarValue(uint16_t cookedDataType, uint8_t scale, ByteView bytes);
VellamarValue newVellamarValue(uint16_t cookedDataType, uint8_t scale, Bytes bytes);
// A NULL of the type, sized as the type occupies on the wire in its position.
VellamarValue newVellamarBoundNull(uint16_t cookedDataType, uint8_t precision, uint64_t intervalDigits, uint8_t scale,
                                   uint64_t byteCount);
// A value that carries only an error: NULL, type 0, no bytes.
VellamarValue newVellamarValueError(Error err);

VellamarValue NewVellamarValueByteint(int8_t v);
VellamarValue NewVellamarValueSmallint(int16_t v);
VellamarValue NewVellamarValueInteger(int32_t v);
VellamarValue NewVellamarValueBigint(int64_t v);
VellamarValue NewVellamarValueFloat(double v);
VellamarValue NewVellamarValueDecimal(ByteView bytes, uint8_t scale);
VellamarValue NewVellamarValueNumber(ByteView bytes);
VellamarValue NewVellamarValueVarchar(std::string_view s);
VellamarValue NewVellamarValueChar(std::string_view s);
VellamarValue NewVellamarValueLongVarchar(std::string_view s);
VellamarValue NewVellamarValueXml(std::string_view s);
VellamarValue NewVellamarValueJson(std::string_view s);
VellamarValue NewVellamarValueDateANSI(std::string_view s);
VellamarValue NewVellamarValueTime(std::string_view s);
VellamarValue NewVellamarValueTimeWithTimeZone(std::string_view s);
VellamarValue NewVellamarValueTimestamp(std::string_view s);
VellamarValue NewVellamarValueTimestampWithTimeZone(std::string_view s);
VellamarValue NewVellamarValueVarbyte(ByteView bytes);
VellamarValue NewVellamarValueByte(ByteView bytes);
VellamarValue NewVellamarValueLongVarbyte(ByteView bytes);
VellamarValue NewVellamarValueBlobLocator(ByteView bytes);
VellamarValue NewVellamarValueClobLocator(ByteView bytes);
VellamarValue NewVellamarValueXmlLocator(ByteView bytes);
VellamarValue NewVellamarValueJsonLocator(ByteView bytes);
VellamarValue NewVellamarValueDateInteger(ByteView bytes);
VellamarValue NewVellamarValuePeriodDate(ByteView bytes);
VellamarValue NewVellamarValuePeriodTime(ByteView bytes, uint8_t scale);
VellamarValue NewVellamarValuePeriodTimeWithTimeZone(ByteView bytes, uint8_t scale);
VellamarValue NewVellamarValuePeriodTimestamp(ByteView bytes, uint8_t scale);
VellamarValue NewVellamarValuePeriodTimestampWithTimeZone(ByteView bytes, uint8_t scale);
VellamarValue NewVellamarValueLobDeferred(uint16_t cookedDataType, int32_t token);

struct TimeRange {
    uint64_t uMinUnscaledByteCount = 0;
    uint64_t uMaxUnscaledByteCount = 0;
    bool bScaled = false;
    uint64_t uMinScaledByteCount = 0;
    uint64_t uMaxScaledByteCount = 0;
};
TimeRange timeRanges(uint16_t cookedDataType);
uint8_t timeScale(uint16_t cookedDataType, uint64_t byteCount);

// The plain form of a present value of type `t`, what AsNativeType gives, as a view: a text type
// views `bytes`; any other text is written into `scratch`, which is reused, so that no allocation
// is made once it has grown. Fails like AsNativeType.
Result<sqlaccess::CellValue> plainCell(uint16_t t, uint8_t scale, std::span<const uint8_t> bytes, std::string& scratch);

class BigInt;
// Decimal text of n × 10^-scale ("5" at scale 2 is ".05", "-5" at scale 1 is "-.5").
std::string formatBigIntWithScale(const BigInt& n, int scale);
// The shortest decimal text that reads back as the same double, exponent form below 1e-4 and
// from 1e6 on.
std::string formatFloat(double v);

}  // namespace vellamar::driver
