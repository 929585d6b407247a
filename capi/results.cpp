// Result access through a rows handle: metadata with the activity count, type and name, the
// POSIXlt flag, rows one at a time or in batches, the next result set, and the close.
//
// The generic result of the SQL-access layer steps the rows; the driver's rows object answers the
// closed flag, the activity and the POSIXlt setting directly. No lock of this layer is held while
// either is called (handles.hpp).
#include <algorithm>
#include <cstdint>

#include "capi/bindside_log.hpp"
#include "capi/guard.hpp"
#include "capi/handles.hpp"
#include "capi/operations.hpp"
#include "capi/row_values.hpp"
#include "capi/tagged_row_sink.hpp"
#include "capi/tagged_values.hpp"
#include "common/bytes.hpp"

namespace vellamar::capi {

namespace {

std::string rowsArgs(uint64_t rowsHandle) { return formatText("uRowsHandle=%v", rowsHandle); }

// "> enter <name> uRowsHandle=%v" and the same leave line around one result operation.
EnterLeave traceRows(uint64_t logLevel, std::string_view name, uint64_t rowsHandle,
                     const std::source_location& where = std::source_location::current()) {
    // Without TRACE lines nothing is armed: the row-by-row fetch pays for no call here.
    if (!LogBits{logLevel}.trace()) return EnterLeave();
    return traceExport(logLevel, name, rowsArgs(rowsHandle), rowsArgs(rowsHandle), where);
}

Error unknownRowsHandle(uint64_t rowsHandle) {
    return Error::fromText(formatText("%v is not a valid rows handle", rowsHandle));
}

// The handle's record, or none after the DEBUG line "<name> %v is not a valid rows handle".
std::shared_ptr<ActiveRow> lookUp(LogBits log, std::string_view name, uint64_t rowsHandle) {
    auto row = findRows(rowsHandle);
    if (!row && log.debug()) logMsg("DEBUG", formatText("%v %v is not a valid rows handle", name, rowsHandle));
    return row;
}

std::string objectText(const ActiveRow& row) { return row.m_vellamarRows ? row.m_vellamarRows->String() : "<nil>"; }

bool driverRowsClosed(const ActiveRow& row) { return !row.m_vellamarRows || row.m_vellamarRows->IsClosed(); }

// The activity of the statement last answered: its type, the count (with its TRACE lines) and the
// type's name.
struct Activity {
    uint64_t count = 0;
    uint16_t type = 0;
    std::string_view name = "unknown";
};
Activity activityOf(const sqlaccess::DriverRows* rows) {
    if (!rows) return {};
    Activity a;
    a.type = rows->ActivityType();
    a.count = rows->ActivityCount();
    a.name = rows->ActivityName(a.type);
    return a;
}

// A closed result answers with what closed it: the failure of a step, the end of its request
// context, or the layer's closed text when its rows simply ran out.
Error closedResultError(ActiveRow& row, Error fallback) {
    if (row.m_rows.isClosed()) {
        if (auto e = row.m_rows.err(); !e) return e.error();
    }
    return fallback;
}

// Rows taken by one fetch, in the batch form: each row its values and "Z". The rows are written
// straight into the memory the host receives, made for about the size of the thread's last batch
// (and a buffer the host freed, where there is one), so that nothing is copied at the hand-over
// and a batch touches no new pages. The DEBUG lines read the same bytes.
class Batch {
public:
    explicit Batch(int64_t desired) : m_host(desired != 1 ? lastDirectSize() : 0) {}
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    HostBytes& host() { return m_host; }

    const uint8_t* data() const { return m_host.data(); }
    size_t size() const { return m_host.size(); }
    std::span<const uint8_t> view() const { return {data(), size()}; }
    void terminate() {
        *m_host.room(1) = kRowEnd;
        m_host.commit(1);
    }
    // The bytes for the host, handed over as they are; NULL only when the allocator fails.
    void* handOver() {
        // An odd huge batch does not make the next ones start as large.
        lastDirectSize() = std::min(m_host.size(), kMostExpected);
        return m_host.handOver();
    }

    int64_t rowCount = 0;

private:
    static constexpr size_t kMostExpected = size_t{16} << 20;

