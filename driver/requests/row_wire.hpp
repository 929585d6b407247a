// How a result row sits on the wire and what makes one malformed: the column forms, the reading of
// a value's length, the checks of calendar values and the errors for all of them, shared by the
// decoder into slot values and the decoder into a row sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "driver/core/errors.hpp"
#include "driver/requests/column_metadata.hpp"

namespace vellamar::driver::rowwire {

// How a column of a cooked type sits in the row.
enum class WireForm { Prefix16, Prefix64, Prefix8, Fixed, NotDecodable };

struct ColumnForm {
    WireForm form = WireForm::NotDecodable;
    bool keepsScale = false;  // a present value carries the column's scale
};

ColumnForm columnForm(uint16_t cooked);

// The byte count of the value of column `i` (from 0), read from its prefix when it has one; the
// reader moves past the prefix. A count beyond what remains is a malformed row.
Result<uint64_t> valueLength(ByteReader& r, const columnMetadata& col, size_t i, bool present, const ErrorOrigin* origin);

Error malformedRow(const ErrorOrigin* origin, size_t column, uint64_t needed, size_t remaining);
Error noColumns(const ErrorOrigin* origin, size_t length);
Error shortIndicators(const ErrorOrigin* origin, size_t length, size_t columnCount);
// Bytes left over mean the record holds more values than the metadata has columns, or a length
// inside it is wrong: every value read so far may be shifted.
Error bytesLeftOver(const ErrorOrigin* origin, size_t remaining, size_t length, size_t columnCount);

// Calendar values: a DATE, TIME or TIMESTAMP whose bytes name no day or no time of day was changed
// on its way, and is refused rather than handed on as data.
inline constexpr uint16_t kDateText = 748, kDateInteger = 752, kTime = 760, kTimestamp = 764, kTimeZoned = 768,
                          kTimestampZoned = 772;
// Inline: the sink decoder asks it of every value that takes the general writer.
inline bool isCalendarType(uint16_t cooked) {
    return cooked == kDateText || cooked == kDateInteger || (cooked >= kTime && cooked <= kTimestampZoned);
}
bool validCalendarValue(uint16_t cooked, std::span<const uint8_t> b);
// The error names the column (from 1) and shows the value.
Error invalidCalendarValue(const ErrorOrigin* origin, size_t column, uint16_t cooked, std::span<const uint8_t> b);

}  // namespace vellamar::driver::rowwire
