// How the rows of one execution of a load are dealt over its RushFill sessions, and how a pass
// decides what the next message of each session carries.
//
// Rows are dealt one at a time in the application's order: the row at position k goes to the
// session after the one that took row k-1, the first session following the last, and every row
// gets the next row number of the load, which travels behind the row's values as one more
// INTEGER value (NewVellamarValueInteger). The job keeps the session index and the last row number
// across executions; this code only computes from them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.hpp"

namespace vellamar::driver {

// A load numbers at most this many rows: the row number is a 4-byte INTEGER.
inline constexpr int32_t kMaxRushFillRowNumber = 2147483647;

struct DealtRow {
    size_t position = 0;     // in the execution's rows, from 0
    int32_t rowNumber = 0;   // in the load, from 1
};

// A row whose number of values differs from the prepared INSERT's parameters.
struct MisfitRow {
    size_t position = 0;  // from 1
    size_t actual = 0;
};

struct Deal {
    std::vector<std::vector<DealtRow>> perSession;  // one list per session, in session order
    int64_t nextSessionIndex = 0;
    int32_t lastRowNumber = 0;
    // Dealing stopped at this row; the rows before it were dealt and keep their numbers and turns.
    std::optional<MisfitRow> misfit;
};

// Deals `rowWidths.size()` rows over `sessionCount` sessions, starting at session `sessionIndex`
// and after row number `lastRowNumber`; each row must hold `expectedWidth` values. No session, or
// more rows than a load can number, is an error and nothing is dealt.
Result<Deal> dealRows(std::span<const size_t> rowWidths, size_t expectedWidth, size_t sessionCount, int64_t sessionIndex,
                      int32_t lastRowNumber);

// How many of a session's remaining rows, of the given data sizes, go into a message with `room`
// bytes for rows. A head row that does not fit on its own fails the load: it is never sent in
// pieces, dropped, or taken for a list that fitted.
Result<size_t> rowsThatFit(std::span<const uint64_t> rowSizes, uint64_t room, int32_t headRowNumber);

// The rows of a session's list still to send after a message, from what the request layer reports:
// how many rows fitted, 0 meaning all of them. A report beyond the list is a fault of the caller's
// counting and an error.
Result<size_t> rowsLeftAfterSend(size_t rowsInList, uint64_t fittedReport);

}  // namespace vellamar::driver
