// Connection and rows handles against a scriptable "vellamar" driver: handle numbering, the
// unknown-handle texts, create/ping/cancel/close, request creation and the one-row fetch.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "driver/values/packed_rows.hpp"
#include "capi/operations.hpp"
#include "driver/core/errors.hpp"
#include "capi/row_values.hpp"
#include "capture_stdout.hpp"
#include "handles_fixture.hpp"

namespace vellamar::capi {
namespace {

using namespace handles_testing;

// Counting runs on through the whole process, so the start at one is checked on the handles that
// connect() and query() recorded first. Everything after that is compared relative to c1 and r1,
// which lets the test run after others.
TEST_F(Handles, NumberedFromOneAndNeverReused) {
    const uint64_t c1 = connect();
    const uint64_t r1 = query(c1);
    EXPECT_EQ(g_firstConnHandle, 1u);
    EXPECT_EQ(g_firstRowsHandle, 1u);

    char* error = nullptr;
    closeConnection(0, c1, &error);
    EXPECT_EQ(error, nullptr);
    const uint64_t c2 = connect();
    // The number of the closed c1 is not handed out again, although its slot is free by now.
    EXPECT_EQ(c2, c1 + 1);
    const uint64_t r2 = query(c2);
    EXPECT_EQ(r2, r1 + 1);
    // Rows handles count across connections.
    const uint64_t c3 = connect();
    EXPECT_EQ(query(c3), r2 + 1);

    // The closed handle stays invalid; its rows went with it.
    closeConnection(0, c1, &error);
    EXPECT_EQ(take(error), formatText("%v is not a valid connection pool handle", c1));
    closeRows(0, r1, &error);
    EXPECT_EQ(take(error), formatText("%v is not a valid rows handle", r1));
}

TEST_F(Handles, UnknownConnectionHandle) {
    const uint64_t h = 987654;
    const std::string text = "987654 is not a valid connection pool handle";
    char* error = nullptr;
    closeConnection(0, h, &error);
    EXPECT_EQ(take(error), text);
    closeConnection(0, h, nullptr);  // no slot, no output

    cancelRequest(0, h, &error);
    EXPECT_EQ(take(error), text);

    // The preset 55 must survive: when the connection lookup fails, the rows slot is left
    // unwritten.
    uint64_t rows = 55;
    createRows(0, h, "SELECT 1", 1, "Z", &error, &rows, false);
    EXPECT_EQ(take(error), text);
    EXPECT_EQ(rows, 55u);

    // A ping has no error slot, so an unknown handle, zero included, looks the same as a failed
    // ping: status 0. The preset 7 shows that the status really was written.
    for (uint64_t handle : {uint64_t{0}, h}) {
        int32_t status = 7;
        pingConnection(0, handle, &status);
        EXPECT_EQ(status, 0);
    }
}

// Output variables start with odd values such as 9 and '?', so that a slot left alone can be told
// from one set to zero. Each take() empties the error slot again before the next call.
TEST_F(Handles, UnknownRowsHandleInEveryOperation) {
    const uint64_t h = 424242;
    const std::string text = "424242 is not a valid rows handle";
    char* error = nullptr;
    uint64_t count = 9;
    int32_t n = 9;
    void* buffer = nullptr;
    char* name = nullptr;

    resultMetaData(0, h, &error, &count, nullptr, &name, &n, &buffer);
    EXPECT_EQ(take(error), text);
    EXPECT_EQ(count, 9u);
    EXPECT_EQ(name, nullptr);
    resultPOSIXlt(0, h, &error, &n);
    EXPECT_EQ(take(error), text);
    fetchRow(0, h, &error, &n, &buffer);
    EXPECT_EQ(take(error), text);
    char avail = '?';
    nextResult(0, h, &error, &avail);
    EXPECT_EQ(take(error), text);
    EXPECT_EQ(avail, '?');
    closeRows(0, h, &error);
    EXPECT_EQ(take(error), text);

    // The JavaScript batch looks the handle up before it reads the desired count.
    for (int64_t desired : {int64_t{0}, int64_t{5}}) {
        int64_t bytes = 9;
        fetchRowsBigEndian(0, h, &error, &bytes, &buffer, desired);
        EXPECT_EQ(take(error), text);
        EXPECT_EQ(bytes, 9);
    }

    // The by-reference batch: error pair; with a desired count of 0 nothing at all.
    const uint8_t five[8] = {0, 0, 0, 0, 0, 0, 0, 5};
    const uint8_t zero[8] = {};
    int32_t errorCount = -1;
    uint64_t errorPtr = 1;
    int64_t rowCount = 9;
    // This pointer is never dereferenced. It only tells an untouched buffer slot, as with the zero
    // count, from one set to null, as in the failing call after it.
    buffer = reinterpret_cast<void*>(0x10);
    fetchRowsLittleEndian(0, h, &errorCount, &errorPtr, &rowCount, zero, nullptr, &buffer);
    EXPECT_EQ(errorCount, -1);
    EXPECT_EQ(errorPtr, 1u);
    EXPECT_EQ(buffer, reinterpret_cast<void*>(0x10));
    fetchRowsLittleEndian(0, h, &errorCount, &errorPtr, &rowCount, five, nullptr, &buffer);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(rowCount, 9);
    ASSERT_NE(errorPtr, 0u);
    // The by-reference call hands its error text back as an integer address; the cast lets take()
    // copy and free it like other texts.
    char* fetched = reinterpret_cast<char*>(errorPtr);
    // The count includes the terminating NUL: the text has 33 characters, so 34 is expected.
    EXPECT_EQ(errorCount, static_cast<int32_t>(text.size() + 1));
    EXPECT_EQ(take(fetched), text);
}

// Each case queues the outcomes of the driver's opens and counts how many were tried. An error
// built with true as its second argument marks a bad connection and is tried again, three opens in
// all, with the last error reported. An unmarked error ends the creation after one open, and
// parameters that are not an object fail before the driver is opened.
TEST_F(Handles, FailedCreateLeavesTheHandleUntouched) {
    struct Case {
        const char* name;
        const char* params;
        std::vector<std::optional<Error>> opens;
        std::string error;
        int openCalls;
    };
    const std::vector<Case> cases = {
        {"logon refused", "{}", {Error::fromText("logon refused")}, "logon refused", 1},
        {"bad connection three times",
         "{}",
         {Error::fromText("gone", true), Error::fromText("gone", true), Error::fromText("gone again", true)},
         "gone again",
         3},
        {"not a JSON object", "[1]", {}, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script().reset();
        for (auto& e : c.opens) script().openOutcomes.push_back(e);
        char* error = nullptr;
        // A value no creation would plausibly draw, so the later comparison shows that the slot
        // was not written.
        uint64_t handle = 31337;
        createConnection(0, "17.20.1", c.params, &error, &handle);
        ASSERT_NE(error, nullptr);
        std::string text = take(error);
        // A marked error's text ends with the marker's line.
        EXPECT_TRUE(text.starts_with(c.error)) << text;
        EXPECT_EQ(handle, 31337u);
        EXPECT_EQ(script().opens.load(), c.openCalls);
        // The version is replaced before anything can fail.
        EXPECT_EQ(driver::versionNumber(), "17.20.1");
    }
    // A failed creation draws no handle.
    const uint64_t before = connect();
    // An unmarked error is enough here: it is used up by a single open, so the connect() that
    // follows finds no queued failure and succeeds.
    script().openOutcomes.push_back(Error::fromText("no"));
    char* error = nullptr;
    uint64_t handle = 0;
    createConnection(0, "20.0.13", "{}", &error, &handle);
    take(error);
    EXPECT_EQ(connect(), before + 1);
}

TEST_F(Handles, MergedParametersCarryTypedValuesByDefault) {
    connect();
    // The added default stands after host because the merged object is written with sorted keys.
    EXPECT_EQ(script().dataSource, R"({"host":"127.0.0.1","vellamar_values":"true"})");
    char* error = nullptr;
    uint64_t handle = 0;
    createConnection(0, "20.0.13", R"({"vellamar_values":"false","Vellamar_Values":"x"})", &error, &handle);
    ASSERT_EQ(error, nullptr);
    // This connection was not made through connect(), so it is added by hand for TearDown() to
    // close.
    m_open.push_back(handle);
    // Keys match by exact spelling, so both stay, and the capital V sorts first by byte value. The
    // caller's "false" replaces the default "true".
    EXPECT_EQ(script().dataSource, R"({"Vellamar_Values":"x","vellamar_values":"false"})");
}

TEST_F(Handles, PingReportsStatusOnly) {
    const uint64_t h = connect();
    int32_t status = -1;
    pingConnection(0, h, &status);
    EXPECT_EQ(status, 1);
    script().pingErr = Error::fromText("ping failed");
    pingConnection(0, h, &status);
    EXPECT_EQ(status, 0);
    // Both pings reached the driver, because an error without the bad-connection mark does not end
    // the connection. The next test shows the other case.
    EXPECT_EQ(script().pings.load(), 2);
}

TEST_F(Handles, LostConnectionStaysUntilClosed) {
    const uint64_t h = connect();
    // The true marks the connection as lost. Clearing the scripted error afterwards does not bring
    // it back: the second ping reports 0 without the driver being asked.
    script().pingErr = Error::fromText("Lost connection to the Vellamar Database", true);
    int32_t status = -1;
    pingConnection(0, h, &status);
    EXPECT_EQ(status, 0);
    script().pingErr.reset();
    pingConnection(0, h, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(script().pings.load(), 1);  // the layer no longer reaches the driver

    char* error = nullptr;
    uint64_t rows = 0;
    createRows(0, h, "SELECT 1", 1, "Z", &error, &rows, false);
    EXPECT_EQ(take(error), "sql: connection is already closed");
    // The first close reports the lost connection but still removes the handle, so the second
    // close finds nothing under that number.
    closeConnection(0, h, &error);
    EXPECT_EQ(take(error), "sql: connection is already closed");
    closeConnection(0, h, &error);
    EXPECT_EQ(take(error), formatText("%v is not a valid connection pool handle", h));
}

// Both threads spin until the other one has arrived, so that the two closes overlap as closely as
// possible; twenty rounds raise the chance of a real collision. Exactly one thread may take the
// handle out, and the other must get the unknown-handle text, not a second close of the same
// connection.
TEST_F(Handles, RacingClosesOfOneHandle) {
    for (int round = 0; round < 20; ++round) {
        script().reset();
        const uint64_t h = connect();
        query(h);
        std::atomic<int> ready{0};
        char* errors[2] = {nullptr, nullptr};
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            // The index is captured by value because the loop changes i while the threads run;
            // each thread writes only its own error slot.
            threads.emplace_back([&, i] {
                ready++;
                while (ready.load() < 2) {
                }
                closeConnection(0, h, &errors[i]);
            });
        }
        for (auto& t : threads) t.join();
        const int failures = (errors[0] != nullptr) + (errors[1] != nullptr);
        EXPECT_EQ(failures, 1);
        for (auto& e : errors)
            if (e) {
                EXPECT_EQ(take(e), formatText("%v is not a valid connection pool handle", h));
            }
        // One close each for the connection and its single result shows that the losing thread
        // never reached the driver.
        EXPECT_EQ(script().connCloses.load(), 1);
        EXPECT_EQ(script().rowsCloses.load(), 1);
    }
}

TEST_F(Handles, CloseConnectionClosesItsResultsWithoutCancelMessages) {
    // No row is fetched in this test, so each result is still unfinished when it is closed. That
    // is the state in which closing a single result sends a cancel, while closing the whole
    // connection does not.
    script().resultSets = {TestResultSet{{TestColumn{"X"}}, intValues(1, 3)}};
    const uint64_t h = connect();
    const uint64_t other = connect();
    std::vector<uint64_t> rows = {query(h), query(h), query(h)};
    const uint64_t kept = query(other);

    char* error = nullptr;
    closeConnection(0, h, &error);
    EXPECT_EQ(error, nullptr);
    // The three results of h are closed along with it, and the one belonging to the other
    // connection is not counted.
    EXPECT_EQ(script().rowsCloses.load(), 3);
    EXPECT_EQ(script().spoolCancels.load(), 0);
    EXPECT_EQ(script().connCloses.load(), 1);
    for (uint64_t r : rows) {
        closeRows(0, r, &error);
        EXPECT_EQ(take(error), formatText("%v is not a valid rows handle", r));
    }
    // The other connection's result is untouched and closes with its Cancel.
    closeRows(0, kept, &error);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(script().spoolCancels.load(), 1);
}

TEST_F(Handles, CloseReportsThePoolErrorFirst) {
    const uint64_t h = connect();
    // Set after connect(), so only the close fails. The driver's text must arrive in the error
    // slot unchanged.
    script().connCloseErr = Error::fromText("logoff failed");
    char* error = nullptr;
    closeConnection(0, h, &error);
    EXPECT_EQ(take(error), "logoff failed");
}

TEST_F(Handles, CancelClosesResultsOfTheOldContextAndTheNextRequestRuns) {
    script().resultSets = {TestResultSet{{TestColumn{"X"}}, intValues(1, 3)}};
    const uint64_t h = connect();
    const uint64_t r = query(h);

    // A marker address that is never followed: a successful cancel neither clears nor fills the
    // error slot.
    char* untouched = reinterpret_cast<char*>(0x1);
    cancelRequest(0, h, &untouched);
    EXPECT_EQ(untouched, reinterpret_cast<char*>(0x1));

    // The SQL-access layer closes the result shortly after, on a thread of its own.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The wait is limited to five seconds so that a result which never closes fails the assertion
    // below and does not hang the run.
    while (script().rowsCloses.load() < 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(script().rowsCloses.load(), 1);

    char* error = nullptr;
    int32_t n = -1;
    void* buffer = reinterpret_cast<void*>(0x10);
    // A fetch after the cancel looks just like the end of the rows: no error and a null buffer.
    // Only the metadata call names the cancellation, so a caller who needs to tell the two apart
    // has to ask there.
    fetchRow(0, r, &error, &n, &buffer);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(buffer, nullptr);
    void* meta = nullptr;
    resultMetaData(0, r, &error, nullptr, nullptr, nullptr, &n, &meta);
    EXPECT_EQ(take(error), "context canceled");
    EXPECT_EQ(meta, nullptr);
    // The cancel closed the result but left the rows handle registered, so this close still finds
    // it and succeeds.
    closeRows(0, r, &error);
    EXPECT_EQ(error, nullptr);

    // A request after the cancel runs under the new context.
    const uint64_t r2 = query(h);
    buffer = nullptr;
    fetchRow(0, r2, &error, &n, &buffer);
    EXPECT_EQ(error, nullptr);
    // The new result starts from its own first row, so the value is 1 in big-endian form.
    EXPECT_EQ(takeBytes(buffer, n), intRows({1}, false));
}

TEST_F(Handles, CancelInterruptsARunningRequest) {
    const uint64_t h = connect();
    script().blockQueryUntilCancelled = true;
    char* error = nullptr;
    uint64_t rows = 0;
    // The request needs a thread of its own because the scripted driver holds the query until it
    // is cancelled. That thread writes error and rows, so they are read only after join().
    std::thread request([&] { createRows(0, h, "SELECT 1", 1, "Z", &error, &rows, false); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The cancel has to wait until the query is inside the driver. Sent earlier, it would end only
    // the old context; the request would then start under the new one and block with nothing left
    // to cancel it.
    while (script().queriesWaiting.load() < 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    char* cancelError = nullptr;
    cancelRequest(0, h, &cancelError);
    request.join();
    EXPECT_EQ(cancelError, nullptr);
    EXPECT_EQ(take(error), "request interrupted: context canceled");
    // The drawn handle names nothing.
    ASSERT_NE(rows, 0u);
    closeRows(0, rows, &error);
    EXPECT_EQ(take(error), formatText("%v is not a valid rows handle", rows));

    // Cleared before the next query, which would otherwise wait for a cancel as well. That query
    // shows the connection is still usable.
    script().blockQueryUntilCancelled = false;
    query(h);
}

TEST_F(Handles, RequestTextAndArguments) {
    const uint64_t h = connect();
    struct Case {
        const char* name;
        Bytes bind;
        size_t argCount;
    };
    // Each bind row ends in 'Z' and one more 'Z' ends the batch; 'I' is followed by four
    // big-endian bytes. Two rows of one integer still make one argument, because several rows
    // travel together as a single batch.
    const std::vector<Case> cases = {
        {"no rows", {'Z'}, 0},
        {"one null", {'N', 'Z', 'Z'}, 1},
        {"two rows of one integer", {'I', 0, 0, 0, 1, 'Z', 'I', 0, 0, 0, 2, 'Z', 'Z'}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script().reset();
        const uint64_t r = query(h, "SELECT ?", c.bind);
        // The recorded texts and arguments are read under the script's mutex. The guard lasts for
        // one round, so it is free again before the next reset and query.
        std::lock_guard g(script().mu);
        ASSERT_EQ(script().texts.size(), 1u);
        // The rows handle travels to the driver at the front of the request text, which is why it
        // has to be drawn before the query runs.
        EXPECT_EQ(script().texts[0], formatText("{fn vellamar_rows_handle(%v)}SELECT ?", r));
        ASSERT_EQ(script().args[0].size(), c.argCount);
    }
    // The script is reset at the start of each round, so what remains here comes from the last
    // case, the two integer rows.
    const auto& args = script().args[0];
    const auto& batch = std::get<std::shared_ptr<const sqlaccess::Batch>>(args[0]);
    // Several rows reach the driver packed, not as rows of separate values.
    EXPECT_TRUE(batch->rows.empty());
    const auto* packed = dynamic_cast<const driver::PackedRows*>(batch->packed.get());
    ASSERT_NE(packed, nullptr);
    const driver::PackedStore rows = packed->take();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1][0].m_uCookedDataType, driver::TYPE_INTEGER);
    EXPECT_EQ(rows[1][0].String(), "2");
}

TEST_F(Handles, TypedBindValuesAndByteOrders) {
    const uint64_t h = connect();
    // The BIGINT -5: 8 big-endian bytes, or decimal text in the by-reference family.
    const Bytes big = {'L', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB, 'Z', 'Z'};
    // The length 2 fills eight bytes with the low byte first, then come the characters "-5". The
    // true passed as the last argument of createRows selects this form.
    const Bytes little = {'L', 2, 0, 0, 0, 0, 0, 0, 0, '-', '5', 'Z', 'Z'};
    // The length 10 fills eight bytes with the high byte first, followed by the ten characters of
    // the date.
    const Bytes date = {'U', 0, 0, 0, 0, 0, 0, 0, 10, '2', '0', '2', '4', '-', '0', '2', '-', '2', '9', 'Z', 'Z'};
    char* error = nullptr;
    uint64_t rows = 0;
    createRows(0, h, "SELECT ?", big.size(), big.data(), &error, &rows, false);
    EXPECT_EQ(error, nullptr);
    createRows(0, h, "SELECT ?", little.size(), little.data(), &error, &rows, true);
    EXPECT_EQ(error, nullptr);
    createRows(0, h, "SELECT ?", date.size(), date.data(), &error, &rows, false);
    EXPECT_EQ(error, nullptr);
    std::lock_guard g(script().mu);
    // Both byte orders must end in the same 64-bit integer, so the driver cannot tell which form
    // the host used.
    EXPECT_EQ(std::get<int64_t>(script().args[0][0]), -5);
    EXPECT_EQ(std::get<int64_t>(script().args[1][0]), -5);
    // Unlike the integers, the date reaches the driver as a typed value that keeps its type code
    // next to its text.
    const auto* typed = typedValueOf(script().args[2][0]);
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->m_uCookedDataType, 748);
    EXPECT_EQ(typed->m_abyValue.text(), "2024-02-29");
}

TEST_F(Handles, RequestFailures) {
    const uint64_t h = connect();
    char* error = nullptr;
    uint64_t rows = 77;

    // Decoding fails before a rows handle is drawn.
    createRows(0, h, "SELECT ?", 1, "Q", &error, &rows, false);
    EXPECT_EQ(take(error), "Bind row 1 column 1 unrecognized bind type 81 at byte offset 0");
    EXPECT_EQ(rows, 77u);
    // Rows and columns count from one, the byte offset from zero. 'N' 'Z' is row 1 at offsets 0
    // and 1, the two nulls of row 2 are at 2 and 3, and 'Q', character code 81, is its third
    // column at offset 4.
    const Bytes secondRow = {'N', 'Z', 'N', 'N', 'Q', 'Z', 'Z'};
    createRows(0, h, "SELECT ?", secondRow.size(), secondRow.data(), &error, &rows, false);
    EXPECT_EQ(take(error), "Bind row 2 column 3 unrecognized bind type 81 at byte offset 4");
    // The size is 2147483648, one more than a signed 32-bit integer holds. The data itself begins
    // with 'Z', a valid empty batch, so the expected error can only come from the size.
    createRows(0, h, "SELECT ?", uint64_t{1} << 31, "Z", &error, &rows, false);
    EXPECT_NE(take(error), "");
    EXPECT_EQ(rows, 77u);

    // A slot that already holds a text: nothing runs, nothing is written.
    char held[] = "host text";
    char* slot = held;
    createRows(0, h, "SELECT ?", 2, "NZ", &slot, &rows, false);
    EXPECT_EQ(slot, held);
    EXPECT_EQ(rows, 77u);
    // None of the calls so far got as far as the driver's query.
    EXPECT_TRUE(script().texts.empty());

    // A failing query draws a handle that names nothing.
    script().queryErr = Error::fromText("[Error 3807] Object 'T' does not exist.");
    createRows(0, h, "SELECT * FROM T", 1, "Z", &error, &rows, false);
    EXPECT_EQ(take(error), "[Error 3807] Object 'T' does not exist.");
    // Unlike a decoding failure, a failing query does overwrite the slot, because the handle is
    // drawn before the query runs.
    ASSERT_NE(rows, 77u);
    closeRows(0, rows, &error);
    EXPECT_EQ(take(error), formatText("%v is not a valid rows handle", rows));

    // No rows object registered under the handle: the result is closed.
    script().queryErr.reset();
    script().skipRegistration = true;
    createRows(0, h, "SELECT 1", 1, "Z", &error, &rows, false);
    EXPECT_EQ(take(error), formatText("Missing VellamarRows for rows handle %v", rows));
    // The query itself succeeded here, so the driver had opened a result. The count of one shows
    // that it is not left open when the request is reported as failed.
    EXPECT_EQ(script().rowsCloses.load(), 1);
}

TEST_F(Handles, OneRowFetchToTheEnd) {
    script().resultSets = {
        TestResultSet{{TestColumn{"A"}, TestColumn{"B", "VARCHAR", 10}}, {{int32_t{7}, sqlaccess::Null{}}}}};
    const uint64_t r = query(connect());
    char* error = nullptr;
    int32_t n = 0;
    void* buffer = nullptr;
    fetchRow(0, r, &error, &n, &buffer);
    EXPECT_EQ(error, nullptr);
    // The bytes are 'I' with the integer 7, 'N' for the null whatever its column's type, and 'Z'
    // for the end of the row.
    EXPECT_EQ(takeBytes(buffer, n), (Bytes{0x49, 0, 0, 0, 7, 0x4E, 0x5A}));
    // Asking past the end may be repeated: each call must replace the marker pointer with null and
    // report no error.
    for (int i = 0; i < 2; ++i) {
        buffer = reinterpret_cast<void*>(0x10);
        fetchRow(0, r, &error, &n, &buffer);
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(buffer, nullptr);
    }
    // After the end of the last result set the rows are closed.
    void* meta = nullptr;
    resultMetaData(0, r, &error, nullptr, nullptr, nullptr, &n, &meta);
    EXPECT_EQ(take(error), "sql: Rows are closed");
    // Moving on after the end is not an error either: 'N' says there is no further result set,
    // although the metadata call above failed on the same handle.
    char avail = '?';
    nextResult(0, r, &error, &avail);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(avail, 'N');
}

TEST_F(Handles, TypedRowValuesKeepTheirTags) {
    script().resultSets = {TestResultSet{
        {TestColumn{"D", "DATE", 4}, TestColumn{"S", "SMALLINT", 2}},
        {{typedArgument(driver::NewVellamarValueDateANSI("2024-02-29")),
          typedArgument(driver::NewVellamarValueSmallint(-2))}}}};
    const uint64_t r = query(connect());
    char* error = nullptr;
    int32_t n = 0;
    void* buffer = nullptr;
    fetchRow(0, r, &error, &n, &buffer);
    ASSERT_EQ(error, nullptr);
    // The date goes out as 'U', an eight-byte length of 10 and its text. The SMALLINT is widened
    // to the four bytes of an 'I' value, so -2 becomes FF FF FF FE.
    const Bytes expected = {'U', 0, 0, 0, 0, 0, 0, 0, 10, '2', '0', '2', '4', '-', '0', '2', '-', '2', '9',
                            'I', 0xFF, 0xFF, 0xFF, 0xFE, 'Z'};
    EXPECT_EQ(takeBytes(buffer, n), expected);
}

TEST_F(Handles, FailingStepIsHandedBack) {
    script().resultSets = {TestResultSet{{TestColumn{"X"}}, intValues(1, 3)}};
    // The error is set before the query, yet the query succeeds: the failure belongs to stepping
    // to a row and shows up at the first fetch.
    script().nextErr = Error::fromText("Column 1 unsupported data type 999");
    const uint64_t r = query(connect());
    char* error = nullptr;
    int32_t n = 0;
    void* buffer = nullptr;
    fetchRow(0, r, &error, &n, &buffer);
    EXPECT_EQ(take(error), "Column 1 unsupported data type 999");
    // The result is closed by the failure; metadata names the failure.
    void* meta = nullptr;
    // The failure is remembered with the rows, so a later call gives the original reason and not
    // just that the rows are closed.
    resultMetaData(0, r, &error, nullptr, nullptr, nullptr, &n, &meta);
    EXPECT_EQ(take(error), "Column 1 unsupported data type 999");
}

}  // namespace
}  // namespace vellamar::capi
