#include "driver/values/batch_rows.hpp"

#include <algorithm>
#include <bit>
#include <optional>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/core/errors.hpp"
#include "driver/core/wire.hpp"
#include "driver/values/bind_row.hpp"
#include "driver/values/codecs.hpp"
#include "driver/values/opaque_value.hpp"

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
        return fail(makeDriverError(request.errorOrigin(), token.error(), formatText("Parameter %v is an invalid value", parameter)));
    return NewVellamarValueLobDeferred(type, *token);
}

// A value that follows the deferred LOB of the row before it: a NULL becomes a NULL of that type,
// a present value a deferred LOB of its own.
Status followDeferred(BindRequest& request, VellamarValue& v, uint16_t type, size_t parameter) {
    if (!v.m_bPresent) {
        v = newVellamarBoundNull(type, 0, 0, 0, 0);
        return {};
    }
    auto d = deferred(request, v, type, parameter);
    if (!d) return fail(d.error());
    v = std::move(*d);
    return {};
}

// Where the walk back reads and replaces a parameter's earlier values: a packed row holds views
// that are stored back, a bound row the values themselves.
VellamarValue earlierValue(PackedStore& rows, size_t k, size_t i) { return rows.view(rows.at(k, i)); }
const VellamarValue& earlierValue(BoundRows& rows, size_t k, size_t i) { return rows[k][i]; }
Status replaceEarlier(PackedStore& rows, size_t k, size_t i, VellamarValue v) { return rows.store(rows.at(k, i), v); }
Status replaceEarlier(BoundRows& rows, size_t k, size_t i, VellamarValue v) {
    rows[k][i] = std::move(v);
    return {};
}

// A value the packed rows could not take: the arena that holds the bytes they do not borrow is
// full.
Error notStored(BindRequest& request, const Error& cause, size_t parameter) {
    return makeDriverError(request.errorOrigin(), cause, formatText("Parameter %v is an invalid value", parameter));
}

