// Reading a result through its rows handle: batch fetches of either family, the next result,
// metadata, and the log lines of a request and its fetches.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capi/operations.hpp"
#include "capture_stdout.hpp"
#include "handles_fixture.hpp"

namespace vellamar::capi {
namespace {

using namespace handles_testing;

// One batch fetch of either family, with what it wrote.
struct BatchCall {
    std::string error;
    // The families decide this differently: jsFetch looks for a non-null error pointer, fetchValue
    // for an error count that is no longer -7.
    bool errorWritten = false;
    Bytes bytes;
    // Tells a pointer the call left alone from one it set to null, which bytes alone cannot show.
    bool bufferWritten = false;
    // -7 marks a count that was not written. jsFetch has no row count to pass, so rowCount stays
    // -7 there and the tests check it only for the by-reference family.
    int64_t byteCount = -7;
    int64_t rowCount = -7;
};

// A marker to compare against. The helpers read a buffer only after finding that the pointer no
// longer equals it.
const auto kUntouched = reinterpret_cast<void*>(0x10);

BatchCall jsFetch(uint64_t r, int64_t desired) {
    BatchCall out;
    char* error = nullptr;
    void* buffer = kUntouched;
    fetchRowsBigEndian(0, r, &error, &out.byteCount, &buffer, desired);
    out.errorWritten = error != nullptr;
    out.error = take(error);
    out.bufferWritten = buffer != kUntouched;
    // byteCount is the length the same call wrote, so it is used only once a buffer has really
    // come back.
    if (out.bufferWritten && buffer) out.bytes = takeBytes(buffer, out.byteCount);
    return out;
}

// Does the same as jsFetch for the by-reference family, whose call takes the desired count as
// eight bytes and returns the error as a count and an address.
BatchCall fetchValue(uint64_t r, int64_t desired) {
    BatchCall out;
    uint8_t count[8];
    // Puts the most significant byte first: 2 becomes seven zero bytes and then 2, and -1 becomes
    // eight bytes of 0xFF. The unsigned cast keeps the shift from copying the sign.
    for (int i = 0; i < 8; ++i) count[i] = static_cast<uint8_t>(static_cast<uint64_t>(desired) >> (8 * (7 - i)));
    int32_t errorCount = -7;
    uint64_t errorPtr = 7;
    void* buffer = kUntouched;
    fetchRowsLittleEndian(0, r, &errorCount, &errorPtr, &out.rowCount, count, &out.byteCount, &buffer);
    out.errorWritten = errorCount != -7;
    // Both 7, the untouched seed, and 0 mean that there is no text; any other value is the address
    // of an error string to take over.
    if (errorPtr != 7 && errorPtr != 0) {
        char* text = reinterpret_cast<char*>(errorPtr);
        out.error = take(text);
    }
    out.bufferWritten = buffer != kUntouched;
    if (out.bufferWritten && buffer) out.bytes = takeBytes(buffer, out.byteCount);
    return out;
}

// The parameter picks the family: true is by reference with little-endian rows, false is
// JavaScript with big-endian rows.
class BatchFetch : public Handles, public ::testing::WithParamInterface<bool> {
protected:
    bool little() const { return GetParam(); }
    BatchCall fetch(uint64_t r, int64_t desired) { return little() ? fetchValue(r, desired) : jsFetch(r, desired); }
    // Builds the expected batch: the rows in the family's byte order and one closing 'Z' for the
    // whole batch, not one for each row.
    Bytes batch(std::initializer_list<int32_t> values) {
        Bytes b = intRows(values, little());
        b.push_back('Z');
        return b;
    }
    uint64_t fiveRows() {
        // The sets must be scripted before query runs, because the driver copies them into the
        // rows object at that moment.
        script().resultSets = {TestResultSet{{TestColumn{"X"}}, intValues(1, 5)}};
        return query(connect());
    }
};

TEST_P(BatchFetch, TwoAtATimeUntilTheEnd) {
    const uint64_t r = fiveRows();
    auto a = fetch(r, 2);
    EXPECT_EQ(a.bytes, batch({1, 2}));
    EXPECT_EQ(a.byteCount, static_cast<int64_t>(a.bytes.size()));
    if (little()) {
        EXPECT_EQ(a.rowCount, 2);
    }
    EXPECT_EQ(fetch(r, 2).bytes, batch({3, 4}));
    auto last = fetch(r, 2);  // fewer than asked for
    EXPECT_EQ(last.bytes, batch({5}));
    if (little()) {
        EXPECT_EQ(last.rowCount, 1);
    }
    auto none = fetch(r, 2);  // the rows are closed now
    EXPECT_EQ(none.error, "");
    EXPECT_TRUE(none.bytes.empty());
}

TEST_P(BatchFetch, ExactlyNRowsDoNotNoticeTheEnd) {
    script().resultSets = {TestResultSet{{TestColumn{"X"}}, intValues(1, 4)}};
    const uint64_t r = query(connect());
    EXPECT_EQ(fetch(r, 2).bytes, batch({1, 2}));
    EXPECT_EQ(fetch(r, 2).bytes, batch({3, 4}));
    // Each fetch stopped once it had its two rows and did not ask for a third, so nothing has
    // closed the rows yet.
    EXPECT_EQ(script().rowsCloses.load(), 0);
    auto end = fetch(r, 2);
    EXPECT_EQ(end.error, "");
    // When no row is left the batch is missing altogether, without even the closing 'Z'.
    EXPECT_EQ(end.byteCount, 0);
    if (little()) {
        EXPECT_EQ(end.rowCount, 0);
        EXPECT_TRUE(end.bufferWritten);  // NULL
    } else {
        EXPECT_FALSE(end.bufferWritten);  // left as the host passed it
    }
    EXPECT_TRUE(end.bytes.empty());
}

TEST_P(BatchFetch, AllRemainingRows) {
    const uint64_t r = fiveRows();
    EXPECT_EQ(fetch(r, 1).bytes, batch({1}));
    // -1 asks for everything that is left: one of the five rows is gone, so four come back.
    auto rest = fetch(r, -1);
    EXPECT_EQ(rest.bytes, batch({2, 3, 4, 5}));
    if (little()) {
        EXPECT_EQ(rest.rowCount, 4);
    }
}

// A count of 0 must leave each output at its seed and the position unchanged, as the full fetch
// afterwards proves.
TEST_P(BatchFetch, ZeroWritesNothing) {
    const uint64_t r = fiveRows();
    auto call = fetch(r, 0);
    EXPECT_FALSE(call.errorWritten);
    EXPECT_FALSE(call.bufferWritten);
    EXPECT_EQ(call.byteCount, -7);
    EXPECT_EQ(call.rowCount, -7);
    EXPECT_EQ(fetch(r, -1).bytes, batch({1, 2, 3, 4, 5}));  // nothing was taken
}

// Negative counts other than -1 do not mean all rows: -2 yields just the closing 'Z', one byte,
// and the next fetch still starts at row 1.
TEST_P(BatchFetch, NegativeCountGivesAnEmptyBatchWithoutStepping) {
    const uint64_t r = fiveRows();
    auto call = fetch(r, -2);
    EXPECT_EQ(call.bytes, Bytes{'Z'});
    EXPECT_EQ(call.byteCount, 1);
    if (little()) {
        EXPECT_EQ(call.rowCount, 0);
    }
    EXPECT_EQ(fetch(r, -1).bytes, batch({1, 2, 3, 4, 5}));
}

TEST_P(BatchFetch, FailureDropsTheBatch) {
    const uint64_t r = fiveRows();
    // Setting the error after the query still works, because readRow looks at the script again for
    // each row.
    script().nextErr = Error::fromText("Lost connection");
    auto call = fetch(r, 3);
    EXPECT_EQ(call.error, "Lost connection");
    EXPECT_TRUE(call.bytes.empty());
}

// Runs each BatchFetch test once for each family and puts the family's name into the test name.
INSTANTIATE_TEST_SUITE_P(Families, BatchFetch, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ByReference" : "JavaScript"; });

TEST_F(Handles, NextResultAnswersYesThenNo) {
    script().resultSets = {TestResultSet{{TestColumn{"X"}}, intValues(1, 1)},
                           TestResultSet{{TestColumn{"Y"}}, intValues(2, 3)}};
    const uint64_t r = query(connect());
    char* error = nullptr;
    char avail = '?';
    nextResult(0, r, &error, &avail);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(avail, 'Y');
    // The row of the first result was never read, yet after 'Y' the fetch starts at the first row
    // of the second result.
    EXPECT_EQ(jsFetch(r, -1).bytes, [] {
        Bytes b = intRows({2, 3}, false);
        b.push_back('Z');
        return b;
    }());
    // The fetch above read the last result to its end, and asking for another one must still
    // answer 'N' without an error.
    nextResult(0, r, &error, &avail);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(avail, 'N');
}

TEST_F(Handles, NextResultHandsBackTheFailure) {
    // The second set is needed so that hasMoreResultSets is true and there is something to advance
    // to.
    script().resultSets = {TestResultSet{{TestColumn{"X"}}, intValues(1, 1)}, TestResultSet{{TestColumn{"Y"}}, {}}};
    script().nextResultSetErr = Error::fromText("[Error 549] status 3");
    const uint64_t r = query(connect());
    char* error = nullptr;
    char avail = '?';
    nextResult(0, r, &error, &avail);
    EXPECT_EQ(take(error), "[Error 549] status 3");
    // On failure the answer is not written, so the caller's '?' remains.
    EXPECT_EQ(avail, '?');
}

TEST_F(Handles, MetadataWithActivity) {
    TestColumn x{"X", "INTEGER", 4};
    x.scanType = sqlaccess::ValueKind::Opaque;  // typed values on
    script().resultSets = {TestResultSet{{x}, {}}};
    script().activityCount = 3;
    script().activityType = 2;
    const uint64_t r = query(connect());
    char* error = nullptr;
    uint64_t count = 0;
    uint16_t type = 0;
    char* name = nullptr;
    int32_t n = 0;
    void* meta = nullptr;
    resultMetaData(0, r, &error, &count, &type, &name, &n, &meta);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(take(name), "Insert");
    const Bytes expected = {0x53, 0,   0,    0,   0,   0,   0,   0,   1,   'X',  0x53, 0,    0,    0,    0,   0, 0,
                            0,    7,   'I',  'N', 'T', 'E', 'G', 'E', 'R', 0x53, 0,    0,    0,    0,    0,   0, 0,
                            1,    'i', 0x4C, 0,   0,   0,   0,   0,   0,   0,    4,    0x4E, 0x4E, 0x54, 0x5A};
    // The same bytes are expected again below, so passing no type and name must not change the
    // column metadata.
    EXPECT_EQ(takeBytes(meta, n), expected);

    // The JavaScript and by-reference forms pass no type or name.
    count = 0;
    resultMetaData(0, r, &error, &count, nullptr, nullptr, &n, &meta);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(takeBytes(meta, n), expected);

    // Activity type 0 has no name; the name is handed out even when the columns fail.
    script().activityType = 0;
    // A new query is needed because a rows object keeps the activity type it was created with; r
    // would still report 2.
    const uint64_t r0 = query(connect());
    // Seeded with -1 so that the 0 must come from the call.
    int32_t posixlt = -1;
    resultPOSIXlt(0, r0, &error, &posixlt);
    EXPECT_EQ(posixlt, 0);
    jsFetch(r0, -1);  // to the end: the rows close
    resultMetaData(0, r0, &error, &count, &type, &name, &n, &meta);
    EXPECT_EQ(take(name), "unknown");
    EXPECT_EQ(take(error), "sql: Rows are closed");
}

TEST_F(Handles, POSIXltFlag) {
    // Set before the query, since the rows object copies the flag when it is created.
    script().posixlt = true;
    const uint64_t r = query(connect());
    char* error = nullptr;
    int32_t flag = 0;
    resultPOSIXlt(0, r, &error, &flag);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(flag, 1);
}

TEST_F(Handles, SecondCloseOfRowsIsUnknown) {
    const uint64_t r = query(connect());
    char* error = nullptr;
    closeRows(0, r, &error);
    EXPECT_EQ(error, nullptr);
    // Nothing called AvoidFreeingSpool on these rows, so closing them counts as one spool cancel.
    EXPECT_EQ(script().spoolCancels.load(), 1);
    closeRows(0, r, &error);
    EXPECT_EQ(take(error), formatText("%v is not a valid rows handle", r));
}

TEST_F(Handles, TraceLinesOfARequestAndItsFetches) {
    script().resultSets = {TestResultSet{{TestColumn{"X"}}, intValues(1, 2)}};
    // Connecting before the capture starts keeps its output out of the compared lines.
    const uint64_t conn = connect();
    testing::CaptureStdout capture;
    char* error = nullptr;
    uint64_t r = 0;
    createRows(1, conn, "SELECT X", 1, "Z", &error, &r, false);
    int32_t n = 0;
    void* buffer = nullptr;
    // Takes the first of the two rows, so the batch fetch below asks for two and finds one.
    fetchRow(1, r, &error, &n, &buffer);
    // Bits 0 keep the free calls from adding trace lines to the exact list below.
    freePointer(0, buffer);
    // The wanted count is big-endian even though this family's rows are little-endian.
    const uint8_t two[8] = {0, 0, 0, 0, 0, 0, 0, 2};
    int32_t errorCount = 0;
    uint64_t errorPtr = 0;
    int64_t rows = 0, bytes = 0;
    buffer = nullptr;
    fetchRowsLittleEndian(1, r, &errorCount, &errorPtr, &rows, two, &bytes, &buffer);
    freePointer(0, buffer);
    std::vector<std::string> messages;
    for (const auto& line : capture.lines()) messages.push_back(testing::messageOf(line));
    // The last line's nRowCount=2 is the number asked for, not the number delivered; rows, checked
    // below, is 1.
    const std::vector<std::string> expected = {
        formatText("> enter createRows uConnHandle=%v sRequestText=SELECT X", conn),
        formatText("< leave createRows uConnHandle=%v", conn),
        formatText("> enter libFetchRow uRowsHandle=%v", r),
        formatText("< leave libFetchRow uRowsHandle=%v", r),
        formatText("> enter rlibFetchRows uRowsHandle=%v", r),
        formatText("< leave rlibFetchRows uRowsHandle=%v nRowCount=2", r),
    };
    EXPECT_EQ(messages, expected);
    EXPECT_EQ(rows, 1);  // the second row was the last
}

TEST_F(Handles, DebugLinesShowTheBindBufferAndTheTaggedText) {
    const uint64_t conn = connect();
    testing::CaptureStdout capture;
    char* error = nullptr;
    uint64_t r = 0;
    // One row with one column: the tag 'I' (73) and the value 7 in four bytes, then a 'Z' for the
    // row and a 'Z' for the buffer, seven bytes in all.
    const Bytes bind = {'I', 0, 0, 0, 7, 'Z', 'Z'};
    createRows(2, conn, "SELECT ?", bind.size(), bind.data(), &error, &r, false);
    EXPECT_EQ(error, nullptr);
    const std::string out = capture.text();
    EXPECT_NE(out.find("createRows uBindValuesByteCount=7 abyBindValues=\n00000000  49 00 00 00 07 5a 5a"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("createRows bind row 1 column 1 byte offset 0 type 73 value 7"), std::string::npos);
    // The text sent begins with the handle that createRows returned, and the test driver uses that
    // prefix to register its rows.
    EXPECT_NE(out.find(formatText("sRequestText={fn vellamar_rows_handle(%v)}SELECT ?", r)), std::string::npos);
}

}  // namespace
}  // namespace vellamar::capi
