// Portable scalar functions of function clauses, rewritten into the database's native SQL.
#include "driver/requests/escape_catalogue.hpp"
#include "driver/requests/escape_text.hpp"

namespace vellamar::driver::escape {

namespace {

// CONVERT: ODBC type names to the database's own; a length in parentheses stays.
std::string convertType(std::string_view written) {
    std::string type = toUpperAscii(written);
    if (type.starts_with("SQL_")) type.erase(0, 4);
    if (type == "DOUBLE") return "DOUBLE PRECISION";
    if (type == "LONGVARBINARY") return "VARBYTE(64000)";
    if (type == "LONGVARCHAR") return "LONG VARCHAR";
    if (type == "NUMERIC") return "NUMBER";
    if (type == "TINYINT") return "BYTEINT";
    if (type.starts_with("BINARY")) return "BYTE" + type.substr(6);
    if (type.starts_with("VARBINARY")) return "VARBYTE" + type.substr(9);
    return type;
}

// Interval units of TIMESTAMPADD and TIMESTAMPDIFF; the database judges what is left.
std::string intervalUnit(std::string_view written) {
    std::string unit = toUpperAscii(written);
    if (unit.starts_with("SQL_TSI_")) unit.erase(0, 8);
    return unit;
}

std::string convert(EscapeCall& c) { return "CAST(" + c.args[0] + " AS " + convertType(c.args[1]) + ")"; }

std::string timestampAdd(EscapeCall& c) {
    std::string unit = intervalUnit(c.args[0]);
    if (unit == "MONTH") return "ADD_MONTHS(" + c.args[2] + "," + c.args[1] + ")";
    return "((" + c.args[2] + ") + (" + c.args[1] + ") * INTERVAL '1' " + unit + ")";
}

std::string timestampDiff(EscapeCall& c) {
    return "CAST((((" + c.args[2] + ") - (" + c.args[1] + ")) " + intervalUnit(c.args[0]) + ") AS INTEGER)";
}


// In the order in which they are tried; RIGHT stands in its place and is skipped on servers that
// have the function natively.
constexpr CatalogueEntry kScalars[] = {
    {"ATAN2", {2}, "ATAN2($2,$1)"},
    {"CHAR", {1}, "CHR($1)"},
    {"CONCAT", {2}, "($1 || $2)"},
    {"COT", {1}, "(1 / TAN($1))"},
    {"CURDATE", {0}, "CURRENT_DATE"},
    {"CURTIME", {0}, "CURRENT_TIME(0)"},
    {"DAYOFMONTH", {1}, "EXTRACT(DAY FROM $1)"},
    {"DIFFERENCE", {2}, "(4 - EDITDISTANCE(SOUNDEX($1),SOUNDEX($2)))"},
    {"HOUR", {1}, "EXTRACT(HOUR FROM $1)"},
    {"IFNULL", {2}, "COALESCE($1,$2)"},
    {"INSERT", {4}, "ZEVEVEZ.ESCINSERT($1,$2,$3,$4)"},
    {"LCASE", {1}, "LOWER($1)"},
    {"LEFT", {2}, "SUBSTRING($1 FROM 1 FOR $2)"},
    {"LENGTH", {1}, "CHARACTER_LENGTH($1)"},
    {"LOCATE", {2}, "INDEX($2,$1)"},
    {"LOG10", {1}, "LOG($1)"},
    {"LOG", {1}, "LN($1)"},
    {"LTRIM", {1}, "TRIM(LEADING FROM $1)"},
    {"MINUTE", {1}, "EXTRACT(MINUTE FROM $1)"},
    {"MOD", {2}, "($1 MOD $2)"},
    {"MONTH", {1}, "EXTRACT(MONTH FROM $1)"},
    {"NOW", {0}, "CURRENT_TIMESTAMP(0)"},
    {"PI", {0}, "3.14159265358979323"},
    // The argument of RAND is accepted and ignored.
    {"RAND", {1, 0}, "(CAST(RANDOM(0, 999999999) AS FLOAT) / 1000000000.0)"},
    {"REPEAT", {2}, "ZEVEVEZ.ESCREPEAT($1,$2)"},
    {"REPLACE", {3}, "OREPLACE($1,$2,$3)"},
    {"RIGHT", {2}, "ZEVEVEZ.ESCRIGHT($1,$2)"},
    {"RTRIM", {1}, "TRIM(TRAILING FROM $1)"},
    {"SECOND", {1}, "EXTRACT(SECOND FROM $1)"},
    {"SPACE", {1}, "RPAD('', $1)"},
    {"SUBSTRING", {3}, "SUBSTRING($1 FROM $2 FOR $3)"},
    {"TRUNCATE", {2}, "TRUNC($1,$2)"},
    {"UCASE", {1}, "UPPER($1)"},
    {"WEEK", {1}, "EXTRACT(WEEK FROM $1)"},
    {"YEAR", {1}, "EXTRACT(YEAR FROM $1)"},
    {"CONVERT", {2}, {}, convert},
    {"TIMESTAMPADD", {3}, {}, timestampAdd},
    {"TIMESTAMPDIFF", {3}, {}, timestampDiff},
};

}  // namespace

std::span<const CatalogueEntry> scalarCatalogue() { return kScalars; }

}  // namespace vellamar::driver::escape