// The earlier rows of parameter i follow a value whose type differs from the entry's: NULLs take
// its type, short texts and byte arrays its deferred LOB. True when every earlier row followed.
template <class Rows>
Result<bool> walkBack(BindRequest& request, Rows& rows, size_t r, size_t i, const VellamarValue& v, std::string_view who) {
    auto logStep = [&](std::string_view format, size_t k, uint16_t earlierType) {
        if (request.hasDebug())
            debugLog(formatText(format, who, k + 1, i + 1, v.m_uCookedDataType, earlierType, v.ByteCount(), v.Scale()));
    };
    constexpr std::string_view kNullStep =
        "%v: Updating null value: row=%v col=%v new uCookedDataType=%v old uCookedDataType=%v new uByteCount %v new uScale %v";
    constexpr std::string_view kTypeStep =
        "%v: Updating data type: row=%v col=%v new uCookedDataType=%v old uCookedDataType=%v new uByteCount %v new uScale %v";
    for (size_t k = r; k-- > 0;) {
        decltype(auto) e = earlierValue(rows, k, i);
        logStep(kNullStep, k, e.m_uCookedDataType);
        if (!e.m_bPresent) {
            VellamarValue null = newVellamarBoundNull(v.m_uCookedDataType, 0, 0, v.Scale(), v.ByteCount());
            // The line after the replacement shows the earlier value as it now is.
            logStep(kNullStep, k, null.m_uCookedDataType);
            if (auto st = replaceEarlier(rows, k, i, std::move(null)); !st) return fail(notStored(request, st.error(), i + 1));
            continue;
        }
        if (isDeferredLobType(v.m_uCookedDataType) && !isDeferredLobType(e.m_uCookedDataType) &&
            v.m_uCookedDataType == deferredLobDataType(e.m_uCookedDataType)) {
            logStep(kTypeStep, k, e.m_uCookedDataType);
            auto d = deferred(request, e, v.m_uCookedDataType, i + 1);
            if (!d) return fail(d.error());
            if (auto st = replaceEarlier(rows, k, i, std::move(*d)); !st) return fail(notStored(request, st.error(), i + 1));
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
Status matchValuesToMetadata(BindRequest& request, PackedStore& rows, std::vector<bindMetadata>& metadata) {
    const size_t n = metadata.size();
    // Only parameters that can need it are walked: most batches have none.
    std::vector<size_t> decimals, adjusted;
    for (size_t i = 0; i < n; ++i) {
        const uint16_t t = metadata[i].m_uCookedDataType;
        if (t == TYPE_DECIMAL) decimals.push_back(i);
        if (t == TYPE_DECIMAL || padded(t)) adjusted.push_back(i);
    }
    if (adjusted.empty()) return {};
    // A rescale adds digits: a value with many integer digits and a value with many fraction
    // digits together can need more than either row's width. The entry grows to hold them, so
    // that no row is sent wider than its description says.
    for (size_t r = 0; r < rows.rowCount(); ++r) {
        for (size_t i : decimals) {
            PackedValue& slot = rows.at(r, i);
            bindMetadata& m = metadata[i];
            if (slot.type != TYPE_DECIMAL || !slot.present() || slot.scale >= m.m_uScale) continue;
            VellamarValue v = rows.view(slot);
            adjustDecimalScale(v, m.m_uPrecision, m.m_uScale);
            if (v.m_err)
                return fail(makeDriverError(request.errorOrigin(), v.m_err,
                                       formatText("Batch row %v bound parameter %v is an invalid value", r + 1, i + 1)));
            if (v.ByteCount() > m.m_uByteCount) {
                uint64_t width = 1;
                while (width < v.ByteCount()) width *= 2;
                m.m_uByteCount = width;
                m.m_uPrecision = std::max(m.m_uPrecision, precisionOfWidth(width));
            }
            if (auto st = rows.store(slot, v); !st)
                return fail(makeDriverError(request.errorOrigin(), st.error(),
                                            formatText("Batch row %v bound parameter %v is an invalid value", r + 1, i + 1)));
        }
    }
    for (size_t r = 0; r < rows.rowCount(); ++r) {
        for (size_t i : adjusted) {
            PackedValue& slot = rows.at(r, i);
            const bindMetadata& m = metadata[i];
            const uint16_t t = slot.type;
            const VellamarValue v = rows.view(slot);
            if ((padded(t) || t == TYPE_DECIMAL) && v.ByteCount() < m.m_uByteCount)
                if (auto st = rows.store(slot, adjustByteLength(v, m.m_uByteCount, t == TYPE_DECIMAL ? m.m_uPrecision : 0)); !st)
                    return fail(makeDriverError(request.errorOrigin(), st.error(),
                                                formatText("Batch row %v bound parameter %v is an invalid value", r + 1, i + 1)));
        }
    }
    return {};
}

// The byte counts, from the first to the last, of a present value of type t that passes the
// checks and leaves the description of a column of that type as it is; none when the first is
// past the last.
struct CoveredSizes {
    uint64_t first = 1, last = 0;
    bool holds(uint64_t n) const { return n >= first && n <= last; }
};
CoveredSizes coveredSizes(uint16_t t, const bindMetadata& entry) {
    switch (t) {
        case TYPE_INTEGER: return {4, 4};
        case TYPE_BIGINT: case TYPE_FLOAT: return {8, 8};
        case TYPE_SMALLINT: return {2, 2};
        case TYPE_BYTEINT: return {1, 1};
        case TYPE_NUMBER: return {0, 19};
        case TYPE_VARCHAR: return {0, std::min<uint64_t>(kMaxInlineText, entry.m_uByteCount)};
        case TYPE_VARBYTE: return {0, std::min<uint64_t>(kMaxInlineBytes, entry.m_uByteCount)};
        default: return {};
    }
}
bool coveredAlready(uint16_t t, uint64_t n, const bindMetadata& entry) { return coveredSizes(t, entry).holds(n); }

uint64_t beUnsigned(std::span<const uint8_t> b) {
    uint64_t v = 0;
    for (uint8_t x : b) v = (v << 8) | x;
    return v;
}

// A packed value as the host's plain value, for a parameter whose type the request forces.
sqlaccess::Value nativeOf(const VellamarValue& v) {
    if (!v.m_bPresent) return sqlaccess::Null{};
    const auto b = v.m_abyValue.span();
    switch (v.m_uCookedDataType) {
        case TYPE_BYTEINT: return static_cast<int8_t>(beUnsigned(b));
        case TYPE_SMALLINT: return static_cast<int16_t>(beUnsigned(b));
        case TYPE_INTEGER: return static_cast<int32_t>(beUnsigned(b));
        case TYPE_BIGINT: return static_cast<int64_t>(beUnsigned(b));
        case TYPE_FLOAT: return std::bit_cast<double>(beUnsigned(b));
        case TYPE_VARCHAR: return std::string(v.m_abyValue.text());
        case TYPE_VARBYTE: return v.m_abyValue.copy();
        default: {
            VellamarValue owned = v;
            owned.m_abyValue = ByteView(v.m_abyValue.copy());
            return makeTypedResultValue(std::move(owned));
        }
    }
}

// The batch's rows as a packed store: a packed batch as it came, rows of values converted (a
// value of a kind that cannot be bound is kept as a failure for its turn). Fails when the store
// has no room for the values' bytes.
Result<PackedStore> packBatch(BindRequest& request, const sqlaccess::Batch& batch) {
    if (const auto* packed = dynamic_cast<const PackedRows*>(batch.packed.get())) return packed->take();
    PackedStore out;
    out.beginRow();
    for (size_t r = 0; r < batch.rows.size(); ++r) {
        const auto& row = batch.rows[r];
        for (size_t i = 0; i < row.size(); ++i) {
            const auto& value = row[i];
            if (sqlaccess::kindOf(value) == sqlaccess::ValueKind::Null) {
                out.appendNull();
            } else if (auto native = fromNativeKind(value)) {
                const size_t at = out.valueCount();
                out.append(*native);
                if (const Error* failed = native->m_err ? nullptr : out.failure(at))
                    return fail(makeDriverError(request.errorOrigin(), *failed,
                                                formatText("Batch row %v bound parameter %v is an invalid value", r + 1, i + 1)));
            } else {
                out.appendFailure(Error::fromText(boundKindName(value)));
            }
        }
        out.endRow();
    }
    return out;
}

// Types a batch's rows one after another, each value as the single-row binding types it, and
// gives each parameter the one type and description that covers every row so far.
class BatchTyping {
public:
    BatchTyping(BindRequest& request, const sqlaccess::Batch& batch, BoundBatch& out, size_t n)
        : m_request(request),
          m_origin(request.errorOrigin()),
          m_batch(batch),
          m_rows(out.rows),
          m_metadata(out.metadata),
          m_n(n),
          m_original(batch.packed == nullptr),
          m_forced(request.forcedTypes()),
          m_debug(request.hasDebug()),
          m_sip(request.sendSIP()),
          m_forcedEntries(n),
          m_checked(n),
          m_failures(m_rows.hasFailures()) {
        for (size_t i = 0; i < n; ++i) m_forcedEntries[i] = &forcedFor(m_forced, i);
    }

    Status typeRow(size_t r) {
        const size_t length = m_rows.rowLength(r);
        if (length != m_n)
            return fail(makeDriverErrorCode(
                m_origin, std::nullopt, 501,
                formatText("Batch row 1 bound parameter count %v differs from batch row %v bound parameter count %v", m_n, r + 1,
                         length)));
        if (!m_forced.empty())
            if (auto st = convertForced(r, length); !st) return st;
        for (size_t i = 0; i < m_n; ++i)
            if (auto st = typeValue(r, i); !st) return st;
        return {};
    }

private:
    // The checks and the description depend on the type, byte count and scale alone.
    struct Checked {
        uint16_t type = 0;
        uint64_t byteCount = 0;
        uint8_t scale = 0;
        bool valid = false;
        bool operator==(const Checked&) const = default;
    };

    bool converted(size_t i) const { return !m_isConverted.empty() && m_isConverted[i]; }

    // The row's parameters whose type the request forces, converted from the host's values.
    Status convertForced(size_t r, size_t length) {
        m_converted.assign(m_n, VellamarValue{});
        m_isConverted.assign(m_n, 0);
        for (const auto& [number, type] : m_forced) {
            if (auto st = checkForcedParameterNumber(m_origin, number, length); !st) return fail(st.error());
            const size_t i = static_cast<size_t>(number - 1);
            const sqlaccess::Value native = m_original ? m_batch.rows[r][i] : nativeOf(m_rows.view(m_rows.at(r, i)));
            if (auto st = validateMappedValue(m_request, number, type.m_uCookedDataType, native); !st) return fail(st.error());
            m_converted[i] = convertMappedValue(m_request, type, m_metadata[i], native);
            m_isConverted[i] = 1;
        }
        return {};
    }

    [[gnu::always_inline]] Status typeValue(size_t r, size_t i) {
        bindMetadata& entry = m_metadata[i];
        PackedValue& slot = m_rows.at(r, i);
        if (m_debug) {
            const std::string kind = m_original ? boundKindName(m_batch.rows[r][i]) : boundKindName(nativeOf(m_rows.view(slot)));
            debugLog(formatText("validateBatchValues: iParam=%v TypeOf=%v", i, kind));
        }
        if (r > 0 && slot.present() && !m_failures && !converted(i)) {
            // A value of the column's type that the column's description already covers
            // needs nothing more: most rows of a batch are such rows.
            const uint16_t t = !m_sip && travelsAsTextWithoutSIP(slot.type) ? TYPE_VARCHAR : slot.type;
            if (t == entry.m_uCookedDataType && coveredAlready(t, slot.size, entry)) {
                if (t != slot.type) slot.scale = 0;
                slot.type = t;
                return {};
            }
        }
        VellamarValue v;
        if (auto st = valueOf(r, i, slot, entry, v); !st) return st;
        if (mayTurnDeferred(v.m_uCookedDataType))
            if (auto st = followIntoDeferredLob(r, i, v); !st) return st;
        if (r > 0 && v.m_uCookedDataType != entry.m_uCookedDataType)
            if (auto st = earlierRowsFollow(r, i, v, entry); !st) return st;
        // A value like the column's last one is checked and described already.
        Checked& last = m_checked[i];
        const Checked now{v.m_uCookedDataType, v.ByteCount(), v.Scale(), true};
        if (last == now && r > 0) {
            if (auto st = m_rows.store(slot, v); !st) return fail(notStored(m_request, st.error(), i + 1));
            return {};
        }
        if (auto st = validateVellamarValue(m_request, v, i); !st) return fail(st.error());
        setBindMetadata(m_request, v, entry, *m_forcedEntries[i]);
        last = now;
        if (auto st = m_rows.store(slot, v); !st) return fail(notStored(m_request, st.error(), i + 1));
        return {};
    }

    // The value as it is bound: the forced conversion, the host's value, or a NULL of the type the
    // parameter has so far; a value that could not be read is refused here.
    [[gnu::always_inline]] Status valueOf(size_t r, size_t i, const PackedValue& slot, const bindMetadata& entry, VellamarValue& v) {
        const bool untypedNull = slot.type == 0 && !slot.present();
        if (converted(i)) {
            v = std::move(m_converted[i]);
        } else if (const Error* failed = m_rows.failure(m_rows.valueIndex(r, i)); failed && m_original) {
            return fail(makeDriverError(m_origin, std::nullopt,
                                        formatText("Parameter %v is unexpected native data type %v", i + 1, failed->text())));
        } else if (failed) {
            return fail(makeDriverError(m_origin, *failed, formatText("Parameter %v is an invalid value", i + 1)));
        } else if (r > 0 && untypedNull) {
            // A later row's NULL takes the type the parameter has so far. An interval's NULL
            // needs at least one digit to have a valid size.
            const uint16_t digits = isIntervalType(entry.m_uCookedDataType) ? std::max<uint16_t>(entry.m_uIntervalDigits, 1) : 0;
            v = newVellamarBoundNull(entry.m_uCookedDataType, entry.m_uPrecision, digits, entry.m_uScale, entry.m_uByteCount);
        } else if (untypedNull) {
            v = newVellamarBoundNull(TYPE_VARCHAR, 0, 0, 0, 0);
        } else {
            v = m_rows.view(slot);
        }
        if (v.m_err) return fail(makeDriverError(m_origin, v.m_err, formatText("Parameter %v is an invalid value", i + 1)));
        if (!m_sip && travelsAsTextWithoutSIP(v.m_uCookedDataType)) {
            // These types are texts already: the same bytes go as a VARCHAR.
            if (v.m_bPresent) {
                v.m_uCookedDataType = TYPE_VARCHAR;
                v.m_uScale = 0;
            } else {
                v = newVellamarBoundNull(TYPE_VARCHAR, 0, 0, 0, 0);
            }
        }
        return {};
    }

    // A long text or byte array goes as a deferred LOB, and a short one follows the deferred LOB
    // of the row before it.
    Status followIntoDeferredLob(size_t r, size_t i, VellamarValue& v) {
        const uint16_t t = deferredLobDataType(v.m_uCookedDataType);
        if (useDeferredLob(v)) {
            if (m_debug)
                debugLog(formatText("validateBatchValues: Updating data type %v to %v: row=%v col=%v new uCookedDataType=%v "
                                  "old uCookedDataType=%v new uByteCount %v",
                                  v.m_uCookedDataType, t, r, i + 1, v.m_uCookedDataType,
                                  r > 0 ? m_rows.at(r - 1, i).type : 0, v.ByteCount()));
            auto d = deferred(m_request, v, t, i + 1);
            if (!d) return fail(d.error());
            v = std::move(*d);
        } else if (r > 0 && m_rows.at(r - 1, i).type == t) {
            return followDeferred(m_request, v, t, i + 1);
        }
        return {};
    }

    // A value whose type differs from its parameter's so far: the earlier rows follow it, and the
    // parameter's description starts afresh from it, or the batch is refused.
    Status earlierRowsFollow(size_t r, size_t i, const VellamarValue& v, bindMetadata& entry) {
        auto passed = walkBack(m_request, m_rows, r, i, v, "validateBatchValues");
        if (!passed) return fail(passed.error());
        if (!*passed) {
            const DataTypeInfo now = dataTypeInfo(v.m_uCookedDataType);
            const DataTypeInfo first = dataTypeInfo(entry.m_uCookedDataType);
            return fail(makeDriverErrorCode(
                m_origin, std::nullopt, 502,
                formatText("Batch row %v bound parameter %v type %v (%v) differs from batch row 1 type %v (%v)", r + 1, i + 1,
                         now.typeName, v.m_uCookedDataType, first.typeName, entry.m_uCookedDataType)));
        }
        entry = bindMetadata{};
        return {};
    }

    BindRequest& m_request;
    const ErrorOrigin* m_origin;
    const sqlaccess::Batch& m_batch;
    PackedStore& m_rows;
    std::vector<bindMetadata>& m_metadata;
    const size_t m_n;
    const bool m_original;  // the rows came as values, not packed
    const ForcedParameterTypes& m_forced;
    const bool m_debug;
    const bool m_sip;
    std::vector<const escParamDataTypeMetadata*> m_forcedEntries;
    std::vector<VellamarValue> m_converted;
    std::vector<char> m_isConverted;
    std::vector<Checked> m_checked;  // each column's last value checked
    const bool m_failures;
};

}  // namespace

Result<BoundBatch> validateBatchValues(BindRequest& request, const sqlaccess::Batch& batch) {
    auto leave = traceEnterLeave(request.hasTrace(), "validateBatchValues", [&request] { return request.debugText(); });
    const ErrorOrigin* origin = request.errorOrigin();
    BoundBatch out;
    auto packed = packBatch(request, batch);
    if (!packed) return fail(packed.error());
    out.rows = std::move(*packed);
    if (out.rows.rowCount() == 0) return fail(makeDriverErrorCode(origin, std::nullopt, 500, "Empty batch contains no rows"));
    const size_t n = out.rows.rowLength(0);
    if (n > kMaxBoundValues) return fail(makeDriverError(origin, std::nullopt, formatText("Too many bound parameter values: %v", n)));

    out.metadata.resize(n);
    BatchTyping typing(request, batch, out, n);
    for (size_t r = 0; r < out.rows.rowCount(); ++r)
        if (auto st = typing.typeRow(r); !st) return fail(st.error());
    if (auto st = matchValuesToMetadata(request, out.rows, out.metadata); !st) return fail(st.error());
    return out;
}

bool typesInPartsLikeFirstRow(const BindRequest& request, const std::vector<bindMetadata>& metadata) {
    if (!request.forcedTypes().empty()) return false;
    return std::none_of(metadata.begin(), metadata.end(), [](const bindMetadata& m) {
        return m.m_uCookedDataType == TYPE_DECIMAL || padded(m.m_uCookedDataType);
    });
}

bool typeLikeFirstRow(const BindRequest& request, const std::vector<bindMetadata>& metadata, PackedStore& rows, size_t from,
                      std::vector<uint64_t>& byteCounts) {
    if (rows.hasFailures()) return false;
    const size_t n = metadata.size();
    const bool sip = request.sendSIP();
    byteCounts.resize(n);
    for (size_t i = 0; i < n; ++i) byteCounts[i] = metadata[i].m_uByteCount;
    // What a column's values of the packed type it last met become, and the sizes they may take:
    // worked out once for a column whose values are all of one type, as most are.
    struct Column {
        uint32_t packed = UINT32_MAX;  // the packed type it holds for; none yet
        uint16_t type = 0;             // the type such a value goes as
        CoveredSizes covered;
        uint64_t widensUpTo = 0;       // a longer text or byte array still inline, when `widens`
        bool widens = false;
    };
    std::vector<Column> columns(n);
    for (size_t r = from; r < rows.rowCount(); ++r) {
        if (rows.rowLength(r) != n) return false;
        if (n == 0) continue;
        PackedValue* const row = &rows.at(r, 0);
        for (size_t i = 0; i < n; ++i) {
            PackedValue& slot = row[i];
            if (!slot.present()) return false;
            Column& c = columns[i];
            if (slot.type != c.packed) {
                const uint16_t t = !sip && travelsAsTextWithoutSIP(slot.type) ? TYPE_VARCHAR : slot.type;
                if (t != metadata[i].m_uCookedDataType) return false;
                // A longer text or byte array that still goes inline passes every check and only
                // widens its column's description, whatever row it comes in.
                c = Column{slot.type, t, coveredSizes(t, metadata[i]), t == TYPE_VARCHAR ? kMaxInlineText : kMaxInlineBytes,
                           t == TYPE_VARCHAR || t == TYPE_VARBYTE};
            }
            if (!c.covered.holds(slot.size)) {
                if (!c.widens || slot.size > c.widensUpTo) return false;
                byteCounts[i] = std::max<uint64_t>(byteCounts[i], slot.size);
            }
            if (c.type != slot.type) slot.scale = 0;
            slot.type = c.type;
        }
    }
    return true;
}

Result<std::vector<bindMetadata>> validateImportedFileValues(BindRequest& request, BoundRows& rows) {
    auto leave = traceEnterLeave(request.hasTrace(), "validateImportedFileValues", [&request] { return request.debugText(); });
    const ErrorOrigin* origin = request.errorOrigin();
    if (rows.empty()) return fail(makeDriverError(origin, std::nullopt, "A segment of a CSV file holds no records"));
    const size_t n = rows.front().size();
    if (n > kMaxBoundValues) return fail(makeDriverError(origin, std::nullopt, formatText("Too many bound parameter values: %v", n)));
    std::vector<bindMetadata> metadata(n);
    const ForcedParameterTypes& forced = request.forcedTypes();
    const bool debug = request.hasDebug();
    for (size_t r = 0; r < rows.size(); ++r) {
        if (rows[r].size() != n)
            return fail(makeDriverError(origin, std::nullopt,
                                        formatText("Record %v of a CSV segment holds %v fields, not %v", r + 1, rows[r].size(), n)));
        for (size_t i = 0; i < n; ++i) {
            VellamarValue& v = rows[r][i];
            if (v.m_bPresent && v.ByteCount() > kMaxInlineText) {
                if (debug)
                    debugLog(formatText("validateImportedFileValues: Updating data type: row=%v col=%v new uCookedDataType=%v old "
                                      "uCookedDataType=%v",
                                      r + 1, i + 1, TYPE_CLOB_DEFERRED, TYPE_VARCHAR));
                auto d = deferred(request, v, TYPE_CLOB_DEFERRED, i + 1);
                if (!d) return fail(d.error());
                v = std::move(*d);
            } else if (r > 0 && rows[r - 1][i].m_uCookedDataType == TYPE_CLOB_DEFERRED) {
                if (debug)
                    debugLog(formatText("validateImportedFileValues: Updating data type %v to %v: row=%v col=%v new uCookedDataType=%v "
                                      "old uCookedDataType=%v new uByteCount %v",
                                      v.m_uCookedDataType, TYPE_CLOB_DEFERRED, r, i + 1, v.m_uCookedDataType,
                                      rows[r - 1][i].m_uCookedDataType, v.ByteCount()));
                if (auto st = followDeferred(request, v, TYPE_CLOB_DEFERRED, i + 1); !st) return fail(st.error());
            }
            if (r > 0 && v.m_uCookedDataType != metadata[i].m_uCookedDataType) {
                auto passed = walkBack(request, rows, r, i, v, "validateImportedFileValues");
                if (!passed) return fail(passed.error());
                if (*passed) metadata[i] = bindMetadata{};
            }
            setBindMetadata(request, v, metadata[i], forcedFor(forced, i));
            if (debug)
                debugLog(formatText("validateImportedFileValues: iBindRow=%v iParam=%v uCookedDataType=%v", r, i, v.m_uCookedDataType));
        }
    }
    return metadata;
}

}  // namespace vellamar::driver
