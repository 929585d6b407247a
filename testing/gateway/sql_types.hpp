// Column types of the emulator's tables and the values that go in and out of them.
//
// A column keeps the type it was declared with (the database's own type names). A value that
// arrives, from a data parcel or from SQLite, is first read into a Scalar that keeps what it
// means; `canonical` brings it into the one form the column stores (the same form whichever way
// it came in, so values read back as they went in), and `encodeValue` writes that form as a
// result row carries it.
#pragma once

#include <cctype>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "testing/gateway/data_parcel.hpp"

namespace vellamar::gateway {

// Helpers for SQL text shared by the type parser and the engine.
namespace sqltext {

inline std::string upper(std::string_view s) {
    std::string u(s);
    for (auto& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return u;
}

// `s` without the blanks around it.
inline std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

}  // namespace sqltext

struct ColumnType {
    uint16_t code = 0;  // base type code
    uint64_t byteCount = 0;
    uint8_t precision = 0;  // DECIMAL, NUMBER digits
    uint8_t scale = 0;      // DECIMAL scale, fraction digits of times, timestamps, periods and seconds intervals
    uint16_t intervalDigits = 0;
    bool hasNumberScale = false;  // NUMBER(p,s) rather than NUMBER
    std::string name;  // the type's name in metadata
};

// The type that starts `text` (a column definition after its name), and how much of the text it
// took; nothing when the text does not start with a type the emulator knows.
std::optional<std::pair<ColumnType, size_t>> parseColumnType(std::string_view text);
// The SQLite type that gives a column of the type its storage class.
const char* sqliteTypeOf(const ColumnType& t);

// An exact decimal: unscaled × 10^-scale (a negative scale adds zeros).
struct Dec {
    __int128 unscaled = 0;
    int scale = 0;
};
std::optional<Dec> parseDec(std::string_view text);
std::string formatDec(const Dec& d);

// A failure the database reports for a statement: its code and text.
struct DbError {
    uint16_t code = 0;
    std::string text;
};

struct Scalar {
    enum class Kind { Null, Int, Real, Dec, Text, Bytes, DateInt, Period };
    Kind kind = Kind::Null;
    int64_t i = 0;
    double d = 0;
    Dec dec;
    std::string s;  // text, bytes, or the wire bytes of a period
    uint16_t periodType = 0;
    bool isNull() const { return kind == Kind::Null; }
};

// What a value of a data parcel means, before any column has a say.
std::expected<Scalar, DbError> fromWire(const WireValue& v);
// The form a column of type `t` stores `v` in; `column` names it in failures.
std::expected<Scalar, DbError> canonical(const ColumnType& t, const Scalar& v, std::string_view column);
// The column's wire form of a canonical value (NULL included), as a record carries it.
std::expected<void, DbError> encodeValue(ByteWriter& w, const ColumnType& t, const Scalar& v);

// Type of a result column that is not a table column, from the values it holds.
ColumnType inferredType(const std::vector<Scalar>& values);

}  // namespace vellamar::gateway
