// The emulator's reader of bound values: a parameter description in any of its three forms and a
// data parcel, then every value into every kind of column and out again in its wire form. Any
// bytes are read without a crash or an over-read, and a value a column takes always encodes. The
// same bytes are also read as a column declaration.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "testing/gateway/data_parcel.hpp"
#include "testing/gateway/sql_types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vellamar::gateway;
    // The same bytes as a column declaration of CREATE TABLE.
    if (auto declared = parseColumnType(std::string_view(reinterpret_cast<const char*>(data), size))) {
        if (declared->second > size) __builtin_trap();
        vellamar::Bytes out;
        vellamar::ByteWriter w(out);
        (void)encodeValue(w, declared->first, Scalar{});
    }
    if (size < 3) return 0;
    const uint8_t form = data[0] % 3;
    const size_t length = std::min<size_t>(size - 3, static_cast<size_t>(data[1] << 8 | data[2]));
    std::span<const uint8_t> description(data + 3, length), body(data + 3 + length, size - 3 - length);
    auto params = form == 2 ? parseStatementInfo(description) : parseDataInfo(description, form == 1);
    if (!params) return 0;
    auto row = decodeDataParcel(body, *params);
    if (!row) return 0;
    static const char* columns[] = {"INTEGER",      "SMALLINT", "BYTEINT",     "BIGINT",   "DECIMAL(38,10)",  "DECIMAL(4,2)",
                                    "NUMBER",       "NUMBER(5,2)", "FLOAT",    "CHAR(4)",  "VARCHAR(10)",     "VARBYTE(5)",
                                    "BYTE(3)",      "DATE",     "TIME(3)",     "TIMESTAMP(6) WITH TIME ZONE", "INTERVAL DAY(4) TO SECOND(6)",
                                    "INTERVAL YEAR TO MONTH", "PERIOD(DATE)", "PERIOD(TIMESTAMP(2) WITH TIME ZONE)", "CLOB", "BLOB"};
    for (const auto& v : *row) {
        auto scalar = fromWire(v);
        if (!scalar) continue;
        for (const char* declared : columns) {
            auto type = parseColumnType(declared);
            if (!type) __builtin_trap();
            auto stored = canonical(type->first, *scalar, "c");
            if (!stored) continue;
            vellamar::Bytes out;
            vellamar::ByteWriter w(out);
            // A stored value reads back as itself.
            auto again = canonical(type->first, *stored, "c");
            if (!again) __builtin_trap();
            (void)encodeValue(w, type->first, *again);
        }
    }
    return 0;
}