    static size_t& lastDirectSize() {
        thread_local size_t size = 0;
        return size;
    }

    HostBytes m_host;
};

// How a fetch ended: the column count could not be had (no row was stepped), the end of the rows
// with or without the failure that ended them, or the desired count reached. A result that the end
// of its request context closed ends as its rows would, with the rows taken before.
enum class BatchEnd { ColumnsError, EndWithError, EndOfRows, Taken };

// The count and up to `most` rows into the batch's host memory under one hold of the rows' lock;
// with DEBUG lines the sink writes each value's line beside the same bytes.
template <ByteOrder Order, bool Logged>
Result<sqlaccess::Rows::Stepped> stepInto(ActiveRow& row, Batch& batch, uint64_t most) {
    TaggedRowSink<Order, Logged> sink(batch.host(), 0);
    return row.m_rows.countAndNextRows(sink, most);
}

// Steps up to `desired` rows (every remaining row for -1, none for another negative count) into
// `batch`, counting them. `name` heads the DEBUG lines. Every log level takes this one way.
BatchEnd takeRows(LogBits log, std::string_view name, ActiveRow& row, int64_t desired, ByteOrder order, Batch& batch,
                  std::optional<Error>& error) {
    const uint64_t most = desired == -1 ? UINT64_MAX : desired < 0 ? 0 : static_cast<uint64_t>(desired);
    const bool big = order == ByteOrder::BigEndian;
    const auto stepped = log.debug() ? (big ? stepInto<ByteOrder::BigEndian, true>(row, batch, most)
                                            : stepInto<ByteOrder::LittleEndian, true>(row, batch, most))
                                     : (big ? stepInto<ByteOrder::BigEndian, false>(row, batch, most)
                                            : stepInto<ByteOrder::LittleEndian, false>(row, batch, most));
    if (!stepped) {
        if (log.debug()) logMsg("DEBUG", formatText("%v rows.Columns returned error %v", name, stepped.error()));
        error = stepped.error();
        return BatchEnd::ColumnsError;
    }
    batch.rowCount += static_cast<int64_t>(stepped->rows);
    if (!stepped->ended) return BatchEnd::Taken;
    if (!stepped->contextEnded) {
        if (auto e = row.m_rows.err(); !e) {
            if (log.debug()) logMsg("DEBUG", formatText("%v rows.Err returned error %v", name, e.error()));
            error = e.error();
            return BatchEnd::EndWithError;
        }
    }
    if (log.debug()) logMsg("DEBUG", formatText("%v no more rows because rows.Next returned false", name));
    return BatchEnd::EndOfRows;
}

}  // namespace

void resultMetaData(uint64_t logLevel, uint64_t rowsHandle, char** ppcError, uint64_t* puActivityCount,
                    uint16_t* puActivityType, char** ppcActivityName, int32_t* pnColumnMetaDataByteCount,
                    void** ppcColumnMetaData) noexcept {
    guarded(ppcError, [&] {
        const LogBits log{logLevel};
        auto trace = traceRows(logLevel, "libResultMetaData", rowsHandle);
        auto row = lookUp(log, "libResultMetaData", rowsHandle);
        if (!row) return setError(ppcError, unknownRowsHandle(rowsHandle));

        // Written before the column descriptions are asked for, and kept when that fails.
        const Activity activity = activityOf(row->m_vellamarRows.get());
        if (log.debug())
            logMsg("DEBUG", formatText("libResultMetaData uRowsHandle=%v uActivityCount=%v uActivityType=%v "
                                     "sActivityName=%v vellamarRows=%v",
                                     rowsHandle, activity.count, activity.type, activity.name, objectText(*row)));
        setOut(puActivityCount, activity.count);
        setOut(puActivityType, activity.type);
        if (ppcActivityName) *ppcActivityName = textToHost(activity.name);

        if (log.debug())
            logMsg("DEBUG", formatText("libResultMetaData uRowsHandle=%v rows=%v", rowsHandle, pointerText(&row->m_rows)));
        auto types = row->m_rows.columnTypes();
        if (!types) {
            Error e = closedResultError(*row, types.error());
            if (log.debug()) logMsg("DEBUG", formatText("libResultMetaData rows.ColumnTypes returned error %v", e));
            return setError(ppcError, e);
        }
        std::vector<ColumnDescription> columns;
        columns.reserve(types->size());
        for (const auto& t : *types) columns.push_back(describeColumn(t));
        Bytes meta;
        serializeColumnMetadata(meta, columns);
        if (ppcColumnMetaData) *ppcColumnMetaData = copyToHost(meta);
        setOut(pnColumnMetaDataByteCount, meta.size());
        clearError(ppcError);
    });
}

void resultPOSIXlt(uint64_t logLevel, uint64_t rowsHandle, char** ppcError, int32_t* pnPOSIXlt) noexcept {
    guarded(ppcError, [&] {
        const LogBits log{logLevel};
        auto trace = traceRows(logLevel, "libResultPOSIXlt", rowsHandle);
        auto row = lookUp(log, "libResultPOSIXlt", rowsHandle);
        if (!row) return setError(ppcError, unknownRowsHandle(rowsHandle));
        const int32_t n = row->m_vellamarRows && row->m_vellamarRows->ResultPOSIXlt() ? 1 : 0;
        if (log.debug())
            logMsg("DEBUG", formatText("libResultPOSIXlt uRowsHandle=%v nPOSIXlt=%v vellamarRows=%v", rowsHandle, n,
                                     objectText(*row)));
        setOut(pnPOSIXlt, n);
    });
}

void fetchRow(uint64_t logLevel, uint64_t rowsHandle, char** ppcError, int32_t* pnColumnValuesByteCount,
              void** ppcColumnValues) noexcept {
    guarded(ppcError, [&] {
        const LogBits log{logLevel};
        auto trace = traceRows(logLevel, "libFetchRow", rowsHandle);
        auto row = lookUp(log, "libFetchRow", rowsHandle);
        if (!row) return setError(ppcError, unknownRowsHandle(rowsHandle));
        if (log.debug())
            logMsg("DEBUG", formatText("libFetchRow uRowsHandle=%v vellamarRows=%v", rowsHandle, objectText(*row)));
        if (driverRowsClosed(*row)) {
            if (log.debug()) logMsg("DEBUG", "libFetchRow no more rows because vellamarRows.IsClosed returned true");
            setOut(ppcColumnValues, nullptr);
            return;
        }
        if (log.debug())
            logMsg("DEBUG", formatText("libFetchRow uRowsHandle=%v rows=%v", rowsHandle, pointerText(&row->m_rows)));
        Batch one(1);
        std::optional<Error> error;
        switch (takeRows(log, "libFetchRow", *row, 1, ByteOrder::BigEndian, one, error)) {
            case BatchEnd::ColumnsError:
            case BatchEnd::EndWithError: return setError(ppcError, *error);
            case BatchEnd::EndOfRows:
                // A row taken before a cancel closed the result is still this call's.
                if (one.rowCount == 0) return setOut(ppcColumnValues, nullptr);
                break;
            case BatchEnd::Taken: break;
        }
        if (log.debug()) {
            logMsg("DEBUG", formatText("libFetchRow returning nColumnValuesByteCount=%v", one.size()));
            logMsg("DEBUG", formatText("libFetchRow returning pcColumnValues=%v", pointerText(one.data())));
            writeHexDump(one.view());
        }
        const size_t byteCount = one.size();
        setOut(ppcColumnValues, one.handOver());
        setOut(pnColumnValuesByteCount, byteCount);
        clearError(ppcError);
    });
}

void fetchRowsBigEndian(uint64_t logLevel, uint64_t rowsHandle, char** ppcError, int64_t* pnColumnValuesByteCount,
                        void** ppcColumnValues, int64_t desiredRowCount) noexcept {
    guarded(ppcError, [&] {
        const LogBits log{logLevel};
        auto trace = traceRows(logLevel, "jslibFetchRow", rowsHandle);
        // The handle is looked up before the desired count is read, so even a count of 0 fails.
        auto row = lookUp(log, "jslibFetchRow", rowsHandle);
        if (!row) return setError(ppcError, unknownRowsHandle(rowsHandle));
        if (desiredRowCount == 0) {
            if (log.debug()) logMsg("DEBUG", "jslibFetchRows returns no row because desired row count is zero");
            return;
        }
        if (log.debug())
            logMsg("DEBUG", formatText("jslibFetchRow uRowsHandle=%v vellamarRows=%v nDesiredRowCount=%v", rowsHandle,
                                     objectText(*row), desiredRowCount));
        if (driverRowsClosed(*row)) {
            if (log.debug()) logMsg("DEBUG", "jslibFetchRow no more rows because vellamarRows.IsClosed returned true");
            setOut(ppcColumnValues, nullptr);
            return;
        }
        if (log.debug())
            logMsg("DEBUG", formatText("jslibFetchRow uRowsHandle=%v rows=%v", rowsHandle, pointerText(&row->m_rows)));
        Batch batch(desiredRowCount);
        std::optional<Error> error;
        const BatchEnd end = takeRows(log, "jslibFetchRow", *row, desiredRowCount, ByteOrder::BigEndian, batch, error);
        if (end == BatchEnd::ColumnsError || end == BatchEnd::EndWithError) return setError(ppcError, *error);
        if (end == BatchEnd::EndOfRows && batch.rowCount == 0) {
            // No row: the host's buffer pointer stays as it passed it.
            setOut(pnColumnValuesByteCount, 0);
            return;
        }
        batch.terminate();
        clearError(ppcError);
        if (log.debug()) {
            logMsg("DEBUG", formatText("jslibFetchRow returning nColumnValuesByteCount=%v", batch.size()));
            logMsg("DEBUG", formatText("jslibFetchRow returning nFetchedRowCount=%v pcColumnValues=%v", batch.rowCount,
                                     pointerText(batch.data())));
            writeHexDump(batch.view());
        }
        const size_t byteCount = batch.size();
        setOut(ppcColumnValues, batch.handOver());
        setOut(pnColumnValuesByteCount, byteCount);
    });
}

void fetchRowsLittleEndian(uint64_t logLevel, uint64_t rowsHandle, int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                           int64_t* pnRowCount, const void* pcDesiredRowCount, int64_t* pnColumnValuesByteCount,
                           void** ppcColumnValues) noexcept {
    const LogBits log{logLevel};
    int64_t desired = 0;
    if (pcDesiredRowCount) {
        // The desired count arrives in big-endian order, although the rows go back little-endian.
        ByteReader reader(std::span(static_cast<const uint8_t*>(pcDesiredRowCount), 8));
        desired = static_cast<int64_t>(reader.u64().value_or(0));
    }
    char* error = nullptr;
    bool answered = true;
    guarded(&error, [&] {
        auto trace = traceExport(logLevel, "rlibFetchRows", log.trace() ? rowsArgs(rowsHandle) : std::string(),
                                 log.trace() ? formatText("uRowsHandle=%v nRowCount=%v", rowsHandle, desired) : std::string());
        // A desired count of 0 writes no output at all, not even the error pair.
        if (desired == 0) {
            if (log.debug()) logMsg("DEBUG", "rlibFetchRows returns no row because desired row count is zero");
            answered = false;
            return;
        }
        setOut(ppcColumnValues, nullptr);
        auto row = lookUp(log, "rlibFetchRows", rowsHandle);
        if (!row) return setError(&error, unknownRowsHandle(rowsHandle));
        if (log.debug())
            logMsg("DEBUG", formatText("rlibFetchRows uRowsHandle=%v vellamarRows=%v", rowsHandle, objectText(*row)));
        if (driverRowsClosed(*row)) {
            if (log.debug()) logMsg("DEBUG", "rlibFetchRows no more rows because vellamarRows.IsClosed returned true\n");
            return;
        }
        if (log.debug()) {
            logMsg("DEBUG", formatText("rlibFetchRows uRowsHandle=%v rows=%v", rowsHandle, pointerText(&row->m_rows)));
            logMsg("DEBUG", formatText("rlibFetchRows nDesiredRowCount=%v", desired));
        }
        Batch batch(desired);
        std::optional<Error> failure;
        const BatchEnd end = takeRows(log, "rlibFetchRows", *row, desired, ByteOrder::LittleEndian, batch, failure);
        if (end == BatchEnd::ColumnsError) return setError(&error, *failure);
        if (end != BatchEnd::Taken) {
            // The end of the rows was met: the row count goes out first, also before a failure.
            setOut(pnRowCount, batch.rowCount);
            if (end == BatchEnd::EndWithError) return setError(&error, *failure);
            if (log.debug()) logMsg("DEBUG", formatText("rlibFetchRows nFetchedRowCount=%v", batch.rowCount));
            if (batch.rowCount > 0) batch.terminate();
            const size_t byteCount = batch.size();
            if (batch.rowCount > 0) setOut(ppcColumnValues, batch.handOver());
            if (log.debug()) logMsg("DEBUG", formatText("rlibFetchRows returning nColumnValuesByteCount=%v", byteCount));
            setOut(pnColumnValuesByteCount, byteCount);
            return;
        }
        batch.terminate();
        setOut(pnRowCount, batch.rowCount);
        if (log.debug()) {
            logMsg("DEBUG", formatText("rlibFetchRows nFetchedRowCount=%v, returning pcColumnValues=%v", batch.rowCount,
                                     pointerText(batch.data())));
            writeHexDump(batch.view());
            logMsg("DEBUG", formatText("rlibFetchRows returning nColumnValuesByteCount=%v", batch.size()));
        }
        const size_t byteCount = batch.size();
        setOut(ppcColumnValues, batch.handOver());
        setOut(pnColumnValuesByteCount, byteCount);
    });
    if (!answered && !error) return;
    marshalOutputString(error, pnErrorByteCount, puErrorPtr);
}

void nextResult(uint64_t logLevel, uint64_t rowsHandle, char** ppcError, char* pcAvail) noexcept {
    guarded(ppcError, [&] {
        const LogBits log{logLevel};
        auto trace = traceRows(logLevel, "libNextResult", rowsHandle);
        auto row = lookUp(log, "libNextResult", rowsHandle);
        if (!row) return setError(ppcError, unknownRowsHandle(rowsHandle));
        if (log.debug())
            logMsg("DEBUG", formatText("libNextResult uRowsHandle=%v rows=%v", rowsHandle, pointerText(&row->m_rows)));
        const bool more = row->m_rows.nextResultSet();
        if (!more) {
            if (auto e = row->m_rows.err(); !e) {
                if (log.debug()) logMsg("DEBUG", formatText("libNextResult rows.Err returned error %v", e.error()));
                return setError(ppcError, e.error());
            }
        }
        clearError(ppcError);
        setOut(pcAvail, more ? 'Y' : 'N');
    });
}

void closeRows(uint64_t logLevel, uint64_t rowsHandle, char** ppcError) noexcept {
    guarded(ppcError, [&] {
        const LogBits log{logLevel};
        auto trace = traceRows(logLevel, "libCloseRows", rowsHandle);
        // The look-up before the removal is there for the lines that name what it found: without
        // them the removal alone tells an unknown handle, with the same answer.
        if (log.debug()) {
            auto found = lookUp(log, "libCloseRows", rowsHandle);
            if (!found) return setError(ppcError, unknownRowsHandle(rowsHandle));
            logMsg("DEBUG", formatText("libCloseRows delete from map uRowsHandle=%v rows=%v", rowsHandle,
                                     pointerText(&found->m_rows)));
        }
        // Of two racing closes only the one whose removal takes the entry closes the result.
        auto row = removeRows(rowsHandle);
        if (!row) {
            if (log.debug()) logMsg("DEBUG", formatText("libCloseRows %v is not a valid rows handle", rowsHandle));
            return setError(ppcError, unknownRowsHandle(rowsHandle));
        }
        if (log.debug())
            logMsg("DEBUG", formatText("libCloseRows calling rows.Close uRowsHandle=%v rows=%v", rowsHandle,
                                     pointerText(&row->m_rows)));
        if (auto st = row->m_rows.close(); !st) {
            if (log.debug()) logMsg("DEBUG", formatText("libCloseRows rows.Close returned error %v", st.error()));
            return setError(ppcError, st.error());
        }
        clearError(ppcError);
    });
}

}  // namespace vellamar::capi
