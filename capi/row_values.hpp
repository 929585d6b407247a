// Between the tagged values of the C interface and the SQL-access layer's values.
#pragma once

#include <vector>

#include "capi/tagged_values.hpp"
#include "sqlaccess/sql.hpp"
#include "sqlaccess/value.hpp"

namespace vellamar::capi {

// The decoded bind rows as the query's arguments: none for no row, the row's values for one row,
// and one batch argument holding every row for two or more.
std::vector<sqlaccess::Value> bindArguments(std::vector<BindRow> rows);

// A row value as the row encoder takes it; the driver's typed values stay typed.
TaggedValue taggedValue(const sqlaccess::Value& v);
std::vector<TaggedValue> taggedValues(const std::vector<sqlaccess::Value>& row);

// The driver's typed value as a query argument, and the typed value inside a row slot (none when
// the slot holds anything else). The one place that knows how typed values cross the layer.
sqlaccess::Value typedArgument(driver::VellamarValue v);
const driver::VellamarValue* typedValueOf(const sqlaccess::Value& v);

// The plain kind that a column's scan type names; the driver's typed value is its own kind.
driver::ScanType scanTypeOf(sqlaccess::ValueKind kind);

ColumnDescription describeColumn(const sqlaccess::ColumnType& column);

}  // namespace vellamar::capi
