// Values that cross the SQL-access layer: bound arguments on the way in, row values on the way
// out, and the scan type of a result column.
//
// The layer never converts a value: what the caller binds reaches the driver unchanged, and what
// the driver delivers reaches the caller unchanged. The driver's own typed values travel as an
// `OpaqueValue` that only the driver and its direct callers look into.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/bytes.hpp"

namespace vellamar::sqlaccess {

struct Null {
    bool operator==(const Null&) const = default;
};

// A point in time and the zone offset it was written with.
struct Time {
    std::chrono::sys_time<std::chrono::nanoseconds> utc{};
    int32_t offsetSeconds = 0;
    bool operator==(const Time&) const = default;
};

// A value whose type the driver defines. The layer only holds and passes it.
class OpaqueValue {
public:
    virtual ~OpaqueValue() = default;
    // The value's type name, the "%T" form of log lines.
    virtual std::string_view typeName() const = 0;
    // The value's plain text form, the "%v" form of log lines.
    virtual std::string text() const = 0;
};

struct Batch;

using Value = std::variant<Null, bool, int8_t, int16_t, int32_t, int64_t, double, std::string, Bytes, Time,
                           std::shared_ptr<const OpaqueValue>, std::shared_ptr<const Batch>>;

// One argument that carries several rows of values: a batch request. A caller that holds the
// rows in the driver's own packed form passes that instead, and `rows` stays empty.
struct Batch {
    std::vector<std::vector<Value>> rows;
    std::shared_ptr<const OpaqueValue> packed = nullptr;
};

// The kinds of Value, in the order of its alternatives; also the scan type of a column.
enum class ValueKind { Null, Bool, Int8, Int16, Int32, Int64, Double, Text, Bytes, Time, Opaque, Batch };

inline ValueKind kindOf(const Value& v) { return static_cast<ValueKind>(v.index()); }

// kindOf relies on the enumerators following the alternatives.
template <ValueKind K, typename T>
inline constexpr bool kAlternativeIs = std::is_same_v<std::variant_alternative_t<static_cast<size_t>(K), Value>, T>;
static_assert(kAlternativeIs<ValueKind::Null, Null> && kAlternativeIs<ValueKind::Bool, bool> &&
              kAlternativeIs<ValueKind::Int8, int8_t> && kAlternativeIs<ValueKind::Int16, int16_t> &&
              kAlternativeIs<ValueKind::Int32, int32_t> && kAlternativeIs<ValueKind::Int64, int64_t> &&
              kAlternativeIs<ValueKind::Double, double> && kAlternativeIs<ValueKind::Text, std::string> &&
              kAlternativeIs<ValueKind::Bytes, Bytes> && kAlternativeIs<ValueKind::Time, Time> &&
              kAlternativeIs<ValueKind::Opaque, std::shared_ptr<const OpaqueValue>> &&
              kAlternativeIs<ValueKind::Batch, std::shared_ptr<const Batch>> &&
              std::variant_size_v<Value> == static_cast<size_t>(ValueKind::Batch) + 1);

inline std::string_view kindName(ValueKind k) {
    switch (k) {
        case ValueKind::Null: return "null";
        case ValueKind::Bool: return "bool";
        case ValueKind::Int8: return "int8";
        case ValueKind::Int16: return "int16";
        case ValueKind::Int32: return "int32";
        case ValueKind::Int64: return "int64";
        case ValueKind::Double: return "float64";
        case ValueKind::Text: return "string";
        case ValueKind::Bytes: return "[]uint8";
        case ValueKind::Time: return "time";
        case ValueKind::Opaque: return "opaque";
        case ValueKind::Batch: return "batch";
    }
    return "unknown";
}

// One value of a row as a driver hands it over without building a Value: a view into the
// driver's buffers, valid only during the call that carries it.
struct CellValue {
    enum class Kind : uint8_t { Null, Int8, Int16, Int32, Int64, Double, Text, Bytes, Other };
    Kind kind = Kind::Null;
    // The driver's own type of the value behind a plain form, 0 when the driver delivers plain
    // values: it tells a reader how a text is meant (a number, a date ...).
    uint16_t typeCode = 0;
    // Set on a Text the decoder wrote itself for a number or a date: it holds digits, '-' and '.'
    // only, so a writer that quotes texts may copy it as it is without looking through it.
    bool numericText = false;
    int64_t integer = 0;  // Int8 ... Int64
    double real = 0;      // Double
    std::string_view text;
    std::span<const uint8_t> bytes;
};

// A way of taking rows other than value by value that a driver defines for sinks of its own; the
// layer only passes it on.
class DirectRows {
protected:
    ~DirectRows() = default;
};

// Receives rows value by value, in column order, each row closed by `endRow`. A value comes either
// as a Value (what `Rows::scan` would copy) or as a CellValue. When stepping fails in the middle
// of a row, `endRow` is not called for it and its values so far are to be dropped.
class RowSink {
public:
    virtual ~RowSink() = default;
    virtual void value(const Value& v) = 0;
    virtual void cell(const CellValue& c) = 0;
    virtual void endRow() = 0;
    // Told the number of columns before the rows when the count is taken with them
    // (Rows::countAndNextRows).
    virtual void columns(size_t /*count*/) {}
    // Asked before a row: the driver's own way into this sink for the row, if the sink has one.
    virtual DirectRows* directRows() { return nullptr; }
};

inline Value makeOpaque(std::shared_ptr<const OpaqueValue> v) { return Value(std::move(v)); }
inline Value makeBatch(std::vector<std::vector<Value>> rows) {
    return Value(std::make_shared<const Batch>(Batch{std::move(rows)}));
}

}  // namespace vellamar::sqlaccess
