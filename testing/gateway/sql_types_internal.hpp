// What the files of the column types share: the shapes of the interval types, the rescaling of
// exact decimals, and the calendar texts that values are converted through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "testing/gateway/sql_types.hpp"

namespace vellamar::gateway::sql_types_detail {

struct IntervalShape {
    uint16_t code;
    std::vector<int> limits;  // 0 for the leading field, else the field's exclusive upper bound
    bool seconds;
};

const IntervalShape* intervalShape(uint16_t code);

int digitCount(__int128 v);
std::optional<Dec> rescale(Dec d, int scale);

struct Ymd {
    int y, m, d;
};

std::optional<Ymd> parseDate(std::string_view s);
int32_t intDate(const Ymd& d);
std::optional<Ymd> fromIntDate(int64_t n);
std::string dateText(const Ymd& d);
std::optional<std::string> canonicalTime(std::string_view s, uint16_t code, uint8_t scale);
std::optional<std::string> canonicalInterval(std::string_view s, const ColumnType& t);
std::optional<Bytes> periodFromText(std::string_view s, uint16_t code);

}  // namespace vellamar::gateway::sql_types_detail
