/*
 * Computes how rows are spread over sessions, how many fit the next message and how many remain
 * after it. No state is kept: the caller carries the session index and last row number from one
 * Deal into the next call.
 */
#include "driver/bulk/rushfill_dealing.hpp"

#include "common/format.hpp"

namespace vellamar::driver {

Result<Deal> dealRows(std::span<const size_t> rowWidths, size_t expectedWidth, size_t sessionCount, int64_t sessionIndex,
                      int32_t lastRowNumber) {
    if (sessionCount == 0) return fail(Error::fromText("RushFill has no session to send rows to"));
    // The negative test comes first, so the subtraction cannot overflow. After row 2147483645 two
    // numbers are left, and three rows are refused.
    if (lastRowNumber < 0 || uint64_t(kMaxRushFillRowNumber - lastRowNumber) < rowWidths.size())
        return fail(Error::fromText(formatText("RushFill of %v more rows after row %v exceeds the %v rows that one load "
                                             "can number",
                                             rowWidths.size(), lastRowNumber, kMaxRushFillRowNumber)));
    Deal deal;
    deal.perSession.resize(sessionCount);
    // An index left by a job with more sessions than this one starts again at the first.
    deal.nextSessionIndex = sessionIndex >= 0 && uint64_t(sessionIndex) < sessionCount ? sessionIndex : 0;
    deal.lastRowNumber = lastRowNumber;
    for (size_t k = 0; k < rowWidths.size(); ++k) {
        if (rowWidths[k] != expectedWidth) {
            deal.misfit = MisfitRow{k + 1, rowWidths[k]};
            break;
        }
        ++deal.lastRowNumber;
        // With 3 sessions, index 2 and last row 10, four rows become 11 to 14 on sessions 2, 0, 1,
        // 2, and the next turn is session 0.
        deal.perSession[size_t(deal.nextSessionIndex)].push_back(DealtRow{k, deal.lastRowNumber});
        deal.nextSessionIndex = (deal.nextSessionIndex + 1) % int64_t(sessionCount);
    }
    return deal;
}

Result<size_t> rowsThatFit(std::span<const uint64_t> rowSizes, uint64_t room, int32_t headRowNumber) {
    size_t n = 0;
    uint64_t used = 0;
    for (uint64_t size : rowSizes) {
        // `used` never exceeds `room`, so the subtraction cannot wrap, as adding a huge size
        // could. Three rows of 40 bytes in a room of 100 give 2.
        if (size > room - used) break;
        used += size;
        ++n;
    }
    if (n == 0 && !rowSizes.empty())
        return fail(Error::fromText(formatText("RushFill row %v of %v bytes does not fit into one message, which holds "
                                             "at most %v bytes of rows",
                                             headRowNumber, rowSizes.front(), room)));
    return n;
}

Result<size_t> rowsLeftAfterSend(size_t rowsInList, uint64_t fittedReport) {
    // Zero must be handled before the subtraction, which would otherwise leave the whole list to
    // be sent again. Of 5 rows, a report of 3 leaves 2.
    if (fittedReport == 0) return size_t{0};
    if (fittedReport > rowsInList)
        return fail(Error::fromText(formatText("%v rows were reported sent from a list of %v rows", fittedReport, rowsInList)));
    return rowsInList - size_t(fittedReport);
}

}  // namespace vellamar::driver
