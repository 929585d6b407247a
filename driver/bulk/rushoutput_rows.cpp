// The rows a host reads from a RushOutput job: each block's rows in turn, the next round of blocks
// asked for as a round is read, and the next statement's blocks after the last of a statement.
#include "driver/bulk/rushoutput_job.hpp"

#include <algorithm>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/bulk/rushoutput_internal.hpp"
#include "driver/bulk/session_exchanges.hpp"
#include "driver/core/errors.hpp"
#include "driver/core/wire.hpp"
#include "driver/session/connection.hpp"
#include "driver/requests/rows.hpp"

namespace vellamar::driver {

// Gives the block at the current index without looking at the skip flags. The result is null when
// the index is negative, lies past the last slot, or names an empty slot; stepRows() then turns to
// getNextRushOutputRows().
std::shared_ptr<VellamarRows> rushOutputManager::getRushOutputRows() const {
    if (m_nRushOutputRowsIndex < 0 || static_cast<size_t>(m_nRushOutputRowsIndex) >= m_rushoutputRows.size()) return nullptr;
    return m_rushoutputRows[static_cast<size_t>(m_nRushOutputRowsIndex)];
}

// Searches round-robin from the slot after the current one, making at most k tries, so the current
// slot comes last. The index moves even when nothing is found. stepRows() compares it before and
// after to learn whether the search wrapped into a new round.
std::shared_ptr<VellamarRows> rushOutputManager::getNextRushOutputRows() {
    const size_t k = inUse();
    bool found = false;
    auto leave = traceEnterLeave(
        m_appCon->hasTraceLog(), "RushOutputManager.getNextRushOutputRows",
        [this, k] {
            return formatText("m_nRushOutputRowsIndex=%v rushoutputConsToBeUsed=%v m_rushoutputRowsSkip=%v", m_nRushOutputRowsIndex, k,
                              flagsText(m_rushoutputRowsSkip));
        },
        [this, &found] { return formatText("m_nRushOutputRowsIndex=%v rows %v nil", m_nRushOutputRowsIndex, found ? "!=" : "=="); });
    for (size_t tries = 0; tries < k; ++tries) {
        ++m_nRushOutputRowsIndex;
        // With k = 4, an index of 3 steps to 4 and is put back to 0.
        if (static_cast<size_t>(m_nRushOutputRowsIndex) >= k) m_nRushOutputRowsIndex = 0;
        const size_t i = static_cast<size_t>(m_nRushOutputRowsIndex);
        if (m_rushoutputRowsSkip[i] || !m_rushoutputRows[i]) continue;
        found = true;
        return m_rushoutputRows[i];
    }
    return nullptr;
}

void rushOutputManager::copyColMDToControlRows() {
    if (!m_controlRows || m_nColumnMetadataIndex >= m_prepared.size()) return;
    m_controlRows->describeColumnsAs(m_prepared[m_nColumnMetadataIndex]);
}

// Passes over a statement's rows without delivering them: the blocks at hand are drained, the
// round on its way is received, and that round is drained too. The metadata index has already
// moved on when an earlier failure is returned.
Status rushOutputManager::nextExportResultSet(const Context& ctx) {
    ++m_nColumnMetadataIndex;
    const size_t k = inUse();
    auto drain = [&]() -> Status {
        for (size_t i = 0; i < k && i < m_rushoutputRows.size(); ++i)
            if (m_rushoutputRows[i])
                if (auto st = m_rushoutputRows[i]->consumeCurrentResultSet(); !st) return fail(st.error());
        // Rows left unread on purpose are not held against their blocks' counts.
        m_blockCounted.assign(m_rushoutputRows.size(), true);
        // The rows counted so far belong to an abandoned block and must not be added to the next
        // block's count.
        m_uBlockRowsRead = 0;
        return {};
    };
    if (m_failure) return fail(*m_failure);
    if (auto st = drain(); !st) return st;
    // A failed receive ends the job and is remembered in m_failure, while a failed drain is
    // returned with the job left as it is.
    if (auto st = receiveResults(ctx); !st) return endAfterFailure(st.error());
    return drain();
}

bool rushOutputManager::fakeResultSetCurrent() const { return m_controlRows && m_controlRows->fakeResultSetCurrent(); }

Status rushOutputManager::fakeRow(std::span<sqlaccess::Value> dest) {
    // Once the row is delivered, a further read while the fake result set is still current gets
    // end of data here rather than a row of the statement's blocks.
    if (!m_controlRows->fakeRowPending()) return fail(endOfData());
    // The row describes the statement as the host sees it: with its prepared columns.
    copyColMDToControlRows();
    if (auto st = m_controlRows->deliverFakeRow(dest); !st) return st;
    // Marked after delivery has succeeded, so a failed delivery leaves the row pending.
    m_controlRows->markFakeRowDelivered();
    return {};
}

Status rushOutputManager::nextRow(std::span<sqlaccess::Value> dest) {
    if (fakeResultSetCurrent()) return fakeRow(dest);
    return stepRows([&](VellamarRows& source) { return source.Next(dest); });
}

Status rushOutputManager::nextRowInto(sqlaccess::RowSink& sink, size_t columnCount) {
    // The fake row is built in full before the sink sees any of it, so a failure or end of data
    // leaves no partial row there.
    if (fakeResultSetCurrent()) {
        std::vector<sqlaccess::Value> row(columnCount, sqlaccess::Value(sqlaccess::Null{}));
        if (auto st = fakeRow(row); !st) return st;
        for (const auto& v : row) sink.value(v);
        sink.endRow();
        return {};
    }
    return stepRows([&](VellamarRows& source) { return source.NextInto(sink, columnCount); });
}

// Closes the job and keeps the joined error in m_failure. Later reads through stepRows() return
// that same error instead of touching the sessions again.
Status rushOutputManager::endAfterFailure(const Error& e) {
    std::optional<Error> ended = concatErrors(e, "Followed by ", closeAfterFailure());
    if (m_appCon) ended = ownSessionIntact(*m_appCon, *ended);
    m_failure = ended;
    return fail(*ended);
}

Status rushOutputManager::blockEnd(const VellamarRows& block) {
    // A block is counted at its first end; a slot whose session had no block this round keeps
    // the one it counted before.
    size_t slot = 0;
    while (slot < m_rushoutputRows.size() && m_rushoutputRows[slot].get() != &block) ++slot;
    // A block read again after its end was counted passes here, as does one that is no longer in a
    // slot; otherwise its count would be compared with a counter already back at 0.
    if (slot >= m_blockCounted.size() || m_blockCounted[slot]) return {};
    m_blockCounted[slot] = true;
    return checkBlockCount(block, std::exchange(m_uBlockRowsRead, 0));
}

// Returns true at end of data and false once `taken` reaches maxRows. `taken` is added to, not
// reset, and on failure still tells how many rows the sink received. Say maxRows is 256, `taken`
// is 200 and the block has 30 rows left: the batch brings it to 230, stepRows() counts the block
// and delivers the first row of the next, and at 231 the loop returns to the batch path.
Result<bool> rushOutputManager::readRowsInto(sqlaccess::RowSink& sink, size_t columnCount, uint64_t maxRows, uint64_t& taken) {
    if (fakeResultSetCurrent()) {
        for (; taken < maxRows; ++taken) {
            Status st = nextRowInto(sink, columnCount);
            if (isEndOfData(st)) return true;
            if (!st) return fail(st.error());
        }
        return false;
    }
    auto stepInto = [&](VellamarRows& source) { return source.NextInto(sink, columnCount); };
    while (taken < maxRows) {
        // The rest of the block being read, when nothing is logged per row or value, goes to the
        // sink as the block's own batch: the row path of an ordinary fetch.
        bool currentEnded = false;
        // A job that has failed or ended skips the batch path, so that stepRows() reports its
        // state.
        if (VellamarRows* current = currentBlock(); current && !m_failure && m_controlRows && m_bConnected &&
                                                    current->rowsGoStraightToSink(columnCount)) {
            const uint64_t before = taken;
            auto ended = current->readRowsInto(sink, columnCount, maxRows, taken);
            // Added before the error check, because stepRows() and this path share one counter for
            // the block's final count check.
            m_uBlockRowsRead += taken - before;
            // A lost connection ends the whole job; another error is returned and the job stays
            // open.
            if (!ended) return fail(ended.error().isBadConnection() ? endAfterFailure(ended.error()).error() : ended.error());
            if (!*ended) return false;
            currentEnded = true;
        }
        Status st = stepRows(stepInto, currentEnded);
        if (isEndOfData(st)) return true;
        if (!st) return fail(st.error());
        ++taken;
    }
    return false;
}

// The pointer holds no reference, so it must not be used after a new round may have replaced the
// block in its slot.
VellamarRows* rushOutputManager::currentBlock() const {
    if (m_nRushOutputRowsIndex < 0 || static_cast<size_t>(m_nRushOutputRowsIndex) >= m_rushoutputRows.size()) return nullptr;
    return m_rushoutputRows[static_cast<size_t>(m_nRushOutputRowsIndex)].get();
}

// Delivers one row through `step`, moving over block, round and statement ends as needed.
// `currentEnded` says the caller has already read the current block to its end, so it is counted
// here without being read again.
template <typename Step>
Status rushOutputManager::stepRows(Step step, bool currentEnded) {
    if (m_failure) return fail(*m_failure);
    if (!m_controlRows || !m_bConnected) return fail(endOfData());
    // Nearly every row comes from the block being read, and reading it can neither end the job
    // nor replace the block: such a row takes no reference on either.
    bool blockEnded = false;
    if (VellamarRows* current = currentBlock()) {
        if (!currentEnded) {
            auto st = step(*current);
            if (st) {
                ++m_uBlockRowsRead;
                return {};
            }
            if (!isEndOfData(st.error())) return st.error().isBadConnection() ? endAfterFailure(st.error()) : fail(st.error());
        }
        if (auto counted = blockEnd(*current); !counted) return endAfterFailure(counted.error());
        blockEnded = true;
    }
    // From here blocks may be replaced and the job closed, so both are held by reference until the
    // return. The job must itself be owned by a shared_ptr, or shared_from_this() throws.
    std::shared_ptr<rushOutputManager> self = shared_from_this();
    std::shared_ptr<VellamarRows> source = getRushOutputRows();
    if (!source) source = getNextRushOutputRows();
    // Every turn of the loop reads a block or takes a new round, so it ends with the data.
    for (;;) {
        if (!source) return fail(endOfData());
        // The block whose end was seen above is not read a second time on the first turn.
        if (!std::exchange(blockEnded, false)) {
            auto st = step(*source);
            if (st) ++m_uBlockRowsRead;
            if (!st && !isEndOfData(st.error()) && st.error().isBadConnection()) return endAfterFailure(st.error());
            if (!isEndOfData(st)) return st;
            if (auto counted = blockEnd(*source); !counted) return endAfterFailure(counted.error());
        }
        if (m_uStmtNumber == m_controlRows->m_uStatementNumber) {
            const int before = m_nRushOutputRowsIndex;
            source = getNextRushOutputRows();
            if (!source) return fail(endOfData());
            // A higher index means another block of this round. With three slots, going from 1 to
            // 2 continues, while 2 to 0, or back to 2 itself, means the round is used up and a new
            // one is needed.
            if (m_nRushOutputRowsIndex > before) continue;
        }
        std::function<void()> cancel;
        Context ctx = stepContext(m_controlRows->m_uRequestTimeout, cancel);
        CancelOnExit release{cancel};
        // The control rows have moved to another statement, for which no round has been requested
        // yet; its first request goes out before the receive below.
        if (m_uStmtNumber != m_controlRows->m_uStatementNumber) {
            initStatementBlock();
            initBindMetadata();
            if (auto st = requestResults(ctx); !st) return endAfterFailure(st.error());
        }
        if (m_uBlkNumberReceive > m_uBlkCount) return fail(endOfData());
        // The round on its way is taken before the next is asked for, so the sessions can work on
        // the next while the host reads this one.
        if (auto st = receiveResults(ctx); !st) return endAfterFailure(st.error());
        if (auto st = requestResults(ctx); !st) return endAfterFailure(st.error());
        source = getRushOutputRows();
        if (!source) source = getNextRushOutputRows();
        // A block found by index may belong to a slot flagged to be skipped, so finding one does
        // not prove there is data. When all slots in use are flagged, the statement's rows are at
        // their end.
        if (source && std::all_of(m_rushoutputRowsSkip.begin(), m_rushoutputRowsSkip.begin() + static_cast<std::ptrdiff_t>(
                                                                                                  std::min(inUse(), m_rushoutputRowsSkip.size())),
                                  [](bool b) { return b; }))
            return fail(endOfData());
    }
}

}  // namespace vellamar::driver
