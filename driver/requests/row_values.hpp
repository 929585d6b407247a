// Decoding of one result row into one value per column.
//
// A row is the body of a record parcel (or the joined bodies of its pieces): null-indicator bits,
// then every column in its wire form, also when NULL. Each value is built as a typed value whose
// bytes are a view into the row's buffer; it is delivered as it is, or in its plain form.
#pragma once

#include <array>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/small_vector.hpp"
#include "driver/requests/column_metadata.hpp"
#include "driver/core/errors.hpp"
#include "driver/values/opaque_value.hpp"
#include "driver/values/value.hpp"
#include "sqlaccess/driver.hpp"
#include "sqlaccess/value.hpp"

namespace vellamar::driver {

// The plain form of a typed value as a slot value (a NULL becomes the null value).
Result<sqlaccess::Value> plainResultValue(const VellamarValue& v);

// The text behind a CLOB, XML or JSON locator (column index from 0), for rows written to a file.
using ClobFetcher = std::function<Result<std::string>(ByteView locator, uint16_t cookedDataTypeValue, size_t columnIndex)>;

// What decoding needs of the request.
struct RowDecodeOptions {
    bool m_bVellamarValues = false;
    std::string_view m_sExportPathName;  // typed values are delivered only while this is empty
    int64_t m_nFileExporterType = 0;     // 1: results go to a CSV file
    bool m_fileExporterOpen = false;
    ClobFetcher fetchClob;               // used while the file exporter is open
    LogBits log;
    const ErrorOrigin* origin = nullptr;
};

// Byte count of the null indicators of a row of `columnCount` columns (1 for none).
size_t nullIndicatorByteCount(size_t columnCount);

// Decodes the row `length` bytes from `offset` in `buffer` into `dest`, one slot per column of
// `columns`. Slots already filled keep their values when a later column fails; `dest` shorter than
// the column list fails before anything is read.
Status decodeRow(const SharedBytes& buffer, size_t offset, size_t length, std::span<const columnMetadata> columns,
                 std::span<sqlaccess::Value> dest, const RowDecodeOptions& opts);
// The DEBUG lines decodeRow writes for each column of `row`, for a row that another decoder reads.
void debugLogRowColumns(std::span<const uint8_t> row, std::span<const columnMetadata> columns, const ErrorOrigin* origin);

// Decodes the row `row` straight into `sink`: every value as its plain view (a text made for a
// number, date or period is written into `scratch`), no slot value built. `typed` is the mode of a
// request that delivers typed values: a view then names the value's cooked data type, and a value
// that has no plain form reaches the sink as a value of another kind, as a typed value's plain
// form would; without it such a value fails the row. For rows that are neither written to a file
// nor logged per column; the checks and errors are decodeRow's.
Status decodeRowInto(std::span<const uint8_t> row, std::span<const columnMetadata> columns, sqlaccess::RowSink& sink,
                     bool typed, std::string& scratch, const ErrorOrigin* origin);

// How each column of a result set sits in a record and which plain view it becomes, worked out
// once for the columns so that the loop over a row's values does no look-ups by type. It follows
// the columns it is given: other columns make it start over.
class RowDecodePlan {
public:
    enum class Length : uint8_t { Fixed, Prefix8, Prefix16, Prefix64, NotDecodable };
    // The plain views that skip the general text writer; Generic takes it.
    enum class View : uint8_t { Bytes, Text, Float, Bigint, Integer, Smallint, Byteint, Date, Decimal, Generic };
    // The columns whose values a CSV record takes in one step, their length and view together:
    // a number, date or decimal of its usual size, or a text behind a two-byte length.
    enum class Csv : uint8_t { Integer4, Bigint8, Float8, Date4, Decimal, Text16, Other };
    struct Step {
        uint16_t cooked = 0;
        uint8_t scale = 0;  // the column's scale when its values carry it, else 0
        Length length = Length::NotDecodable;
        View view = View::Generic;
        Csv csv = Csv::Other;
        uint64_t byteCount = 0;
        uint8_t columnScale = 0;
    };

    // Makes the plan fit `columns`; cheap when it already does.
    void prepare(std::span<const columnMetadata> columns);
    std::span<const Step> steps() const { return m_steps.items(); }

private:
    // The steps of a result of up to 8 columns live in the plan itself: a plan is made with each
    // request's rows, and then takes no heap object for them.
    SmallVector<Step, 8> m_steps;
};

// The same with a plan kept by the caller from row to row.
Status decodeRowInto(std::span<const uint8_t> row, std::span<const columnMetadata> columns, RowDecodePlan& plan,
                     sqlaccess::RowSink& sink, bool typed, std::string& scratch, const ErrorOrigin* origin);
// The same with a plan already prepared for `columns`, as a batch of rows of one result set has it.
Status decodePlannedRowInto(std::span<const uint8_t> row, std::span<const columnMetadata> columns, const RowDecodePlan& plan,
                            sqlaccess::RowSink& sink, bool typed, std::string& scratch, const ErrorOrigin* origin);

// Runs "SELECT ?" on the connection with the locator bound as a typed value of the cooked type
// and returns the first row's text; no row is a failure. The look-up is closed before this
// returns, and it runs no transaction commands: it sits in the middle of another request's rows.
using ClobQuery =
    std::function<Result<std::shared_ptr<sqlaccess::DriverRows>>(std::string_view text, std::span<const sqlaccess::Value> args)>;
Result<std::string> fetchClobForExport(const ClobQuery& query, ByteView locator, uint16_t cookedDataTypeValue,
                                       size_t columnIndex, const ErrorOrigin* origin);
Result<std::string> fetchClobForExport(sqlaccess::DriverConn& con, ByteView locator, uint16_t cookedDataTypeValue,
                                       size_t columnIndex, const ErrorOrigin* origin);

}  // namespace vellamar::driver
