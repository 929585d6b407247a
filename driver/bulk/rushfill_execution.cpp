// One execution of a RushFill job: the rows of a batch, of one row of bound values or of a file
// typed, the job's sessions opened, the rows dealt and sent, and what the database refused read.
#include "driver/bulk/rushfill_job.hpp"

#include <algorithm>
#include <functional>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/values/data_files.hpp"
#include "driver/bulk/rushfill_checks.hpp"
#include "driver/bulk/rushfill_dealing.hpp"
#include "driver/bulk/rushfill_parcels.hpp"
#include "driver/bulk/session_crew.hpp"
#include "driver/bulk/session_exchanges.hpp"
#include "driver/core/errors.hpp"
#include "driver/core/wire.hpp"
#include "driver/requests/batch_request.hpp"
#include "driver/requests/rows.hpp"
#include "driver/session/connection.hpp"
#include "driver/values/packed_rows.hpp"

namespace vellamar::driver {

// ---- one execution --------------------------------------------------------------------------

Status rushFillManager::executeInsert(uint64_t& activityCount, std::span<const sqlaccess::Value> bindValues,
                                      const Context& ctx) {
    // Cleared first, so that an execution that returns early does not log the row numbers of the
    // one before it.
    m_traced = {};
    auto leave = traceEnterLeave(
        tracesLoad(), traceName("executeInsert"),
        [this] {
            return formatText("m_sTableName=%v m_uNumTotalRowsSent=%v getErrorCount=%v len(m_asWarnings)=%v %v", m_names.table,
                              m_uNumTotalRowsSent, getErrorCount(), m_asWarnings.size(), String());
        },
        [this, &activityCount] {
            return formatText("m_sTableName=%v m_bAlreadyAutoCommitted=%v m_bBatchInsert=%v numRowsToSend=%v uFirstRowNumber=%v "
                              "numRowsSent=%v m_uNumTotalRowsSent=%v getErrorCount=%v len(m_asWarnings)=%v %v",
                              m_names.table, m_bAlreadyAutoCommitted, m_bBatchInsert, m_traced.rowsToSend, m_traced.firstRowNumber,
                              activityCount, m_uNumTotalRowsSent, getErrorCount(), m_asWarnings.size(), String());
        });
    if (m_appCon.m_bAutoCommit) m_bSaveErrorsWarnings = true;
    // A file job takes its rows from the importer and is called with no bound values, so it has to
    // branch off before the check for them.
    if (m_fileJob) return executeFile(activityCount, ctx);
    if (bindValues.empty()) return fail(makeDriverErrorCode(&m_appCon, std::nullopt, 512, "No bound parameter values specified"));
    // The first bound value decides: if it holds a batch, the batch is all the rows; otherwise the
    // bound values together are one row.
    auto batch = std::get_if<std::shared_ptr<const sqlaccess::Batch>>(&bindValues[0]);
    m_bBatchInsert = batch != nullptr;
    // Taken before any row is dealt. After the sending, the same number picks this execution's
    // rows out of error table 1 and turns their row numbers back into batch positions.
    const uint64_t firstRowNumber = uint64_t(m_nCurrentRowNumber) + 1;
    if (batch && !*batch) return fail(makeDriverErrorCode(&m_appCon, std::nullopt, 500, "Empty batch contains no rows"));

    m_preparedRows->describeWithDataInfo();
    if (batch)
        if (auto packed = std::dynamic_pointer_cast<const PackedRows>((*batch)->packed); packed && packed->packer()) {
            // The ways to send a packed batch are tried in order: packed while it is sent, packed
            // in parts, and then typed whole below. An empty result means that the way does not
            // fit and no row was sent by it; a Status, success or failure, is final. An attempt
            // that gave up may already have opened the sessions, and the next one calls for the
            // connection again.
            if (auto done = executePackingAsSent(*packed->packer(), activityCount, ctx)) return *done;
            if (auto done = executeInParts(*packed->packer(), activityCount, ctx)) return *done;
        }
    // A batch typed whole is checked before the sessions are opened, so that a refused row opens
    // nothing, unless the attempt to type it in parts opened them already.
    PackedStore store;
    if (batch) {
        // Typing changes packed rows in place. A TRY that falls back to an ordinary batch still
        // needs them as the host gave them, so it types a copy; a REQUIRE never falls back and
        // takes them.
        sqlaccess::Batch own{(*batch)->rows, nullptr};
        if (auto packed = std::dynamic_pointer_cast<const PackedRows>((*batch)->packed))
            own.packed = std::make_shared<PackedRows>(rushFillMode(m_options) == RushFillMode::Require ? packed->take()
                                                                                                     : packed->copy());
        auto validated = m_preparedRows->validateBatchValues(own);
        if (!validated) return fail(validated.error());
        m_aBindMetadata = std::move(validated->metadata);
        // The typed rows may borrow the host's buffer, which stays put until the request returns.
        store = std::move(validated->rows);
    } else {
        // A single row of bound values is put into a store of one row, so that everything after
        // this point is the same as for a batch.
        auto validated = m_preparedRows->validateBindValues(bindValues);
        if (!validated) return fail(validated.error());
        m_aBindMetadata = std::move(validated->metadata);
        store.beginRow();
        for (const VellamarValue& v : validated->values) store.append(v);
        store.endRow();
    }
    ExecutionRows rows;
    // rows only points at the store, which therefore has to live until sendPasses is done.
    rows.packed = &store;
    const uint64_t rowsToSend = rows.size();
    m_traced = {rowsToSend, firstRowNumber};
    if (auto st = connectRushFill(ctx); !st) return st;
    std::vector<SessionRows> dist;
    if (auto st = distributeRows(rows, dist); !st) return st;
    // Warnings from the type casts end the execution with success before the load is begun, so no
    // row has gone out. handOffRushFill looks at these warnings afterwards and reports the request
    // as not handled.
    if (!m_asWarningsAtTypeCast.empty()) return {};
    if (auto st = beginRushFill(ctx); !st) return st;
    uint64_t rowsSent = 0;
    std::optional<SessionCrew> crew;
    if (auto st = sendPasses(dist, rows, rowsSent, ctx, crew); !st) return st;
    return finishExecution(rowsToSend, rowsSent, firstRowNumber, activityCount, ctx);
}

// Returns an empty result when the batch must be typed whole, and a Status once the matter is
// settled here. Every empty return comes before beginRushFill, so the caller can start again with
// no row sent.
std::optional<Status> rushFillManager::executeInParts(const RowPacker& packer, uint64_t& activityCount, const Context& ctx) {
    const size_t total = packer.rowCount();
    // A request that forces types has its batch typed whole.
    if (total == 0 || !m_preparedRows->typesInPartsLikeFirstRow({})) return std::nullopt;
    // The first row is typed as the first row of the whole batch is, once; a value long enough to
    // go as a deferred LOB is left to the whole batch, whose typing registers it.
    PackedStore first = packer.newStore(1);
    packer.packRows(0, 1, 1, first);
    // The smaller of the two limits is used, so a value that exceeds either one sends the batch
    // the other way.
    for (const PackedValue& v : first.row(0))
        if (v.present() && v.size > std::min(kMaxInlineText, kMaxInlineBytes)) return std::nullopt;
    // A first row that cannot be typed is not reported from here. The whole batch is typed
    // instead, and that path returns the error.
    auto typedFirst = m_preparedRows->validateBatchValues(sqlaccess::Batch{{}, std::make_shared<PackedRows>(std::move(first))});
    if (!typedFirst || !m_preparedRows->typesInPartsLikeFirstRow(typedFirst->metadata) ||
        typedFirst->metadata.size() != m_parameters.size())
        return std::nullopt;
    // The numbers left must cover the whole batch. Were the highest number 1000 and the current
    // one 990, ten rows would pass and eleven would not. The test for a negative number comes
    // first and keeps the conversion to unsigned meaningful.
    if (m_nCurrentRowNumber < 0 || uint64_t(kMaxRushFillRowNumber - m_nCurrentRowNumber) < total) return std::nullopt;

    // Each session packs and types its own rows on its own thread, the threads that then send
    // them; at the first execution of a load while the RushFill sessions log on.
    std::vector<PackedStore> parts;
    // Plain chars and not a vector<bool>: the threads write their own elements at the same time,
    // and packed bits would make neighbours share a byte.
    std::vector<char> typed;
    std::vector<std::vector<uint64_t>> byteCounts;
    std::optional<SessionCrew> crew;
    size_t start = 0;
    // May run more than once, so it starts by resetting the parts, the marks and the byte counts
    // for the number of sessions it is given.
    auto packInParts = [&](size_t sessions) {
        start = nextSession(sessions);
        parts.assign(sessions, PackedStore{});
        typed.assign(sessions, 0);
        byteCounts.assign(sessions, {});
        const std::function<void(size_t)> packAndType = [&](size_t s) {
            // Turns the session's index into the first batch row it gets, counting from the
            // session whose turn it is. With 4 sessions and start 2, session 2 gets row 0, session
            // 3 row 1, session 0 row 2 and session 1 row 3.
            const size_t firstRow = (s + sessions - start) % sessions;
            // The division rounds up. Ten rows over 4 sessions give 3, 3, 2 and 2 rows for first
            // rows 0 to 3. The comparison with total keeps the unsigned subtraction from wrapping
            // when there are fewer rows than sessions.
            const size_t count = firstRow < total ? (total - firstRow + sessions - 1) / sessions : 0;
            PackedStore& part = parts[s];
            part = packer.newStore(count);
            // The batch's first row goes as it was typed.
            size_t from = 0;
            // Only one session has row 0. It copies the typed values and then starts packing and
            // typing at its second row, so that the first is not typed twice.
            if (firstRow == 0 && count > 0) {
                part.beginRow();
                for (const PackedValue& v : typedFirst->rows.row(0)) part.append(typedFirst->rows.view(v));
                part.endRow();
                from = 1;
            }
            // Rows are taken with a stride of the number of sessions: the session that starts at
            // row 0 of ten, with 4 sessions, packs rows 4 and 8 here.
            if (count > from) packer.packRows(firstRow + from * sessions, sessions, count - from, part);
            // A failure is only marked, since the thread has nobody to return it to; the marks are
            // read once the packing is over.
            typed[s] = m_preparedRows->typeLikeFirstRow(typedFirst->metadata, part, from, byteCounts[s]) ? 1 : 0;
        };
        // Threads are made only for more than one session; a single session's rows are packed on
        // the calling thread.
        if (sessions > 1) {
            crew.emplace(sessions);
            crew->runEach(std::vector<bool>(sessions, true), packAndType);
        } else {
            crew.reset();
            if (sessions == 1) packAndType(0);
        }
    };
    if (auto st = connectWhilePacking(ctx, packInParts); !st) return st;
    const size_t sessions = m_rushfillCon.size();
    if (sessions == 0) return std::nullopt;
    // The rows of a part depend on how many sessions there are. If the packing did not run during
    // the logon, or ran for another number of sessions, it is done now for the real number.
    if (parts.size() != sessions) packInParts(sessions);
    // One part that does not type like the first row is enough to give up on all of them, as the
    // load declares one type for each column.
    if (std::find(typed.begin(), typed.end(), 0) != typed.end()) return std::nullopt;

    m_aBindMetadata = std::move(typedFirst->metadata);
    // The width declared for a column must hold its longest value in any part: counts of 12, 30
    // and 18 give 30. The loop relies on each part having a count for every column.
    for (const auto& part : byteCounts)
        for (size_t i = 0; i < m_aBindMetadata.size(); ++i)
            m_aBindMetadata[i].m_uByteCount = std::max(m_aBindMetadata[i].m_uByteCount, part[i]);
    ExecutionRows rows;
    rows.parts = &parts;
    // Batch row k lies in part (firstPart + k) modulo the number of sessions, the reverse of the
    // sum used for packing.
    rows.firstPart = start;
    rows.partRows = total;
    rows.widthsChecked = true;
    const uint64_t firstRowNumber = uint64_t(m_nCurrentRowNumber) + 1;
    m_traced = {total, firstRowNumber};
    std::vector<SessionRows> dist;
    if (auto st = distributeRows(rows, dist); !st) return st;
    if (!m_asWarningsAtTypeCast.empty()) return Status{};
    // Each session sends from the part packed for it. The pointers stay good because parts is not
    // resized after this.
    for (size_t s = 0; s < sessions; ++s) dist[s].part = &parts[s];
    if (auto st = beginRushFill(ctx); !st) return st;
    uint64_t rowsSent = 0;
    // The crew that packed the parts is handed on, so its threads also do the sending.
    if (auto st = sendPasses(dist, rows, rowsSent, ctx, crew); !st) return st;
    return finishExecution(total, rowsSent, firstRowNumber, activityCount, ctx);
}

// Types only what is needed to declare the columns and leaves the rows in the packer, to be packed
// as they are sent. An empty result means that another way must be tried; it is returned only
// before the load begins.
std::optional<Status> rushFillManager::executePackingAsSent(const RowPacker& packer, uint64_t& activityCount, const Context& ctx) {
    const size_t total = packer.rowCount();
    if (total == 0 || !m_preparedRows->typesInPartsLikeFirstRow({})) return std::nullopt;
    // The types the load declares, before any row is sent.
    auto typed = typeLikeFirstRowAtLongest(*m_preparedRows, packer);
    if (!typed || typed->metadata.size() != m_parameters.size()) return std::nullopt;
    if (m_nCurrentRowNumber < 0 || uint64_t(kMaxRushFillRowNumber - m_nCurrentRowNumber) < total) return std::nullopt;

    if (auto st = connectRushFill(ctx); !st) return st;
    const size_t sessions = m_rushfillCon.size();
    if (sessions == 0) return std::nullopt;
    // m_aBindMetadata is changed only after the last empty return, so a way that gives up leaves
    // the job's metadata as it found it.
    m_aBindMetadata = std::move(typed->metadata);
    // One chunk for each session, so that sessions sending at the same time do not share a buffer.
    std::vector<PackedChunk> chunks(sessions);
    // Large arrays, which the next load gets back with the pages this one touched, where the
    // heap's would come and go with fresh ones.
    for (PackedChunk& c : chunks) {
        c.parcels.reserve(kLargeArrayBytes, 0);
        c.ends.reserve(PackedChunk::kRows);
    }
    ExecutionRows rows;
    rows.packer = &packer;
    // Points into typed, whose metadata alone was moved away; typed must stay alive until the rows
    // are sent.
    rows.typedFirst = &typed->first;
    // Each value goes as the type of its column, as it did in the first row.
    std::vector<uint8_t> columnPrefixes;
    for (const bindMetadata& m : m_aBindMetadata)
        columnPrefixes.push_back(static_cast<uint8_t>(prefixOf(prefixTable(), m.m_uCookedDataType)));
    rows.columnPrefixes = &columnPrefixes;
    rows.chunks = &chunks;
    rows.widthsChecked = true;
    const uint64_t firstRowNumber = uint64_t(m_nCurrentRowNumber) + 1;
    m_traced = {total, firstRowNumber};
    std::vector<SessionRows> dist;
    if (auto st = distributeRows(rows, dist); !st) return st;
    if (!m_asWarningsAtTypeCast.empty()) return Status{};
    if (auto st = beginRushFill(ctx); !st) return st;
    uint64_t rowsSent = 0;
    std::optional<SessionCrew> crew;
    if (auto st = sendPasses(dist, rows, rowsSent, ctx, crew); !st) return st;
    return finishExecution(total, rowsSent, firstRowNumber, activityCount, ctx);
}

// The common end of the ways to send. Reading the error table may fail, yet the counts are still
// set and an autocommitted load is still ended; the failure is kept in pending and returned at the
// end.
Status rushFillManager::finishExecution(uint64_t rowsToSend, uint64_t rowsSent, uint64_t firstRowNumber,
                                        uint64_t& activityCount, const Context& ctx) {
    Status pending;
    // Error table 1 is read only when fewer rows were accepted than sent and the job manages its
    // error tables. For 1000 rows to send and 997 accepted, the check waits for 3 rows and only
    // then reads them.
    if (rowsSent != rowsToSend && m_options.m_bManageErrorTables) {
        pending = verifyRushFillErrorTable1RowCount(rowsToSend - std::min(rowsSent, rowsToSend), firstRowNumber, ctx);
        if (pending) pending = selectRushFillErrorTable1Rows(rowsToSend, rowsSent, firstRowNumber, ctx);
    }
    m_uNumTotalRowsSent += rowsSent;
    activityCount = rowsSent;
    if (m_appCon.m_bAutoCommit) {
        // Set before the end is attempted, so it stays set when endRushFill fails. That failure is
        // joined to the pending one, so neither hides the other.
        m_bAlreadyAutoCommitted = true;
        if (auto ended = endRushFill(ctx); !ended) return statusOf(followedBy(pending, ended));
    }
    return pending;
}

// ---- rows from a file -----------------------------------------------------------------------

Status rushFillManager::executeFile(uint64_t& activityCount, const Context& ctx) {
    if (!m_fileImporter) return fail(makeDriverErrorCode(&m_appCon, std::nullopt, 512, "No bound parameter values specified"));
    auto readError = [this](const std::optional<Error>& cause) {
        return fail(makeDriverErrorCode(&m_appCon, cause, 543,
                                        formatText("Cannot RushFill because an error occured while reading data from the file %v",
                                                 m_fileImporter->getFileName())));
    };
    const uint32_t segmentSize = m_appCon.m_params.M_uMaxMessageBodySize;
    BatchSegment segment = m_fileImporter->getBatchSegment(segmentSize, true);
    // The first segment is read before the sessions are opened, so a file that is missing,
    // unreadable or empty opens nothing. Without an error of its own, the cause given is that the
    // file contains no records.
    if (segment.err || segment.parseError || segment.rows.empty())
        return readError(segment.err ? segment.err
                                     : std::optional<Error>(Error::fromText(formatText("the file %v contains no records",
                                                                           m_fileImporter->getFileName()))));
    // A file's rows are reported as batched rows, with their position in the file.
    m_bBatchInsert = true;
    uint64_t rowsToSend = segment.rows.size();
    m_traced = {rowsToSend, 1};
    uint64_t rowsSent = 0;
    if (auto st = connectRushFill(ctx); !st) return st;
    // A segment's rows are all sent before the next segment is read.
    std::vector<ImportedRow> current = std::move(segment.rows);
    ExecutionRows rows;
    // Points at current itself, which is assigned anew for each segment, so the pointer stays
    // right throughout the loop.
    rows.values = &current;
    // Declared outside the loop, so that the crew lives through all segments.
    std::optional<SessionCrew> crew;
    std::vector<SessionRows> dist;
    if (auto st = distributeFileRows(current, dist); !st) return st;
    // The load is begun once for the whole file, after the first segment has been dealt, so a
    // refusal in that segment comes before it.
    if (auto st = beginRushFill(ctx); !st) return st;
    // Sends a segment, reads the next, and stops at one without rows. The sizes are added up, so
    // segments of 5000, 5000 and 1200 rows make 11200 rows to send, to be compared with what was
    // sent over all passes.
    for (;;) {
        if (auto st = sendPasses(dist, rows, rowsSent, ctx, crew); !st) return st;
        segment = m_fileImporter->getBatchSegment(segmentSize, true);
        // The load is under way by now, so the error leaves it begun; handOffRushFill passes the
        // failure to endAfterFailure.
        if (segment.err || segment.parseError) return readError(segment.err);
        if (segment.rows.empty()) break;
        rowsToSend += segment.rows.size();
        m_traced.rowsToSend = rowsToSend;
        current = std::move(segment.rows);
        if (auto st = distributeFileRows(current, dist); !st) return st;
    }
    return finishExecution(rowsToSend, rowsSent, 1, activityCount, ctx);
}

// Checks the rows first and deals them in one go at the end. If a row is refused, only the rows
// before it are dealt. The job's sessions must be open, since the first one is read without a
// check.
Status rushFillManager::distributeFileRows(const std::vector<std::vector<VellamarValue>>& rows, std::vector<SessionRows>& out) {
    const size_t expected = m_parameters.size();
    size_t actual = 0;  // values of the last row dealt
    auto leave = traceEnterLeave(
        tracesLoad(), traceName("distributeRows"),
        [&] {
            return formatText("m_sTableName=%v numExpectedBoundParameterValues=%v len(m_rushfillCon)=%v numRowsToSend=%v "
                              "uFirstRowNumber=%v",
                              m_names.table, expected, m_rushfillCon.size(), rows.size(), m_traced.firstRowNumber);
        },
        [this, &out, &actual] { return distributeLeaveFields(out, actual); });
    if (m_appCon.hasDebugLog())
        for (size_t i = 0; i < m_aBindMetadata.size(); ++i)
            debugLog(formatText("rushFillManagerCSV.distributeRows m_sTableName=%v m_aBindMetadata[%v]=%v", m_names.table, i,
                                m_aBindMetadata[i].String()));
    ExecutionRows logged;
    logged.values = &rows;
    auto deal = [&](size_t dealt) {
        dealInTurn(dealt, std::nullopt, out);
        if (m_appCon.hasDebugLog()) debugLogDealtValues(logged, dealt, out);
    };
    auto& held = m_rushfillCon.front()->m_rushfillBindMetadata;
    // The rows before a refused one were dealt and took their turns.
    auto refuse = [&](size_t k, Error err) -> Status {
        deal(k);
        if (k > 0) actual = rows[k - 1].size();
        return fail(std::move(err));
    };
    for (size_t k = 0; k < rows.size(); ++k) {
        const auto& row = rows[k];
        // Each row must have one value for each parameter. Messages count rows and fields from 1.
        if (row.size() != expected)
            return refuse(k, makeDriverErrorCode(&control(), std::nullopt, 513,
                                                 formatText("Batched row %v actual bound parameter count %v differs from expected "
                                                          "bound parameter count %v",
                                                          k + 1, row.size(), expected)));
        for (size_t j = 0; j < row.size(); ++j) {
            // The length of a text travels in two bytes: a longer field could only be cut or wrap.
            if (row[j].m_bPresent && row[j].m_abyValue.size() > 65535)
                return refuse(k, makeDriverError(&control(), std::nullopt,
                                                 formatText("Cannot RushFill field %v of %v bytes in batched row %v: a field of a "
                                                          "file holds at most 65535 bytes",
                                                          j + 1, row[j].m_abyValue.size(), k + 1)));
        }
        // The types belong to the columns and not to the rows, so one comparison for each call is
        // enough.
        if (k == 0) {
            if (!held.empty()) {
                // Types held by the first session from earlier rows must match the present ones,
                // since the load has declared them; the first column that differs is refused with
                // 515.
                for (size_t j = 0; j < held.size() && j < m_aBindMetadata.size(); ++j) {
                    const uint16_t mine = m_aBindMetadata[j].m_uCookedDataType, want = held[j]->m_uCookedDataType;
                    if (mine != want)
                        return refuse(k, makeDriverErrorCode(&control(), std::nullopt, 515,
                                                             formatText(msg::k515, j + 1, dataTypeInfo(mine).typeName, mine,
                                                                      dataTypeInfo(want).typeName, want)));
                }
            } else {
                // The first rows of a load set the types. Each session gets its own copies, so a
                // change made through one session does not show in another.
                for (auto& s : m_rushfillCon) {
                    auto& h = s->m_rushfillBindMetadata;
                    for (const auto& m : m_aBindMetadata) h.push_back(std::make_shared<bindMetadata>(m));
                }
            }
        }
    }
    deal(rows.size());
    if (!rows.empty()) actual = rows.back().size();
    return {};
}

}  // namespace vellamar::driver
