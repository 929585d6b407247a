// The texts of a RushFill load that follow from the prepared INSERT alone: whether an INSERT has
// the form a load accepts, the quoted names of the target and error tables, BEGIN LOADING, the
// USING type of each column, and the USING ... INSERT text with its row-size estimate.
//
// Nothing here touches a session or keeps state, so any thread may call it. A column that cannot
// be loaded is reported as a RushFillRefusal: the job decides by its mode whether that becomes a
// driver error or a warning, and on which connection it is made.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "driver/requests/column_metadata.hpp"

namespace vellamar::driver {

// REQUIRE: a failed check fails the request; TRY: it becomes a warning and the request runs as an
// ordinary INSERT. TRY wins when a request asks for both.
enum class RushFillMode { Require, Try };

// Why a load cannot go ahead: the driver error code under REQUIRE, the warning code under TRY,
// and the message both share.
struct RushFillRefusal {
    int64_t requireCode = 0;
    int64_t tryCode = 0;
    std::string message;

    int64_t code(RushFillMode mode) const { return mode == RushFillMode::Require ? requireCode : tryCode; }
};

// Whether the native request text holds an INSERT whose value list is only parameter markers.
bool matchesRushFillInsert(std::string_view nativeSql);

// A name in double quotes, every double quote in it doubled.
std::string quoteName(std::string_view name);

// "D"."T" of the column's database and table: the load's target.
std::string rushFillTableName(const columnMetadata& firstColumn);

// Set by a caller whose connection writes TRACE lines: the type choice and the USING text then
// trace their way in and out, naming the quoted target table. Under TRY the leave line of a type
// choice that refused the column shows the warning the refusal becomes.
struct RushFillTrace {
    std::string table;
    RushFillMode mode = RushFillMode::Require;
    // How the type choice names itself: a load from a file picks VARCHAR casts.
    std::string_view typeCastName = "RushFillManager.getVellamarTypeCast";
};

struct RushFillTableNames {
    std::string table;
    std::string errorTable1;
    std::string errorTable2;
    std::string beginLoading;
};

// The names come from the first parameter's column; the error tables lie in `errorTableDatabase`
// when it is not empty, else beside the target table.
RushFillTableNames makeRushFillTableNames(const columnMetadata& firstColumn, std::string_view errorTable1Suffix,
                                          std::string_view errorTable2Suffix, std::string_view errorTableDatabase);

// Presence bits of n columns and of the row number in whole bytes, plus the 4-byte row number.
uint64_t rowSizeEstimateStart(size_t columnCount);

// The bound type that stands for a column's own type when the job checks the table before any
// value is bound.
uint16_t columnBoundType(uint16_t columnType);

// The VARCHAR length that holds the text form of a numeric column; 0 for other types.
uint16_t preferredVarCharLength(uint16_t columnType, uint8_t precision, uint8_t scale);

// The USING type of column `columnNumber` (from 1) for a value bound as `boundType`; adds the
// field's bytes to `estimate`. A bound type the column cannot take is refused with 516/527, a
// column type that no USING type can carry with 510/526; `estimate` is then unchanged.
std::expected<std::string, RushFillRefusal> usingTypeCast(size_t columnNumber, uint16_t boundType, uint64_t boundByteCount,
                                                          uint64_t& estimate, const columnMetadata& column,
                                                          const RushFillTrace* trace = nullptr);

// The row-size limit: above 64000 bytes a load is refused (509/525) unless the database takes
// more than 64230 bytes of USING data.
std::optional<RushFillRefusal> rowSizeRefusal(uint64_t estimate, uint64_t maxUsingDataSize);

struct BoundColumnType {
    uint16_t cookedType = 0;
    uint64_t byteCount = 0;
};

struct UsingInsert {
    std::string text;
    uint64_t rowSizeEstimate = 0;
};

// "USING "F_c1" (t1), ..., "RowNumber" (INTEGER) INSERT INTO "D"."T" ( "c1", ... ) VALUES ( :"F_c1", ... )"
// for the columns in parameter order and the types bound to them (one each). The first column
// that cannot be loaded stops the building with its refusal. The row-size limit is the caller's.
std::expected<UsingInsert, RushFillRefusal> makeUsingInsert(std::span<const columnMetadata> columns,
                                                            std::span<const BoundColumnType> boundTypes,
                                                            const RushFillTrace* trace = nullptr);

}  // namespace vellamar::driver
