#include "driver/values/batch_rows.hpp"

#include <algorithm>
#include <optional>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/core/errors.hpp"
#include "driver/core/wire.hpp"
#include "driver/values/bind_row.hpp"
#include "driver/values/codecs.hpp"

namespace vellamar::driver {

namespace {

const escParamDataTypeMetadata kNoForcedType{};

const escParamDataTypeMetadata& forcedFor(const ForcedParameterTypes& forced, size_t i) {
    auto it = forced.find(static_cast<int64_t>(i + 1));
    return it != forced.end() ? it->second : kNoForcedType;
}

bool mayTurnDeferred(uint16_t t) { return t == TYPE_VARCHAR || t == TYPE_VARBYTE || t == TYPE_XML || t == TYPE_JSON; }

Result<VellamarValue> deferred(BindRequest& request, const VellamarValue& v, uint16_t type, size_t parameter) {
    auto token = request.registerDeferredLob(std::make_shared<const Bytes>(v.m_abyValue.copy()));
    if (!token)
        return fail(makeDriverError(request.errorOrigin(), token.error(), goFormat("Parameter %v is an invalid value", parameter)));
    return NewVellamarValueLobDeferred(type, *token);
}

// The earlier rows of parameter i follow a value whose type differs from the entry's: NULLs take
// its type, short texts and byte arrays its deferred LOB. True when every earlier row followed.
Result<bool> walkBack(BindRequest& request, BoundRows& rows, size_t r, size_t i, const VellamarValue& v,
                      std::string_view who) {
    for (size_t k = r; k-- > 0;) {
        VellamarValue& e = rows[k][i];
        if (request.hasDebug())
            debugLog(goFormat("%v: Updating null value: row=%v col=%v new uCookedDataType=%v old uCookedDataType=%v new "
                              "uByteCount %v new uScale %v",
                              who, k + 1, i + 1, v.m_uCookedDataType, e.m_uCookedDataType, v.ByteCount(), v.Scale()));
        if (!e.m_bPresent) {
            e = newVellamarBoundNull(v.m_uCookedDataType, 0, 0, v.Scale(), v.ByteCount());
            if (request.hasDebug())
                debugLog(goFormat("%v: Updating null value: row=%v col=%v new uCookedDataType=%v old uCookedDataType=%v new "
                                  "uByteCount %v new uScale %v",
                                  who, k + 1, i + 1, v.m_uCookedDataType, e.m_uCookedDataType, v.ByteCount(), v.Scale()));
            continue;
        }
        if (isDeferredLobType(v.m_uCookedDataType) && !isDeferredLobType(e.m_uCookedDataType) &&
            v.m_uCookedDataType == deferredLobDataType(e.m_uCookedDataType)) {
            if (request.hasDebug())
                debugLog(goFormat("%v: Updating data type: row=%v col=%v new uCookedDataType=%v old uCookedDataType=%v new "
                                  "uByteCount %v new uScale %v",
                                  who, k + 1, i + 1, v.m_uCookedDataType, e.m_uCookedDataType, v.ByteCount(), v.Scale()));
            auto d = deferred(request, e, v.m_uCookedDataType, i + 1);
            if (!d) return fail(d.error());
            e = std::move(*d);
            continue;
        }
        return false;
    }
    return true;
}

bool padded(uint16_t t) {
    return t == TYPE_CHAR || t == TYPE_BYTE || t == TYPE_TIME || t == TYPE_TIMESTAMP || t == TYPE_TIME_WITH_TIME_ZONE ||
           t == TYPE_TIMESTAMP_WITH_TIME_ZONE || isIntervalType(t);
}

uint8_t precisionOfWidth(uint64_t width) {
    switch (width) {
        case 1: return 2;
        case 2: return 4;
        case 4: return 9;
        case 8: return 18;
        default: return 38;
    }
}

// Every value takes its parameter's description: CHAR, BYTE, times and intervals are padded to
// the common byte count, DECIMALs rescaled to the common scale and widened to the common width.
MaybeError matchValuesToMetadata(BindRequest& request, BoundRows& rows, std::vector<bindMetadata>& metadata) {
    // A rescale adds digits: a value with many integer digits and a value with many fraction
    // digits together can need more than either row's width. The entry grows to hold them, so
    // that no row is sent wider than its description says.
    for (size_t r = 0; r < rows.size(); ++r) {
        for (size_t i = 0; i < rows[r].size(); ++i) {
            VellamarValue& v = rows[r][i];
            bindMetadata& m = metadata[i];
            if (v.m_uCookedDataType != TYPE_DECIMAL || !v.m_bPresent || v.Scale() >= m.m_uScale) continue;
            adjustDecimalScale(v, m.m_uPrecision, m.m_uScale);
            if (v.m_err)
                return makeDriverError(request.errorOrigin(), v.m_err,
                                       goFormat("Batch row %v bound parameter %v is an invalid value", r + 1, i + 1));
            if (v.ByteCount() > m.m_uByteCount) {
                uint64_t width = 1;
                while (width < v.ByteCount()) width *= 2;
                m.m_uByteCount = width;
                m.m_uPrecision = std::max(m.m_uPrecision, precisionOfWidth(width));
            }
        }
    }
    for (auto& row : rows) {
        for (size_t i = 0; i < row.size(); ++i) {
            VellamarValue& v = row[i];
            const bindMetadata& m = metadata[i];
            const uint16_t t = v.m_uCookedDataType;
            if ((padded(t) || t == TYPE_DECIMAL) && v.ByteCount() < m.m_uByteCount)
                v = adjustByteLength(v, m.m_uByteCount, t == TYPE_DECIMAL ? m.m_uPrecision : 0);
        }
    }
    return std::nullopt;
}

}  // namespace

Result<BoundBatch> validateBatchValues(BindRequest& request, const sqlaccess::Batch& batch) {
    EnterLeave leave;
    if (request.hasTrace()) {
        leave.enter(goFormat("> enter validateBatchValues %v", request.debugText()), [&request] { return goFormat("< leave validateBatchValues %v", request.debugText()); });
    }
    const ErrorOrigin* origin = request.errorOrigin();
    const auto& in = batch.rows;
    if (in.empty()) return fail(makeDriverErrorCode(origin, std::nullopt, 500, "Empty batch contains no rows"));
    const size_t n = in.front().size();
    if (n > kMaxBoundValues) return fail(makeDriverError(origin, std::nullopt, goFormat("Too many bound parameter values: %v", n)));

    BoundBatch out;
    out.metadata.resize(n);
    out.rows.reserve(in.size());
    const ForcedParameterTypes& forced = request.forcedTypes();
    const bool debug = request.hasDebug();

    for (size_t r = 0; r < in.size(); ++r) {
        const auto& row = in[r];
        if (row.size() != n)
            return fail(makeDriverErrorCode(
                origin, std::nullopt, 501,
                goFormat("Batch row 1 bound parameter count %v differs from batch row %v bound parameter count %v", n, r + 1,
                         row.size())));
        auto& outRow = out.rows.emplace_back(n);
        std::vector<bool> converted(forced.empty() ? 0 : n, false);
        for (const auto& [number, type] : forced) {
            if (number < 1)
                return fail(makeDriverError(
                    origin, std::nullopt,
                    goFormat("Parameter number %v specified in the vellamar_parameter escape function must be 1 or more", number)));
            if (static_cast<uint64_t>(number) > row.size())
                return fail(makeDriverError(
                    origin, std::nullopt,
                    goFormat("Parameter number %v specified in the vellamar_parameter escape function exceeds the parameter count %v",
                             number, row.size())));
            const size_t i = static_cast<size_t>(number - 1);
            if (auto err = validateMappedValue(request, number, type.m_uCookedDataType, row[i])) return fail(*err);
            outRow[i] = convertMappedValue(request, type, out.metadata[i], row[i]);
            converted[i] = true;
        }

        for (size_t i = 0; i < n; ++i) {
            bindMetadata& entry = out.metadata[i];
            if (debug) debugLog(goFormat("validateBatchValues: iParam=%v TypeOf=%v", i, boundKindName(row[i])));
            VellamarValue v;
            if (!converted.empty() && converted[i]) {
                v = std::move(outRow[i]);
            } else if (r > 0 && sqlaccess::kindOf(row[i]) == sqlaccess::ValueKind::Null) {
                // A later row's NULL takes the type the parameter has so far. An interval's NULL
                // needs at least one digit to have a valid size.
                const uint16_t digits = isIntervalType(entry.m_uCookedDataType) ? std::max<uint16_t>(entry.m_uIntervalDigits, 1) : 0;
                v = newVellamarBoundNull(entry.m_uCookedDataType, entry.m_uPrecision, digits, entry.m_uScale, entry.m_uByteCount);
            } else if (auto native = fromNativeKind(row[i])) {
                v = std::move(*native);
            } else {
                return fail(makeDriverError(origin, std::nullopt,
                                            goFormat("Parameter %v is unexpected native data type %v", i + 1, boundKindName(row[i]))));
            }
            if (v.m_err) return fail(makeDriverError(origin, v.m_err, goFormat("Parameter %v is an invalid value", i + 1)));
            if (!request.sendSIP() && travelsAsTextWithoutSIP(v.m_uCookedDataType))
                v = v.m_bPresent ? NewVellamarValueVarchar(v.String()) : newVellamarBoundNull(TYPE_VARCHAR, 0, 0, 0, 0);

            if (mayTurnDeferred(v.m_uCookedDataType)) {
                const uint16_t t = deferredLobDataType(v.m_uCookedDataType);
                if (useDeferredLob(v)) {
                    if (debug)
                        debugLog(goFormat("validateBatchValues: Updating data type %v to %v: row=%v col=%v new uCookedDataType=%v "
                                          "old uCookedDataType=%v new uByteCount %v",
                                          v.m_uCookedDataType, t, r, i + 1, v.m_uCookedDataType,
                                          r > 0 ? out.rows[r - 1][i].m_uCookedDataType : 0, v.ByteCount()));
                    auto d = deferred(request, v, t, i + 1);
                    if (!d) return fail(d.error());
                    v = std::move(*d);
                } else if (r > 0 && out.rows[r - 1][i].m_uCookedDataType == t) {
                    if (!v.m_bPresent) {
                        v = newVellamarBoundNull(t, 0, 0, 0, 0);
                    } else {
                        auto d = deferred(request, v, t, i + 1);
                        if (!d) return fail(d.error());
                        v = std::move(*d);
                    }
                }
            }

            if (r > 0 && v.m_uCookedDataType != entry.m_uCookedDataType) {
                auto passed = walkBack(request, out.rows, r, i, v, "validateBatchValues");
                if (!passed) return fail(passed.error());
                if (!*passed) {
                    const DataTypeInfo now = dataTypeInfo(v.m_uCookedDataType);
                    const DataTypeInfo first = dataTypeInfo(entry.m_uCookedDataType);
                    return fail(makeDriverErrorCode(
                        origin, std::nullopt, 502,
                        goFormat("Batch row %v bound parameter %v type %v (%v) differs from batch row 1 type %v (%v)", r + 1,
                                 i + 1, now.typeName, v.m_uCookedDataType, first.typeName, entry.m_uCookedDataType)));
                }
                entry = bindMetadata{};
            }
            if (auto err = validateVellamarValue(request, v, i)) return fail(*err);
            setBindMetadata(request, v, entry, forcedFor(forced, i));
            outRow[i] = std::move(v);
        }
    }
    if (auto err = matchValuesToMetadata(request, out.rows, out.metadata)) return fail(*err);
    return out;
}

Result<std::vector<bindMetadata>> validateImportedFileValues(BindRequest& request, BoundRows& rows) {
    EnterLeave leave;
    if (request.hasTrace()) {
        leave.enter(goFormat("> enter validateImportedFileValues %v", request.debugText()), [&request] { return goFormat("< leave validateImportedFileValues %v", request.debugText()); });
    }
    const ErrorOrigin* origin = request.errorOrigin();
    if (rows.empty()) return fail(makeDriverError(origin, std::nullopt, "A segment of a CSV file holds no records"));
    const size_t n = rows.front().size();
    if (n > kMaxBoundValues) return fail(makeDriverError(origin, std::nullopt, goFormat("Too many bound parameter values: %v", n)));
    std::vector<bindMetadata> metadata(n);
    const ForcedParameterTypes& forced = request.forcedTypes();
    const bool debug = request.hasDebug();
    for (size_t r = 0; r < rows.size(); ++r) {
        if (rows[r].size() != n)
            return fail(makeDriverError(origin, std::nullopt,
                                        goFormat("Record %v of a CSV segment holds %v fields, not %v", r + 1, rows[r].size(), n)));
        for (size_t i = 0; i < n; ++i) {
            VellamarValue& v = rows[r][i];
            if (v.m_bPresent && v.ByteCount() > kMaxInlineText) {
                if (debug)
                    debugLog(goFormat("validateImportedFileValues: Updating data type: row=%v col=%v new uCookedDataType=%v old "
                                      "uCookedDataType=%v",
                                      r + 1, i + 1, TYPE_CLOB_DEFERRED, TYPE_VARCHAR));
                auto d = deferred(request, v, TYPE_CLOB_DEFERRED, i + 1);
                if (!d) return fail(d.error());
                v = std::move(*d);
            } else if (r > 0 && rows[r - 1][i].m_uCookedDataType == TYPE_CLOB_DEFERRED) {
                if (debug)
                    debugLog(goFormat("validateImportedFileValues: Updating data type %v to %v: row=%v col=%v new uCookedDataType=%v "
                                      "old uCookedDataType=%v new uByteCount %v",
                                      v.m_uCookedDataType, TYPE_CLOB_DEFERRED, r, i + 1, v.m_uCookedDataType,
                                      rows[r - 1][i].m_uCookedDataType, v.ByteCount()));
                if (!v.m_bPresent) {
                    v = newVellamarBoundNull(TYPE_CLOB_DEFERRED, 0, 0, 0, 0);
                } else {
                    auto d = deferred(request, v, TYPE_CLOB_DEFERRED, i + 1);
                    if (!d) return fail(d.error());
                    v = std::move(*d);
                }
            }
            if (r > 0 && v.m_uCookedDataType != metadata[i].m_uCookedDataType) {
                auto passed = walkBack(request, rows, r, i, v, "validateImportedFileValues");
                if (!passed) return fail(passed.error());
                if (*passed) metadata[i] = bindMetadata{};
            }
            setBindMetadata(request, v, metadata[i], forcedFor(forced, i));
            if (debug)
                debugLog(goFormat("validateImportedFileValues: iBindRow=%v iParam=%v uCookedDataType=%v", r, i, v.m_uCookedDataType));
        }
    }
    return metadata;
}

}  // namespace vellamar::driver
