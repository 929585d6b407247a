// Column descriptions of the current result set, and the fake result set: a one-row result that
// precedes each statement's real results and tells the host what the statement was and did.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"
#include "driver/requests/column_metadata.hpp"
#include "driver/core/startup.hpp"
#include "sqlaccess/driver.hpp"
#include "sqlaccess/value.hpp"

namespace vellamar::driver {

inline constexpr std::array<std::string_view, 9> s_asFakeColumnNames = {
    "NativeSQL",   "RequestNumber",  "StatementNumber", "ActivityType",     "ActivityCount",
    "WarningCode", "WarningMessage", "ColumnMetadata",  "ParameterMetadata"};
inline constexpr std::array<std::string_view, 9> s_asFakeColumnTypeNames = {
    "VARCHAR", "INTEGER", "INTEGER", "SMALLINT", "BIGINT", "INTEGER", "VARCHAR", "VARCHAR", "VARCHAR"};
inline constexpr std::array<int64_t, 9> s_anFakeColumnLengths = {2147483647, 0, 0, 0, 0, 0, 2147483647, 2147483647,
                                                                 2147483647};
inline constexpr std::array<bool, 9> s_anFakeColumnHasVarLen = {true, false, false, false, false, false, true, true, true};

// The value kind of the SQL-access layer for a scan type.
sqlaccess::ValueKind valueKindOf(ScanType t);

// Which description applies: the request's state and the current statement's metadata.
struct ColumnShape {
    bool m_bNoExecute = false;
    int64_t m_nFakeState = 0;  // non-zero: the fake result set is current
    const ResultMetadata* metadata = nullptr;

    bool fakeCurrent() const { return m_bNoExecute || m_nFakeState != 0; }

    std::vector<std::string> columns() const;
    // The number of names columns() gives, without copying them.
    size_t columnCount() const;
    // `index` is a position of the list columns() gave.
    std::string columnTypeDatabaseTypeName(size_t index) const;
    sqlaccess::DriverRows::Length columnTypeLength(size_t index) const;
    sqlaccess::DriverRows::Nullable columnTypeNullable(size_t index) const;
    sqlaccess::DriverRows::PrecisionScale columnTypePrecisionScale(size_t index) const;
    sqlaccess::ValueKind columnTypeScanType(size_t index) const;
};

// The values of the fake row.
struct FakeRowFields {
    bool m_bNoExecute = false;
    std::string_view m_sNativeSQL;
    uint32_t m_uRequestNumber = 0;
    uint32_t m_uStatementNumber = 0;
    uint16_t m_uActivityType = 0;
    uint64_t m_uActivityCount = 0;
    uint16_t m_uWarningCode = 0;
    std::string_view m_sWarningMsg;
    const ResultMetadata* metadata = nullptr;
    LogBits log;
};

// Fills the fake row: the native SQL alone when the request was not executed, else nine values
// (unsigned numbers with their bits kept in the column's signed type). Slots beyond `dest` are
// not written.
void fillFakeRow(const FakeRowFields& f, std::span<sqlaccess::Value> dest);

}  // namespace vellamar::driver
