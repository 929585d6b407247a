/*
 * Turns one row of bound values into typed values and fills a metadata entry for each.
 * validateBindValues drives the work: parameters with forced types are converted first, the rest
 * go through fromNativeKind, and each value then passes the text fallback, the deferral of large
 * values, the length check and setBindMetadata, in that order. Values and metadata are parallel
 * vectors indexed from 0, while forced types and error messages count parameters from 1. The first
 * failure ends the whole row with an error.
 */
#include "driver/values/bind_row.hpp"

#include <algorithm>
#include <optional>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/core/wire.hpp"
#include "driver/values/opaque_value.hpp"

namespace vellamar::driver {

namespace {

constexpr uint64_t kDeferredLobByteCount = 2097088000;
constexpr uint64_t kJsonByteCount = 16776192;

}  // namespace

// A plain null has no type of its own and goes as a VARCHAR null. An opaque value is accepted only
// when typedResultValue finds a typed value in it, which is returned as a copy. On nullopt
// validateBindValues refuses the parameter.
std::optional<VellamarValue> fromNativeKind(const sqlaccess::Value& v) {
    using sqlaccess::ValueKind;
    switch (sqlaccess::kindOf(v)) {
        case ValueKind::Null: return newVellamarBoundNull(TYPE_VARCHAR, 0, 0, 0, 0);
        case ValueKind::Text: return NewVellamarValueVarchar(std::get<std::string>(v));
        case ValueKind::Int8: return NewVellamarValueByteint(std::get<int8_t>(v));
        case ValueKind::Int16: return NewVellamarValueSmallint(std::get<int16_t>(v));
        case ValueKind::Int32: return NewVellamarValueInteger(std::get<int32_t>(v));
        case ValueKind::Int64: return NewVellamarValueBigint(std::get<int64_t>(v));
        case ValueKind::Double: return NewVellamarValueFloat(std::get<double>(v));
        case ValueKind::Bytes: return NewVellamarValueVarbyte(ByteView(std::get<Bytes>(v)));
        case ValueKind::Opaque:
            if (const VellamarValue* typed = typedResultValue(v)) return *typed;
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

// Relies on the type codes from TYPE_TIME to TYPE_INTERVAL_SECOND forming one range, as
// validateVellamarValue does too.
bool travelsAsTextWithoutSIP(uint16_t t) { return t == TYPE_DATE_ANSI || (t >= TYPE_TIME && t <= TYPE_INTERVAL_SECOND); }

namespace {

// Gives the number of digits that always fit the width: a signed byte ends at 127, so only 2
// digits are certain, and two bytes end at 32767, so 4 are. A count between two widths takes the
// precision of the wider one, and 0 is treated like 4 bytes.
uint8_t decimalPrecision(uint64_t byteCount) {
    switch (byteCount) {
        case 1: return 2;
        case 2: return 4;
        case 0: case 3: case 4: return 9;
        case 5: case 6: case 7: case 8: return 18;
        default: return 38;
    }
}

}  // namespace

std::string bindMetadata::String() const {
    return formatText("{%v %v %v %v %v %v %v}", m_uCookedDataType, m_uNullableDataType, m_uByteCount, m_uPrecision, m_uScale,
                      m_uIntervalDigits, m_uServerDataType);
}

// Compares stored bytes, not characters, and the limit itself stays inline: a VARCHAR of 32000
// bytes is sent as it is, one of 32001 is deferred.
bool useDeferredLob(const VellamarValue& v) {
    if (!v.m_bPresent) return false;
    const uint64_t n = v.m_abyValue.size();
    switch (v.m_uCookedDataType) {
        case TYPE_VARCHAR: case TYPE_XML: case TYPE_JSON: return n > kMaxInlineText;
        case TYPE_VARBYTE: return n > kMaxInlineBytes;
        default: return false;
    }
}

// Has to cover the same four types as useDeferredLob, because an unmapped type comes back
// unchanged and the LOB token would then be labelled with an inline type.
uint16_t deferredLobDataType(uint16_t t) {
    switch (t) {
        case TYPE_VARCHAR: return TYPE_CLOB_DEFERRED;
        case TYPE_VARBYTE: return TYPE_BLOB_DEFERRED;
        case TYPE_XML: return TYPE_XML_DEFERRED;
        case TYPE_JSON: return TYPE_JSON_DEFERRED;
        default: return t;
    }
}

bool isDeferredLobType(uint16_t t) {
    return t == TYPE_BLOB_DEFERRED || t == TYPE_CLOB_DEFERRED || t == TYPE_XML_DEFERRED || t == TYPE_JSON_DEFERRED;
}

Status validateVellamarValue(BindRequest& request, const VellamarValue& v, size_t index) {
    auto leave = traceEnterLeave(request.hasTrace(), "validateVellamarValue", [&request] { return request.debugText(); });
    const size_t parameter = index + 1;
    const uint16_t t = v.m_uCookedDataType;
    const DataTypeInfo info = dataTypeInfo(t);
    auto refuse = [&](std::string message) { return makeDriverError(request.errorOrigin(), std::nullopt, std::move(message)); };
    if (!info.bindable)
        return fail(refuse(formatText("Parameter %v has unsupported SQL data type %v %v", parameter, info.typeName, t)));
    const uint64_t n = v.ByteCount();
    // A 1-byte length prefix can state at most 255; other types get the 16-bit limit.
    const uint64_t limit = info.prefixByteCount == 1 ? 255 : 65535;
    if (n > limit)
        return fail(refuse(formatText("Parameter %v SQL data type %v %v length %v is too large", parameter, info.typeName, t, n)));
    if (t == TYPE_DECIMAL && n != 1 && n != 2 && n != 4 && n != 8 && n != 16)
        return fail(refuse(formatText("Parameter %v SQL data type %v %v invalid length %v", parameter, info.typeName, t, n)));
    // A NUMBER takes at most 19 bytes, 2 for the scale and 17 for the digits, which is also the
    // byte count that setBindMetadata states.
    if (t == TYPE_NUMBER && n >= 20)
        return fail(refuse(formatText("Parameter %v SQL data type %v %v length %v is too large", parameter, info.typeName, t, n)));
    // The forms with and without a fraction have separate length ranges, so a length that falls
    // between the two is refused.
    if (t >= TYPE_TIME && t <= TYPE_INTERVAL_SECOND) {
        const TimeRange r = timeRanges(t);
        const bool unscaled = n >= r.uMinUnscaledByteCount && n <= r.uMaxUnscaledByteCount;
        const bool scaled = r.bScaled && n >= r.uMinScaledByteCount && n <= r.uMaxScaledByteCount;
        if (!unscaled && !scaled)
            return fail(refuse(formatText("Parameter %v SQL data type %v %v invalid length %v", parameter, info.typeName, t, n)));
    }
    if (request.hasDebug())
        debugLog(formatText("validateVellamarValue: iParam=%v uCookedDataType=%v sTypeName=%v ByteCount=%v", index, t,
                          info.typeName, n));
    return {};
}

void setBindMetadata(BindRequest& request, const VellamarValue& v, bindMetadata& entry, const escParamDataTypeMetadata& f) {
    auto leave = traceEnterLeave(
        request.hasTrace(), "setBindMetadata",
        [&] { return formatText("%v %v %v", request.debugText(), entry.String(), forcedTypeText(f)); },
        [&request, &entry] { return formatText("%v %v", request.debugText(), entry.String()); });
    const uint64_t b = v.ByteCount();
    // Type 0 means that nothing has set the entry yet. An entry that already has a type keeps it,
    // and the switch below goes by that type, not by the value's. The nullable code is the type
    // with its lowest bit set: 496 gives 497.
    if (entry.m_uCookedDataType == 0) {
        entry.m_uCookedDataType = v.m_uCookedDataType;
        entry.m_uNullableDataType = static_cast<uint16_t>(v.m_uCookedDataType | 1);
        entry.m_uByteCount = b;
    }
    uint64_t byteCount = b;
    uint8_t precision = 0;
    uint8_t scale = 0;
    uint16_t digits = 0;
    const uint16_t t = entry.m_uCookedDataType;
    switch (t) {
        case TYPE_BLOB_DEFERRED: case TYPE_CLOB_DEFERRED: case TYPE_XML_DEFERRED:
            // A deferred value holds only a token, so its own length says nothing about the size
            // of the data.
            byteCount = kDeferredLobByteCount;
            break;
        case TYPE_JSON: case TYPE_JSON_LOCATOR: case TYPE_JSON_DEFERRED:
            byteCount = kJsonByteCount;
            break;
        case TYPE_VARCHAR: case TYPE_VARBYTE:
            // A forced length can widen the parameter but not narrow it: with 20 forced, a 5-byte
            // text states 20 and a 30-byte text states 30.
            byteCount = std::max(b, f.m_uByteCount);
            break;
        case TYPE_LONG_VARCHAR: byteCount = std::max<uint64_t>(b, kMaxInlineText); break;
        case TYPE_LONG_VARBYTE: byteCount = std::max<uint64_t>(b, kMaxInlineBytes); break;
        case TYPE_DECIMAL:
            precision = decimalPrecision(b);
            scale = v.Scale();
            break;
        case TYPE_NUMBER:
            byteCount = 19;
            precision = 128;
            scale = 128;
            break;
        case TYPE_TIME: case TYPE_TIMESTAMP: case TYPE_TIME_WITH_TIME_ZONE: case TYPE_TIMESTAMP_WITH_TIME_ZONE:
        case TYPE_PERIOD_DATE: case TYPE_PERIOD_TIME: case TYPE_PERIOD_TIME_WITH_TIME_ZONE:
            precision = static_cast<uint8_t>(b);
            scale = std::max(v.Scale(), f.m_uScale);
            break;
        // A period holds two bounds of 10 bytes each, or 12 each with a time zone in the next
        // case, so its length is fixed.
        case TYPE_PERIOD_TIMESTAMP:
            byteCount = 20;
            precision = 20;
            scale = std::max(v.Scale(), f.m_uScale);
            break;
        case TYPE_PERIOD_TIMESTAMP_WITH_TIME_ZONE:
            byteCount = 24;
            precision = 24;
            scale = std::max(v.Scale(), f.m_uScale);
            break;
        default:
            if (isIntervalType(t) && request.sendSIP()) {
                const uint8_t s = v.Scale();
                const TimeRange r = timeRanges(t);
                // Derives the digits from the text length. Without a fraction the shortest length
                // means 1 digit and each further byte adds one. With a fraction its digits are
                // taken off: 4 bytes above the minimum at scale 3 give 4 - 3 + 2 = 3. The
                // subtraction is unsigned, so the length check has to come first.
                const uint16_t d = s != 0 ? static_cast<uint16_t>(b - r.uMinScaledByteCount - s + 2)
                                          : static_cast<uint16_t>(b - r.uMinUnscaledByteCount + 1);
                scale = std::max(s, f.m_uScale);
                digits = std::max(d, f.m_uIntervalDigits);
            }
            break;
    }
    // Each field keeps its own maximum, so the entry may combine the scale of one value with the
    // length of another.
    entry.m_uScale = std::max(entry.m_uScale, scale);
    entry.m_uByteCount = std::max(entry.m_uByteCount, byteCount);
    entry.m_uPrecision = std::max(entry.m_uPrecision, precision);
    entry.m_uIntervalDigits = std::max(entry.m_uIntervalDigits, digits);
}

Result<BoundRow> validateBindValues(BindRequest& request, std::span<const sqlaccess::Value> row) {
    auto leave = traceEnterLeave(request.hasTrace(), "validateBindValues", [&request] { return request.debugText(); });
    const ErrorOrigin* origin = request.errorOrigin();
    const size_t n = row.size();
    if (n > kMaxBoundValues) return fail(makeDriverError(origin, std::nullopt, formatText("Too many bound parameter values: %v", n)));

    BoundRow out;
    out.metadata.resize(n);
    out.values.resize(n);
    std::vector<bool> converted(n, false);

    // Every forced number is checked before any value is converted, so that a request that fails
    // here has registered no deferred LOB and changed nothing.
    const ForcedParameterTypes& forced = request.forcedTypes();
    for (const auto& [number, type] : forced)
        if (auto st = checkForcedParameterNumber(origin, number, n); !st) return fail(st.error());
    // A loop of its own, so that every mapping is accepted before the first value is converted.
    // Using number - 1 as an index relies on the range check above.
    for (const auto& [number, type] : forced) {
        const size_t i = static_cast<size_t>(number - 1);
        if (auto st = validateMappedValue(request, number, type.m_uCookedDataType, row[i]); !st) return fail(st.error());
    }
    for (const auto& [number, type] : forced) {
        const size_t i = static_cast<size_t>(number - 1);
        out.values[i] = convertMappedValue(request, type, out.metadata[i], row[i]);
        converted[i] = true;
    }

    static const escParamDataTypeMetadata kNoForcedType{};
    for (size_t i = 0; i < n; ++i) {
        if (request.hasDebug()) debugLog(formatText("validateBindValues: iParam=%v TypeOf=%v", i, boundKindName(row[i])));
        VellamarValue v;
        if (converted[i]) {
            v = std::move(out.values[i]);
        } else if (auto native = fromNativeKind(row[i])) {
            v = std::move(*native);
        } else {
            return fail(makeDriverError(origin, std::nullopt,
                                        formatText("Parameter %v is unexpected native data type %v", i + 1, boundKindName(row[i]))));
        }
        // Converters report failure inside the value, so this test has to come before the steps
        // below replace v and lose the cause.
        if (v.m_err)
            return fail(makeDriverError(origin, v.m_err, formatText("Parameter %v is an invalid value", i + 1)));
        // Comes before the deferral and the metadata so that both see the VARCHAR.
        if (!request.sendSIP() && travelsAsTextWithoutSIP(v.m_uCookedDataType))
            v = v.m_bPresent ? NewVellamarValueVarchar(v.String()) : newVellamarBoundNull(TYPE_VARCHAR, 0, 0, 0, 0);
        if (useDeferredLob(v)) {
            // The registered bytes get their own shared copy because v, which holds them now, is
            // about to be replaced by the token.
            auto token = request.registerDeferredLob(std::make_shared<const Bytes>(v.m_abyValue.copy()));
            if (!token) return fail(makeDriverError(origin, token.error(), formatText("Parameter %v is an invalid value", i + 1)));
            v = NewVellamarValueLobDeferred(deferredLobDataType(v.m_uCookedDataType), *token);
        }
        // Must follow the deferral, or a text of 100000 bytes would fail the 65535 limit before a
        // token could stand in for it.
        if (auto st = validateVellamarValue(request, v, i); !st) return fail(st.error());
        auto it = forced.find(static_cast<int64_t>(i + 1));
        setBindMetadata(request, v, out.metadata[i], it != forced.end() ? it->second : kNoForcedType);
        out.values[i] = std::move(v);
    }
    return out;
}

}  // namespace vellamar::driver
