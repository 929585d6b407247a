// The text parsers of typed values, and the text and native forms of values built from arbitrary
// wire bytes. Nothing may read past its input; what parses must print as text that parses back
// to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "driver/values/codecs.hpp"
#include "driver/values/value.hpp"

using namespace vellamar;
using namespace vellamar::driver;

namespace {

void useValue(const VellamarValue& v) {
    (void)v.String();
    (void)v.AsNativeType();
    (void)v.Scale();
    (void)v.ByteCount();
}

void checkReparse(const VellamarValue& v, VellamarValue (*parse)(std::string_view)) {
    if (v.m_err) return;
    VellamarValue back = parse(v.String());
    if (back.m_err || back.CookedDataType() != v.CookedDataType() || back.m_uScale != v.m_uScale ||
        !(back.m_abyValue == v.m_abyValue))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint16_t type = static_cast<uint16_t>(data[0] << 8 | data[1]);
    const uint8_t scale = data[2];
    Bytes exact(data + 3, data + size);
    std::string_view text(reinterpret_cast<const char*>(exact.data()), exact.size());

    // Wire bytes of any type, as a damaged response or bind buffer could carry them.
    useValue(newVellamarValue(type, scale, exact));
    useValue(newVellamarValue(static_cast<uint16_t>(400 + (type % 125) * 4), scale, exact));

    VellamarValue number = ParseVellamarValueNumber(text);
    useValue(number);
    checkReparse(number, ParseVellamarValueNumber);

    VellamarValue decimal = ParseVellamarValueDecimal(text);
    useValue(decimal);
    checkReparse(decimal, ParseVellamarValueDecimal);
    if (!decimal.m_err) {
        adjustDecimalScale(decimal, scale % 39, static_cast<uint8_t>(decimal.m_uScale + scale % 8));
        useValue(decimal);
    }

    useValue(ParseVellamarValueFloat(text));
    VellamarValue date = ParseVellamarValueDateInteger(text);
    useValue(date);
    if (!date.m_err && date.String() != text) abort();

    useValue(ParseVellamarValuePeriodDate(text));
    useValue(ParseVellamarValuePeriodTime(text));
    useValue(ParseVellamarValuePeriodTimeWithTimeZone(text));
    useValue(ParseVellamarValuePeriodTimestamp(text));
    useValue(ParseVellamarValuePeriodTimestampWithTimeZone(text));

    VellamarValue typed = newVellamarValue(type, scale, exact);
    useValue(adjustByteLength(typed, scale, scale % 39));
    return 0;
}
