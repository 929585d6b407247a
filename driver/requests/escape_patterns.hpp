// The compiled expressions of escape processing: the seven clause openers, the scalar function
// names and the driver's escape function names. Compiled once, on first use, and read-only
// afterwards, so every connection shares them without locking.
#pragma once

#include <re2/re2.h>

namespace vellamar::driver::escape {

// Each name serves twice, pasted into a member name and spelt into its pattern, so one entry here
// both declares and initialises an expression: LCASE gives reLCASE with "(?i)^LCASE\s*". An entry
// must therefore be a valid identifier.
#define VELLAMAR_ESCAPE_SCALAR_NAMES(X)                                                                     \
    X(ATAN2) X(CHAR) X(CONCAT) X(COT) X(CURDATE) X(CURTIME) X(DAYOFMONTH) X(DIFFERENCE) X(HOUR) X(IFNULL)   \
    X(INSERT) X(LCASE) X(LEFT) X(LENGTH) X(LOCATE) X(LOG10) X(LOG) X(LTRIM) X(MINUTE) X(MOD) X(MONTH)      \
    X(NOW) X(PI) X(RAND) X(REPEAT) X(REPLACE) X(RIGHT) X(RTRIM) X(SECOND) X(SPACE) X(SUBSTRING)           \
    X(TRUNCATE) X(UCASE) X(WEEK) X(YEAR) X(CONVERT) X(TIMESTAMPADD) X(TIMESTAMPDIFF)

// Listed without the VELLAMAR_ prefix, which the expansions add to both member and pattern: COMMIT
// becomes reVELLAMAR_COMMIT and matches "vellamar_commit ".
#define VELLAMAR_ESCAPE_DRIVER_NAMES(X)                                                                     \
    X(AMP_COUNT) X(AUTOCOMMIT_OFF) X(AUTOCOMMIT_ON) X(AUTOCOMMIT) X(BYPASS_TX_COMMANDS) X(COMMIT)           \
    X(DATABASE_VERSION) X(DRIVER_VERSION) X(FAILFAST) X(FAKE_RESULT_SETS_OFF) X(FAKE_RESULT_SETS)          \
    X(GETLOGLEVEL) X(LIB_RUNTIME) X(GOVERN_OFF) X(GOVERN_ON) X(LOGON_SEQUENCE_NUMBER)                      \
    X(MANAGE_ERROR_TABLES_OFF) X(MANAGE_ERROR_TABLES_ON) X(NATIVESQL) X(POSIXLT_OFF) X(POSIXLT_ON)         \
    X(PROGRAM_NAME) X(SEND_RUN_STARTUP_PARCEL) X(SESSION_NUMBER) X(UNTRUSTED) X(VALUES_OFF) X(VALUES_ON)   \
    X(ERROR_TABLE_1_SUFFIX) X(ERROR_TABLE_2_SUFFIX) X(ERROR_TABLE_DATABASE) X(GET_ERRORS) X(GET_WARNINGS)  \
    X(REQUIRE_RUSHFILL) X(TRY_RUSHFILL) X(REQUIRE_RUSHOUTPUT) X(TRY_RUSHOUTPUT) X(ERROR_QUERY_COUNT)       \
    X(ERROR_QUERY_INTERVAL) X(READ_CSV) X(WRITE_CSV) X(FIELD_SEP) X(FIELD_QUOTE) X(SET_FILE_EXPORTER)      \
    X(SESSIONS) X(ROLLBACK) X(REQUEST_TIMEOUT) X(ROWS_HANDLE) X(RPO) X(LOBSELECT) X(CLOBTRANSLATE) X(AGKR) \
    X(PARAMETER) X(SOCKET_INFO) X(PROVIDE)

// RE2 objects cannot be copied, so neither can this struct; users hold a reference to it.
struct EscapePatterns {
    EscapePatterns();

    // White space must follow the keyword, so "{ts '" is not taken by reT: after the "t" comes
    // "s".
    RE2 reD, reT, reTS, reFN, reOJ, reCALL, reESCAPE;
// Members are initialised in declaration order; drawing on the same lists keeps the constructor's
// initialisers in step.
#define VELLAMAR_X(name) RE2 re##name;
    VELLAMAR_ESCAPE_SCALAR_NAMES(VELLAMAR_X)
#undef VELLAMAR_X
#define VELLAMAR_X(name) RE2 reVELLAMAR_##name;
    VELLAMAR_ESCAPE_DRIVER_NAMES(VELLAMAR_X)
#undef VELLAMAR_X
};

// The first call compiles every pattern; concurrent first calls wait for that one construction.
const EscapePatterns& escapePatterns();

}  // namespace vellamar::driver::escape
