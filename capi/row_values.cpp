/*
 * Converts values in both directions between the C interface's tagged form and the SQL-access
 * layer's values. On the way in, bindArguments consumes the decoded rows and passes each value
 * through bindValue; on the way out, taggedValues maps a row slot by slot through taggedValue,
 * which leaves its source unchanged. Both directions handle the driver's typed value through the
 * pair typedArgument and typedValueOf. Column metadata takes a separate path, through
 * describeColumn and scanTypeOf. No state is kept between calls.
 */
#include "capi/row_values.hpp"

#include "driver/values/opaque_value.hpp"


namespace vellamar::capi {

namespace {

// std::visit picks the overload for the alternative that v holds, so a new alternative in
// TaggedValue needs an overload here before this compiles. Text is moved out of v, whereas bytes
// go in as a copy.
sqlaccess::Value bindValue(TaggedValue&& v) {
    struct {
        sqlaccess::Value operator()(std::monostate) const { return sqlaccess::Null{}; }
        sqlaccess::Value operator()(std::string&& s) const { return std::move(s); }
        sqlaccess::Value operator()(driver::ByteView&& b) const { return b.copy(); }
        sqlaccess::Value operator()(double d) const { return d; }
        // Each integer width has its own overload, so an int8_t stays an Int8 and taggedValue
        // later returns it at the same width.
        sqlaccess::Value operator()(int8_t i) const { return i; }
        sqlaccess::Value operator()(int16_t i) const { return i; }
        sqlaccess::Value operator()(int32_t i) const { return i; }
        sqlaccess::Value operator()(int64_t i) const { return i; }
        sqlaccess::Value operator()(driver::VellamarValue&& x) const { return typedArgument(std::move(x)); }
        // The bind decoder makes no value of another kind; should one appear, it binds as null
        // rather than as something the host did not write.
        sqlaccess::Value operator()(OtherValue&&) const { return sqlaccess::Null{}; }
    } visitor;
    return std::visit(visitor, std::move(v));
}

std::vector<sqlaccess::Value> bindRow(BindRow&& row) {
    std::vector<sqlaccess::Value> out;
    out.reserve(row.size());
    for (auto& v : row) out.push_back(bindValue(std::move(v)));
    return out;
}

}  // namespace

// Bound arguments and result values are the driver's one typed wrapper, so the driver sees the
// host's typed arguments and the host receives the driver's typed results.
sqlaccess::Value typedArgument(driver::VellamarValue v) { return driver::makeTypedResultValue(std::move(v)); }

const driver::VellamarValue* typedValueOf(const sqlaccess::Value& v) { return driver::typedResultValue(v); }

std::vector<sqlaccess::Value> bindArguments(std::vector<BindRow> rows) {
    if (rows.empty()) return {};
    // A single row is spread out: one row of three values gives three arguments, while two such
    // rows give one batch argument. A single row without values gives an empty list, just as no
    // rows do.
    if (rows.size() == 1) return bindRow(std::move(rows[0]));
    std::vector<std::vector<sqlaccess::Value>> batch;
    batch.reserve(rows.size());
    for (auto& r : rows) batch.push_back(bindRow(std::move(r)));
    std::vector<sqlaccess::Value> out;
    out.push_back(sqlaccess::makeBatch(std::move(batch)));
    return out;
}

TaggedValue taggedValue(const sqlaccess::Value& v) {
    using sqlaccess::ValueKind;
    switch (sqlaccess::kindOf(v)) {
        case ValueKind::Null: return std::monostate{};
        case ValueKind::Int8: return std::get<int8_t>(v);
        case ValueKind::Int16: return std::get<int16_t>(v);
        case ValueKind::Int32: return std::get<int32_t>(v);
        case ValueKind::Int64: return std::get<int64_t>(v);
        case ValueKind::Double: return std::get<double>(v);
        case ValueKind::Text: return std::get<std::string>(v);
        case ValueKind::Bytes: return driver::ByteView(std::get<Bytes>(v));
        case ValueKind::Bool: return OtherValue{"bool", std::get<bool>(v) ? "true" : "false"};
        case ValueKind::Time: return OtherValue{"time.Time", "time"};
        case ValueKind::Batch: return OtherValue{"batch", "batch"};
        case ValueKind::Opaque: {
            // Typed values share the Opaque kind with other wrapped objects, so this test must
            // come first; otherwise they would leave as plain text under a type name.
            if (const auto* x = typedValueOf(v)) return *x;
            const auto& o = std::get<std::shared_ptr<const sqlaccess::OpaqueValue>>(v);
            // An Opaque slot can hold an empty pointer, which counts as null and must be caught
            // before the calls below dereference it.
            if (!o) return std::monostate{};
            return OtherValue{std::string(o->typeName()), o->text()};
        }
    }
    return std::monostate{};
}

std::vector<TaggedValue> taggedValues(const std::vector<sqlaccess::Value>& row) {
    std::vector<TaggedValue> out;
    out.reserve(row.size());
    for (const auto& v : row) out.push_back(taggedValue(v));
    return out;
}

driver::ScanType scanTypeOf(sqlaccess::ValueKind kind) {
    using sqlaccess::ValueKind;
    switch (kind) {
        case ValueKind::Bytes: return driver::ScanType::ByteSlice;
        case ValueKind::Double: return driver::ScanType::Float64;
        case ValueKind::Int8: return driver::ScanType::Int8;
        case ValueKind::Int16: return driver::ScanType::Int16;
        case ValueKind::Int32: return driver::ScanType::Int32;
        case ValueKind::Int64: return driver::ScanType::Int64;
        case ValueKind::Opaque: return driver::ScanType::VellamarValue;
        // Text lands here, and so do Null, Bool, Time and Batch, which have no scan type of their
        // own in this mapping.
        default: return driver::ScanType::String;
    }
}

ColumnDescription describeColumn(const sqlaccess::ColumnType& c) {
    ColumnDescription m;
    m.name = c.name;
    m.typeName = c.databaseTypeName;
    m.scanType = scanTypeOf(c.scanType);
    m.length = c.length;
    // Precision and scale are copied even when this flag is false, so readers must check it first.
    m.hasPrecisionScale = c.hasPrecisionScale;
    m.precision = c.precision;
    m.scale = c.scale;
    m.nullable = c.nullable;
    return m;
}

}  // namespace vellamar::capi
