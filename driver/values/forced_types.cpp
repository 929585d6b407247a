/*
 * Turns a bound value into a typed value of the data type that a request forces on its parameter.
 * Control is meant to run in three steps: checkForcedParameterNumber tests the number,
 * validateMappedValue tests the kind of the host's value, and convertMappedValue builds a NULL or
 * a present value. The second step has to come before the third, which reads integers without
 * looking at the kind. The first two steps report a refusal as a Status, while the conversion
 * leaves its error inside the value it returns. The dataset types also touch the request's
 * deferred-LOB registry and the parameter's bind metadata.
 */
#include "driver/values/forced_types.hpp"

#include <limits>
#include <optional>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/core/wire.hpp"
#include "driver/values/codecs.hpp"
#include "driver/values/opaque_value.hpp"

namespace vellamar::driver {

namespace {

// Groups the forced types by the kind of host value they take: bytes for Locator and Bytes, text
// for Text, an int64 for Integer. Other stands for types without a rule here.
enum class ForcedClass { Locator, Text, Integer, Bytes, Other };

// Maps a forced type code to its class. The literals 512 and 516 are the values of kDatasetAvro
// and kDatasetCsv, which are declared further down; a change to one must reach the other.
ForcedClass forcedClass(uint16_t t) {
    switch (t) {
        case TYPE_BLOB_LOCATOR: case TYPE_CLOB_LOCATOR: case TYPE_XML_LOCATOR: case TYPE_JSON_LOCATOR:
            return ForcedClass::Locator;
        case TYPE_VARCHAR: case TYPE_CHAR: case TYPE_LONG_VARCHAR: case TYPE_FLOAT: case TYPE_DECIMAL: case 516:
        case TYPE_NUMBER: case TYPE_DATE_ANSI: case TYPE_DATE_INTEGER: case TYPE_XML: case TYPE_JSON:
            return ForcedClass::Text;
        case TYPE_INTEGER: case TYPE_SMALLINT: case TYPE_BIGINT: case TYPE_BYTEINT:
            return ForcedClass::Integer;
        case 512: case TYPE_VARBYTE: case TYPE_BYTE: case TYPE_LONG_VARBYTE:
            return ForcedClass::Bytes;
        default:
            break;
    }
    // Both range tests rest on the numeric order of the type codes, ends included, so a code that
    // lies between the ends counts as text even if it has no name of its own.
    if (t >= TYPE_TIME && t <= TYPE_INTERVAL_SECOND) return ForcedClass::Text;
    if (t >= TYPE_PERIOD_DATE && t <= TYPE_PERIOD_TIMESTAMP_WITH_TIME_ZONE) return ForcedClass::Text;
    return ForcedClass::Other;
}

// The dataset codes choose two things: the deferred LOB type of the value and the server data type
// in the metadata. So 512 leads to TYPE_BLOB_DEFERRED with 513, and 516 to TYPE_CLOB_DEFERRED with
// 517.
constexpr uint16_t kDatasetAvro = 512;
constexpr uint16_t kDatasetCsv = 516;
constexpr uint16_t kServerDataTypeAvro = 513;
constexpr uint16_t kServerDataTypeCsv = 517;

std::string_view typeName(uint16_t t) { return dataTypeInfo(t).typeName; }

// The view points into the string held by `v` and must not outlive it. Another kind gives an empty
// view, not an error, which lets forcedPresent call this before it looks at the type.
std::string_view textOf(const sqlaccess::Value& v) {
    const auto* s = std::get_if<std::string>(&v);
    return s ? std::string_view(*s) : std::string_view();
}

// As with textOf, another kind gives an empty view, so a mismatch goes unnoticed here and has to
// be refused earlier by validateMappedValue.
ByteView bytesOf(const sqlaccess::Value& v) {
    const auto* b = std::get_if<Bytes>(&v);
    return b ? ByteView(*b) : ByteView();
}

// The integer in the forced width; outside the width's signed range the value carries an error
// instead of reaching the database cut to another number.
VellamarValue forcedInteger(uint16_t t, int64_t n) {
    // Both bounds are allowed values: for TYPE_BYTEINT, 127 and -128 pass, while 128 gives a value
    // that carries the error.
    auto outside = [&](int64_t lo, int64_t hi) {
        return n < lo || n > hi
                   ? std::optional(newVellamarValueError(formatError(
                         std::nullopt, "Value %v is outside the range %v to %v of data type %v", n, lo, hi, typeName(t))))
                   : std::nullopt;
    };
    switch (t) {
        case TYPE_BYTEINT:
            if (auto e = outside(std::numeric_limits<int8_t>::min(), std::numeric_limits<int8_t>::max())) return *e;
            return NewVellamarValueByteint(static_cast<int8_t>(n));
        case TYPE_SMALLINT:
            if (auto e = outside(std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max())) return *e;
            return NewVellamarValueSmallint(static_cast<int16_t>(n));
        case TYPE_INTEGER:
            if (auto e = outside(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max())) return *e;
            return NewVellamarValueInteger(static_cast<int32_t>(n));
        // TYPE_BIGINT is the one type that forcedPresent sends here, and it holds the whole
        // int64_t range, so no check is needed.
        default:
            return NewVellamarValueBigint(n);
    }
}

// A text of scale 1 forced to scale 3 goes through adjustDecimalScale; one of scale 4 forced to
// scale 2 skips it and has just its precision set. A text that does not parse goes back with its
// error before its scale is read.
VellamarValue forcedDecimal(std::string_view text, uint8_t p, uint8_t s) {
    VellamarValue v = ParseVellamarValueDecimal(text);
    if (v.m_err) return v;
    if (v.Scale() < s) {
        adjustDecimalScale(v, p, s);
        return v;
    }
    // More fraction digits than asked for are kept, never rounded: the database decides.
    return adjustByteLength(v, 0, p);
}

// The registry keeps the bytes until the database asks for them, which can be after the host's
// value is gone, so it gets a shared copy. The value itself carries the token, or the error if
// registration failed.
VellamarValue deferredDataset(BindRequest& request, uint16_t deferredType, ByteView bytes) {
    auto token = request.registerDeferredLob(std::make_shared<const Bytes>(bytes.copy()));
    if (!token) return newVellamarValueError(token.error());
    return NewVellamarValueLobDeferred(deferredType, *token);
}

// A NULL of the forced type, with the sizes of the forced metadata that the type takes.
VellamarValue forcedNull(const escParamDataTypeMetadata& f) {
    const uint16_t t = f.m_uCookedDataType;
    switch (t) {
        // The sizes are passed by position after the type: precision, interval digits, scale, byte
        // count. Those that the type does not use stay 0.
        case TYPE_CHAR: case TYPE_BYTE:
            return newVellamarBoundNull(t, 0, 0, 0, f.m_uByteCount);
        case TYPE_DECIMAL:
            return newVellamarBoundNull(t, f.m_uPrecision, 0, f.m_uScale, 0);
        // A NULL dataset takes the deferred LOB type but registers nothing, as there are no bytes
        // to ask for later.
        case kDatasetAvro:
            return newVellamarBoundNull(TYPE_BLOB_DEFERRED, 0, 0, 0, 0);
        case kDatasetCsv:
            return newVellamarBoundNull(TYPE_CLOB_DEFERRED, 0, 0, 0, 0);
        default:
            // The period range starts at TYPE_PERIOD_TIME here, not at TYPE_PERIOD_DATE as in
            // forcedClass, so a NULL period of dates carries no scale or interval digits.
            if ((t >= TYPE_TIME && t <= TYPE_INTERVAL_SECOND) ||
                (t >= TYPE_PERIOD_TIME && t <= TYPE_PERIOD_TIMESTAMP_WITH_TIME_ZONE))
                return newVellamarBoundNull(t, 0, f.m_uIntervalDigits, f.m_uScale, 0);
            return newVellamarBoundNull(t, 0, 0, 0, 0);
    }
}

// A present value as the forced type makes it from the host's text or bytes.
VellamarValue forcedPresent(BindRequest& request, const escParamDataTypeMetadata& f, const sqlaccess::Value& v) {
    const uint16_t t = f.m_uCookedDataType;
    VellamarValue out;
    const std::string_view text = textOf(v);
    switch (t) {
        case TYPE_BLOB_LOCATOR: out = NewVellamarValueBlobLocator(bytesOf(v)); break;
        case TYPE_CLOB_LOCATOR: out = NewVellamarValueClobLocator(bytesOf(v)); break;
        case TYPE_XML_LOCATOR: out = NewVellamarValueXmlLocator(bytesOf(v)); break;
        case TYPE_JSON_LOCATOR: out = NewVellamarValueJsonLocator(bytesOf(v)); break;
        case TYPE_VARCHAR: out = NewVellamarValueVarchar(text); break;
        case TYPE_CHAR:
            out = NewVellamarValueChar(text);
            // A byte count of 0 means that no length was forced, and the value keeps the length of
            // its text. TYPE_BYTE follows the same rule below.
            if (f.m_uByteCount > 0) out = adjustByteLength(out, f.m_uByteCount, 0);
            break;
        case TYPE_LONG_VARCHAR: out = NewVellamarValueLongVarchar(text); break;
        case TYPE_XML: out = NewVellamarValueXml(text); break;
        case TYPE_JSON: out = NewVellamarValueJson(text); break;
        case TYPE_FLOAT: out = ParseVellamarValueFloat(text); break;
        case TYPE_DECIMAL: out = forcedDecimal(text, f.m_uPrecision, f.m_uScale); break;
        case TYPE_NUMBER: out = ParseVellamarValueNumber(text); break;
        case TYPE_BYTEINT: case TYPE_SMALLINT: case TYPE_INTEGER: case TYPE_BIGINT:
            // std::get throws std::bad_variant_access for another kind, so this line depends on
            // validateMappedValue having accepted the value.
            out = forcedInteger(t, std::get<int64_t>(v));
            break;
        case TYPE_VARBYTE: out = NewVellamarValueVarbyte(bytesOf(v)); break;
        case TYPE_BYTE:
            out = NewVellamarValueByte(bytesOf(v));
            if (f.m_uByteCount > 0) out = adjustByteLength(out, f.m_uByteCount, 0);
            break;
        case TYPE_LONG_VARBYTE: out = NewVellamarValueLongVarbyte(bytesOf(v)); break;
        case TYPE_DATE_ANSI: out = NewVellamarValueDateANSI(text); break;
        case TYPE_DATE_INTEGER: out = ParseVellamarValueDateInteger(text); break;
        case TYPE_PERIOD_DATE: out = ParseVellamarValuePeriodDate(text); break;
        case TYPE_PERIOD_TIME: out = ParseVellamarValuePeriodTime(text); break;
        case TYPE_PERIOD_TIME_WITH_TIME_ZONE: out = ParseVellamarValuePeriodTimeWithTimeZone(text); break;
        case TYPE_PERIOD_TIMESTAMP: out = ParseVellamarValuePeriodTimestamp(text); break;
        case TYPE_PERIOD_TIMESTAMP_WITH_TIME_ZONE: out = ParseVellamarValuePeriodTimestampWithTimeZone(text); break;
        case kDatasetAvro: out = deferredDataset(request, TYPE_BLOB_DEFERRED, bytesOf(v)); break;
        // The temporary Bytes lives until the end of this statement, which is enough because
        // deferredDataset makes its own copy before it returns.
        case kDatasetCsv: out = deferredDataset(request, TYPE_CLOB_DEFERRED, ByteView(Bytes(text.begin(), text.end()))); break;
        default:
            // Times, timestamps and intervals go in as the bytes of the host's text, without
            // parsing here, unlike the period types above.
            if (t >= TYPE_TIME && t <= TYPE_INTERVAL_SECOND) {
                out = newVellamarValue(t, 0, Bytes(text.begin(), text.end()));
            } else if (const auto* typed = typedResultValue(v)) {
                // A forced type outside the table takes no check; a typed value stays what it is.
                out = *typed;
            } else {
                out = newVellamarValueError(formatError(std::nullopt, "Data type %v cannot be forced on a value of kind %v",
                                                        t, boundKindName(v)));
            }
            break;
    }
    return out;
}

}  // namespace

std::string forcedTypeText(const escParamDataTypeMetadata& m) {
    return formatText("{%v %v %v %v %v}", m.m_uCookedDataType, m.m_uIntervalDigits, m.m_uByteCount, m.m_uPrecision,
                    m.m_uScale);
}

std::string boundKindName(const sqlaccess::Value& v) {
    using sqlaccess::ValueKind;
    const ValueKind kind = sqlaccess::kindOf(v);
    switch (kind) {
        case ValueKind::Null: return "<nil>";
        case ValueKind::Time: return "time.Time";
        case ValueKind::Batch: return "[][]driver.Value";
        // A slot can hold an empty pointer; it is named like a null value instead of being
        // dereferenced.
        case ValueKind::Opaque: {
            const auto& o = std::get<std::shared_ptr<const sqlaccess::OpaqueValue>>(v);
            return o ? std::string(o->typeName()) : std::string("<nil>");
        }
        default:
            // The plain kinds go by the names that the kinds carry everywhere.
            return std::string(sqlaccess::kindName(kind));
    }
}

Status checkForcedParameterNumber(const ErrorOrigin* origin, int64_t number, uint64_t count) {
    if (number < 1)
        return fail(makeDriverError(
            origin, std::nullopt,
            formatText("Parameter number %v specified in the vellamar_parameter escape function must be 1 or more", number)));
    // The test for numbers below 1 must come first: the cast would turn -1 into
    // 18446744073709551615 and report it as exceeding the count. With a count of 3, the numbers 1
    // to 3 pass; with 0, none does.
    if (static_cast<uint64_t>(number) > count)
        return fail(makeDriverError(
            origin, std::nullopt,
            formatText("Parameter number %v specified in the vellamar_parameter escape function exceeds the parameter count %v",
                       number, count)));
    return {};
}

Status validateMappedValue(BindRequest& request, int64_t parameter, uint16_t forcedType, const sqlaccess::Value& v) {
    auto leave = traceEnterLeave(request.hasTrace(), "validateMappedValue", [&request] { return request.debugText(); });
    using sqlaccess::ValueKind;
    const ValueKind kind = sqlaccess::kindOf(v);
    const bool null = kind == ValueKind::Null;
    auto refuse = [&](std::string message) { return makeDriverError(request.errorOrigin(), std::nullopt, std::move(message)); };
    switch (forcedClass(forcedType)) {
        // The one class that refuses a null: a locator has to be bytes, whereas the classes below
        // let a null through to become a typed NULL.
        case ForcedClass::Locator:
            if (kind != ValueKind::Bytes)
                return fail(refuse(formatText("Parameter %v, locator value must be a byte array not %v", parameter, boundKindName(v))));
            break;
        case ForcedClass::Text:
            if (!null && kind != ValueKind::Text)
                return fail(refuse(formatText("Parameter %v %v value must be string not %v", parameter, typeName(forcedType),
                                       boundKindName(v))));
            break;
        case ForcedClass::Integer:
            if (!null && kind != ValueKind::Int64)
                return fail(refuse(formatText("Parameter %v %v value must be int64 not %v", parameter, typeName(forcedType),
                                       boundKindName(v))));
            break;
        case ForcedClass::Bytes:
            if (!null && kind != ValueKind::Bytes)
                return fail(refuse(formatText("Parameter %v, %v value must be a byte array not %v", parameter, typeName(forcedType),
                                       boundKindName(v))));
            break;
        // Passing here is not yet acceptance: forcedPresent takes a typed value as it is and
        // answers another present value with an error inside the result.
        case ForcedClass::Other:
            break;
    }
    return {};
}

VellamarValue convertMappedValue(BindRequest& request, escParamDataTypeMetadata f, bindMetadata& metadata,
                                 const sqlaccess::Value& v) {
    // Declared before `leave` because the second callback reads it by reference: locals are
    // destroyed in reverse order, so `out` outlasts `leave`.
    VellamarValue out;
    auto leave = traceEnterLeave(
        request.hasTrace(), "convertMappedValue", [&] { return formatText("%v %v", request.debugText(), forcedTypeText(f)); },
        [&request, &out] { return formatText("%v %v", request.debugText(), out.m_uCookedDataType); });
    const uint16_t t = f.m_uCookedDataType;
    // Set before the value is looked at, so a NULL dataset gets its server data type too. For
    // other forced types the metadata stays as the caller passed it.
    if (t == kDatasetAvro) metadata.m_uServerDataType = kServerDataTypeAvro;
    if (t == kDatasetCsv) metadata.m_uServerDataType = kServerDataTypeCsv;

    // Only the null kind makes a NULL; an empty string or empty byte array is a present value and
    // goes through the conversion of its type.
    out = std::holds_alternative<sqlaccess::Null>(v) ? forcedNull(f) : forcedPresent(request, f, v);
    return out;
}

}  // namespace vellamar::driver
