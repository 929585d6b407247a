// A RushFill job's error tables: made and dropped by the load, read for the rows the database
// refused, their texts kept under the request text for the host.
#include "driver/bulk/rushfill_job.hpp"

#include <algorithm>
#include <chrono>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/bulk/error_table_ddl.hpp"
#include "driver/bulk/session_exchanges.hpp"
#include "driver/core/errors.hpp"
#include "driver/core/wire.hpp"
#include "driver/requests/request_text.hpp"
#include "driver/session/connection.hpp"

namespace vellamar::driver {

namespace {

// Eight zero-padded digits spell the four bytes that the row number takes in the error table, so
// that the result can stand in a BYTE(4) literal: 300 becomes 0000012c.
std::string hex8(uint64_t n) { return formatText("%08x", n); }



}  // namespace

// Looks the request up with find, so that a request without errors gets no entry by being logged.
// At most ten texts are shown, and the number printed is how many are shown, not how many are
// stored: 25 stored texts print as asErrors[:10], and a request without an entry prints as
// asErrors[:0].
std::string rushFillManager::storedErrorsText() const {
    auto it = m_appCon.m_mapRequestToErrors.find(m_sNativeSQL);
    const size_t shown = it == m_appCon.m_mapRequestToErrors.end() ? 0 : std::min<size_t>(it->second.size(), 10);
    std::string texts;
    for (size_t i = 0; i < shown; ++i) texts += "\n" + it->second[i];
    return formatText("asErrors[:%v]=%v", shown, texts);
}

// Supplies only the two hooks, one to run the statement and one to log a retry. Whether to run it
// again, and which failures count as success, is decided by the free function of the same name
// that gets them.
Status rushFillManager::executeCreateOrDrop(vellamarConnection& con, const std::string& ddl, const Context& ctx) {
    std::string ignored;
    // The leave text reads ignored by reference, so ignored has to be declared before this object,
    // which is destroyed first.
    auto leave = traceEnterLeave(
        m_appCon.hasTraceLog(), "RushFillManager.executeCreateOrDrop", [&ddl] { return formatText("ddl=%v", ddl); },
        [&ddl, &ignored] { return formatText("ddl=%v%v", ddl, ignored); });
    DdlRetry retry;
    retry.timing = m_appCon.hasTimingLog();
    retry.execute = [&]() -> Status {
        Status st = execute(con, ddl, ctx);
        // A table that does not exist counts as dropped; the leave line says so.
        if (!st && getErrorCode(st.error()) == kNoSuchTableCode) ignored = formatText(" ignoring error %v", kNoSuchTableCode);
        return st;
    };
    // This hook only writes the log line; it does no waiting itself.
    retry.onRetry = [&](const Error& busy) {
        if (m_appCon.hasDebugLog())
            debugLog(formatText("RushFillManager.retryExecuteCreateOrDrop ddl=%v is ignoring retryable error %v. Now sleeping for 5 "
                              "seconds to allow error condition to clear...",
                              ddl, getErrorCode(busy)));
    };
    // The namespace is needed here: without it the name would find this member function and not
    // the free one.
    return driver::executeCreateOrDrop(retry, ctx);
}

// Table 1 goes first, and a failure there returns at once, leaving table 2 untried. Both drops run
// on the control session, which must still be open.
Status rushFillManager::dropRushFillErrorTables(const Context& ctx) {
    if (auto st = executeCreateOrDrop(control(), "DROP TABLE " + m_names.errorTable1, ctx); !st) return st;
    return executeCreateOrDrop(control(), "DROP TABLE " + m_names.errorTable2, ctx);
}

// ---- error tables ---------------------------------------------------------------------------

Status rushFillManager::verifyRushFillErrorTable1RowCount(uint64_t expected, uint64_t firstRowNumber, const Context& ctx) {
    const std::string& e1 = m_names.errorTable1;
    // The row number is the last four bytes of DataParcel: in a parcel of 20 bytes the substring
    // starts at byte 17 and takes bytes 17 to 20. The lower bound keeps refused rows of earlier
    // executions of the same load out of the count.
    const std::string query = "{fn vellamar_values_off}LOCKING " + e1 + " FOR ACCESS SELECT CAST(COUNT(*) AS BIGINT) FROM " + e1 +
                              " WHERE CAST(SUBSTRING(DataParcel FROM BYTES(DataParcel) - 3 FOR 4) AS BYTE(4)) >= '" +
                              hex8(firstRowNumber) + "'xb";
    uint64_t count = 0;
    auto leave = traceEnterLeave(
        m_appCon.hasTraceLog(), "RushFillManager.verifyRushFillErrorTable1RowCount",
        [&] {
            return formatText("m_uErrorQueryCount=%v m_uErrorQueryInterval=%v uExpectedRowCount=%v uFirstRowNumber=%v sQuery=%v",
                              m_options.m_uErrorQueryCount, m_options.m_uErrorQueryInterval, expected, firstRowNumber, query);
        },
        [&e1, expected, &count] {
            return formatText("m_sTableNameErr1=%v uExpectedRowCount=%v uActualRowCount=%v", e1, expected, count);
        });
    // The loop waits for the table to show as many rows as were not accepted. An expected count of
    // 0 returns without a query, since count starts at 0. With m_uErrorQueryCount at 3 there are
    // at most three queries, and the fourth turn fails with 517; with 0 the first turn fails
    // before any query.
    for (uint32_t attempt = 1; count != expected; ++attempt) {
        if (attempt > m_options.m_uErrorQueryCount)
            return fail(makeDriverErrorCode(&sqlSession(), std::nullopt, 517,
                                            formatText("Expected row count %v but obtained row count %v from RushFill error table %v",
                                                     expected, count, e1)));
        if (m_appCon.hasDebugLog())
            debugLog(formatText("RushFillManager.verifyRushFillErrorTable1RowCount m_sTableNameErr1=%v uAttempt=%v", e1, attempt));
        // The pause comes only before a repeated query, so the first one runs at once. A wait that
        // ends with a failure ends the check too.
        if (attempt > 1)
            if (auto st = waitOrEnd(ctx, std::chrono::milliseconds(m_options.m_uErrorQueryInterval)); !st) return st;
        auto r = queryRows(sqlSession(), query, ctx);
        if (!r) return fail(r.error());
        // No row, or a count that cannot be read as a number, is taken as 0, which here means
        // another attempt.
        count = (!r->rows.empty() && !r->rows[0].empty()) ? uint64_t(asInt(r->rows[0][0]).value_or(0)) : 0;
    }
    return {};
}

// Meant to run after verifyRushFillErrorTable1RowCount has seen the expected number of rows, since
// it reads once and does not wait. It uses the same lower bound on the row number, so it reads the
// rows which that method counted.
Status rushFillManager::selectRushFillErrorTable1Rows(uint64_t rowsToSend, uint64_t rowsSent, uint64_t firstRowNumber,
                                                      const Context& ctx) {
    const std::string& e1 = m_names.errorTable1;
    const std::string query = "{fn vellamar_values_off}LOCKING " + e1 +
                              " FOR ACCESS SELECT ErrorCode, ErrorFieldName, CAST(SUBSTRING(DataParcel FROM BYTES(DataParcel) - 3 "
                              "FOR 4) AS BYTE(4)) AS RowNumber FROM " +
                              e1 + " WHERE RowNumber >= '" + hex8(firstRowNumber) + "'xb ORDER BY RowNumber";
    auto leave = traceEnterLeave(
        m_appCon.hasTraceLog(), "RushFillManager.selectRushFillErrorTable1Rows",
        [&] {
            return formatText("m_sTableNameErr1=%v m_bBatchInsert=%v numRowsToSend=%v numRowsSent=%v uFirstRowNumber=%v sQuery=%v", e1,
                              m_bBatchInsert, rowsToSend, rowsSent, firstRowNumber, query);
        },
        [this, &e1] { return formatText("m_sTableNameErr1=%v %v", e1, storedErrorsText()); });
    auto r = queryRows(sqlSession(), query, ctx);
    if (!r) return fail(r.error());
    std::vector<std::string> texts;
    for (const auto& row : r->rows) {
        // The code below reads three columns without further checks, so a shorter row is passed
        // over and leaves no text.
        if (row.size() < 3) continue;
        const uint16_t code = static_cast<uint16_t>(asInt(row[0]).value_or(0));
        std::string field;
        // The first two characters are a prefix to the column's name: a file job names its fields
        // F_ plus the column, so F_Price is reported as Price. A name shorter than that is kept
        // whole, and a value that is not text gives an empty name.
        if (auto p = std::get_if<std::string>(&row[1])) field = p->size() >= 2 ? p->substr(2) : *p;
        // The bytes are read with the highest first: 00 00 01 2c gives 300. This is also why the
        // byte comparison in the query orders rows by number.
        uint64_t rowNumber = 0;
        if (auto b = std::get_if<std::vector<uint8_t>>(&row[2]))
            for (uint8_t byte : *b) rowNumber = (rowNumber << 8) | byte;
        const std::string place = m_names.table + "." + quoteName(field);
        // The host is told the position within its batch: with a first row number of 301, row 305
        // is batched row 5. The min keeps the unsigned subtraction from wrapping: 1000 rows to
        // send and 997 sent give 3 failed rows.
        std::string message =
            m_bBatchInsert ? formatText("RushFill failed to insert %v of %v batched rows. Batched row %v failed to insert because of "
                                      "Vellamar Database error %v in %v",
                                      rowsToSend - std::min(rowsSent, rowsToSend), rowsToSend, rowNumber - firstRowNumber + 1, code, place)
                           : formatText("RushFill failed to insert row because of Vellamar Database error %v in %v", code, place);
        texts.push_back(formatError(std::nullopt, "[Version %v] [Session %v] [Vellamar Database] [Error %v] %v", versionNumber(),
                                    sqlSession().m_uSessionNumber, code, message)
                            .text());
    }
    // The texts replace what stood under the request text, so the entry describes the latest read
    // only. getErrorCount and storedErrorsText find them under the same key.
    m_appCon.m_mapRequestToErrors[m_sNativeSQL] = std::move(texts);
    return {};
}

// Counts first and reads the rows only when the count is not 0. An empty table returns success and
// leaves the request's stored errors as they were.
Status rushFillManager::selectRushFillErrorTable2(const Context& ctx) {
    const std::string& e2 = m_names.errorTable2;
    auto leave = traceEnterLeave(m_appCon.hasTraceLog(), "RushFillManager.selectRushFillErrorTable2",
                                 [&e2] { return formatText("m_sTableNameErr2=%v", e2); });
    int64_t rowCount = -1;
    {
        const std::string query = "{fn vellamar_values_off}LOCKING " + e2 + " FOR ACCESS SELECT CAST(COUNT(*) AS BIGINT) FROM " + e2;
        auto counting = traceEnterLeave(
            m_appCon.hasTraceLog(), "RushFillManager.getRushFillErrorTable2RowCount",
            [&query] { return formatText("sQuery=%v", query); },
            [&e2, &rowCount] { return formatText("m_sTableNameErr2=%v rowCount=%v", e2, rowCount); });
        auto counted = queryRows(control(), query, ctx);
        if (!counted) return fail(counted.error());
        // A count that cannot be read becomes -1, which differs from 0, so the rows are still
        // selected and not taken to be absent.
        rowCount = (!counted->rows.empty() && !counted->rows[0].empty()) ? asInt(counted->rows[0][0]).value_or(-1) : -1;
    }
    if (rowCount == 0) return {};
    const std::string query = "{fn vellamar_values_off}LOCKING " + e2 + " FOR ACCESS SELECT * FROM " + e2;
    auto selecting = traceEnterLeave(
        m_appCon.hasTraceLog(), "RushFillManager.selectRushFillErrorTable2Rows",
        [&] { return formatText("m_sTableNameErr2=%v rowCount=%v sQuery=%v", e2, rowCount, query); },
        [this, &e2] { return formatText("m_sTableNameErr2=%v %v", e2, storedErrorsText()); });
    auto r = queryRows(control(), query, ctx);
    if (!r) return fail(r.error());
    // The limit holds for each value separately. A byte array of 70000 bytes is dumped up to
    // 64000, with both lengths printed before the dump.
    constexpr size_t kShown = 64000;
    std::vector<std::string> texts;
    int64_t number = 0;
    for (const auto& row : r->rows) {
        ++number;
        std::string data;
        bool afterDump = false;
        for (size_t i = 0; i < row.size(); ++i) {
            // Values are separated by a line break, except straight after a dump, where none is
            // added.
            if (!afterDump) data += '\n';
            // A row with more values than there are column names gets an empty name for the
            // surplus, not a read past the end.
            const std::string name = i < r->columns.size() ? r->columns[i] : std::string();
            if (auto b = std::get_if<std::vector<uint8_t>>(&row[i])) {
                const size_t shown = std::min(b->size(), kShown);
                data += name + formatText(": byte array length=%v bytes, dump length=%v bytes\n", b->size(), shown);
                data += hexDump(std::span<const uint8_t>(b->data(), shown));
                afterDump = true;
            } else {
                const std::string text = valueText(row[i]);
                data += name + "=" + text.substr(0, kShown);
                if (text.size() > kShown) data += formatText(" (only showing string length %v of %v)", kShown, text.size());
                afterDump = false;
            }
        }
        // The row's data is an argument, never part of the format.
        std::string message = formatText("A row count of %v was found in RushFill table %v. A row count of 0 was expected. Row %v has "
                                       "Unique Primary Index violation for data: %v",
                                       rowCount, e2, number, data);
        // One text is stored for each row, so the total count in the message repeats while the row
        // number runs from 1.
        texts.push_back(makeDriverErrorCode(&control(), std::nullopt, 519, std::move(message)).text());
    }
    m_appCon.m_mapRequestToErrors[m_sNativeSQL] = std::move(texts);
    return {};
}

}  // namespace vellamar::driver
