// A RushFill execution's rows dealt to the sessions in turn, typed for the USING clause, and sent in
// passes: every session writes its next data message in place and sends it, and no message of the
// next pass goes out before every answer to this one is read.
#include "driver/bulk/rushfill_job.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/bulk/rushfill_checks.hpp"
#include "driver/bulk/rushfill_dealing.hpp"
#include "driver/bulk/rushfill_parcels.hpp"
#include "driver/bulk/session_crew.hpp"
#include "driver/bulk/session_exchanges.hpp"
#include "driver/core/errors.hpp"
#include "driver/core/wire.hpp"
#include "driver/session/connection.hpp"
#include "driver/values/opaque_value.hpp"
#include "driver/values/packed_rows.hpp"

namespace vellamar::driver {

Status rushFillManager::distributeRows(const ExecutionRows& rows, std::vector<SessionRows>& out) {
    const size_t expected = m_parameters.size();
    size_t actual = 0;  // values of the last row dealt
    auto leave = traceEnterLeave(
        tracesLoad(), traceName("distributeRows"),
        [&] {
            return formatText("m_sTableName=%v m_bBatchInsert=%v numExpectedBoundParameterValues=%v len(m_rushfillCon)=%v "
                              "numRowsToSend=%v uFirstRowNumber=%v",
                              m_names.table, m_bBatchInsert, expected, m_rushfillCon.size(), rows.size(), m_nCurrentRowNumber + 1);
        },
        [this, &out, &actual] { return distributeLeaveFields(out, actual); });
    if (m_appCon.hasDebugLog())
        for (size_t i = 0; i < m_aBindMetadata.size(); ++i)
            debugLog(formatText("RushFillManager.distributeRows m_sTableName=%v m_aBindMetadata[%v]=%v", m_names.table, i,
                                m_aBindMetadata[i].String()));
    if (!m_bBatchInsert && rows.size() != 0 && rows.width(0) != expected)
        return fail(makeDriverErrorCode(&control(), std::nullopt, 514,
                                        formatText("Actual bound parameter count %v differs from expected bound parameter count %v",
                                                 rows.width(0), expected)));
    // Rows are dealt in turn, so the deal is two numbers per session rather than a list of
    // millions of entries: only the first row of another width ends it.
    const size_t total = rows.size();
    const size_t sessions = m_rushfillCon.size();
    std::optional<MisfitRow> misfit;
    for (size_t k = 0; k < total && !rows.widthsChecked; ++k)
        if (rows.width(k) != expected) {
            misfit = MisfitRow{k + 1, rows.width(k)};
            break;
        }
    if (sessions == 0 || m_nCurrentRowNumber < 0 || uint64_t(kMaxRushFillRowNumber - m_nCurrentRowNumber) < total) {
        std::vector<size_t> widths(total);
        for (size_t i = 0; i < total; ++i) widths[i] = rows.width(i);
        auto deal = dealRows(widths, expected, sessions, m_nRushFillConIndex, m_nCurrentRowNumber);
        if (!deal) return fail(makeDriverError(&control(), std::nullopt, deal.error().text()));
    }
    auto misfitError = [&] {
        return fail(makeDriverErrorCode(&control(), std::nullopt, 513,
                                        formatText("Batched row %v actual bound parameter count %v differs from expected bound "
                                                 "parameter count %v",
                                                 misfit->position, misfit->actual, expected)));
    };
    if (misfit && misfit->position == 1) return misfitError();
    if (auto st = fixUsingTypes(); !st) return st;
    if (!m_asWarningsAtTypeCast.empty()) return {};
    const size_t dealt = misfit ? misfit->position - 1 : total;
    dealInTurn(dealt, m_nCurrentRowNumber + 1, out);
    if (m_appCon.hasDebugLog()) debugLogDealtValues(rows, dealt, out);
    if (dealt > 0) actual = rows.width(dealt - 1);
    m_nCurrentRowNumber += int32_t(dealt);
    if (misfit) return misfitError();
    return {};
}

std::string rushFillManager::distributeLeaveFields(const std::vector<SessionRows>& dealt, size_t actualValues) const {
    size_t used = 0;
    std::string perSession = "[";
    for (size_t i = 0; i < dealt.size(); ++i) {
        used += dealt[i].count > 0;
        perSession += (i ? " " : "") + std::to_string(dealt[i].count);
    }
    perSession += "]";
    return formatText("m_sTableName=%v numActualBoundParameterValues=%v numRushfillConsToBeUsed=%v numRowsInRushFillCon=%v",
                      m_names.table, actualValues, used, perSession);
}

size_t rushFillManager::nextSession(size_t sessions) const {
    // An index left by a job with more sessions than this one starts again at the first.
    return m_nRushFillConIndex >= 0 && uint64_t(m_nRushFillConIndex) < sessions ? size_t(m_nRushFillConIndex) : 0;
}

void rushFillManager::debugLogDealtValues(const ExecutionRows& rows, size_t dealt, const std::vector<SessionRows>& out) const {
    const size_t sessions = out.size();
    if (sessions == 0) return;
    // The session whose turn is a row's position among the sessions' turns.
    std::vector<size_t> sessionAt(sessions);
    for (size_t s = 0; s < sessions; ++s) sessionAt[out[s].first] = s;
    const std::string_view className = m_fileJob ? "rushFillManagerCSV" : "RushFillManager";
    const std::string_view list = m_bBatchInsert ? "aaBatchValuesInternal" : "aBindValuesInternal";
    auto line = [&](size_t session, size_t position, size_t j, const std::string& what, const VellamarValue& v) {
        debugLog(formatText("%v.distributeRows m_sTableName=%v m_nRushFillConIndex=%v %v %v%v %v[%v][%v]=%v (len=%v)", className,
                            m_names.table, session, what, "VellamarValue", getVellamarValueTypeName(v), list,
                            m_bBatchInsert ? position : session, j, "VellamarValue", v.String().size()));
    };
    for (size_t r = 0; r < dealt; ++r) {
        const size_t s = sessionAt[r % sessions];
        const size_t k = r / sessions;
        // Rows are seen where they lie; a row packed only as it is sent is packed once more here,
        // for its lines alone, so that the load itself takes the same way with them or without.
        std::optional<PackedStore> one;
        std::vector<VellamarValue> values;
        if (rows.packer) {
            one.emplace(rows.packer->newStore(1));
            rows.packer->packRows(r, 1, 1, *one);
            for (const PackedValue& p : one->row(0)) values.push_back(one->view(p));
        } else if (rows.packed) {
            for (const PackedValue& p : rows.packed->row(r)) values.push_back(rows.packed->view(p));
        } else if (rows.parts) {
            const PackedStore& part = (*rows.parts)[(rows.firstPart + r) % rows.parts->size()];
            for (const PackedValue& p : part.row(r / rows.parts->size())) values.push_back(part.view(p));
        } else if (rows.values) {
            values = (*rows.values)[r];
        }
        for (size_t j = 0; j < values.size(); ++j) {
            const std::string column =
                j < m_aBindMetadata.size() ? formatText("m_aBindMetadata[%v]=%v", j, m_aBindMetadata[j].String()) : std::string();
            line(s, k, j, column, values[j]);
        }
        if (auto number = out[s].number(k)) line(s, k, values.size(), "appended RowNumber", NewVellamarValueInteger(*number));
    }
}

void rushFillManager::dealInTurn(size_t dealt, std::optional<int32_t> firstNumber, std::vector<SessionRows>& out) {
    const size_t sessions = m_rushfillCon.size();
    out.assign(sessions, {});
    if (sessions == 0) return;
    const size_t start = nextSession();
    for (size_t s = 0; s < sessions; ++s) {
        SessionRows& mine = out[s];
        mine.first = (s + sessions - start) % sessions;
        mine.stride = sessions;
        mine.count = mine.first < dealt ? (dealt - mine.first + sessions - 1) / sessions : 0;
        if (firstNumber) mine.firstNumber = *firstNumber + int32_t(mine.first);
    }
    m_nRushFillConIndex = int64_t((start + dealt) % sessions);
}

Status rushFillManager::fixUsingTypes() {
    vellamarConnection& first = *m_rushfillCon.front();
    if (!first.m_rushfillBindMetadata.empty()) {
        const auto& held = first.m_rushfillBindMetadata;
        for (size_t j = 0; j < held.size() && j < m_aBindMetadata.size(); ++j) {
            const uint16_t bound = m_aBindMetadata[j].m_uCookedDataType, want = held[j]->m_uCookedDataType;
            if (bound != want)
                return fail(makeDriverErrorCode(&control(), std::nullopt, 515,
                                                formatText(msg::k515, j + 1, dataTypeInfo(bound).typeName, bound, dataTypeInfo(want).typeName, want)));
        }
        return {};
    }
    auto forget = [this] {
        for (auto& s : m_rushfillCon) s->m_rushfillBindMetadata.clear();
    };
    for (auto& s : m_rushfillCon) {
        auto& held = s->m_rushfillBindMetadata;
        held.clear();
        for (const auto& m : m_aBindMetadata) held.push_back(std::make_shared<bindMetadata>(m));
    }
    std::vector<BoundColumnType> bound;
    for (const auto& m : m_aBindMetadata) bound.push_back({m.m_uCookedDataType, m.m_uByteCount});
    const std::optional<RushFillTrace> trace =
        m_appCon.hasTraceLog() ? std::optional(RushFillTrace{m_names.table, rushFillMode(m_options)}) : std::nullopt;
    auto made = makeUsingInsert(m_parameters, bound, trace ? &*trace : nullptr);
    if (!made) {
        forget();
        const RushFillRefusal& r = made.error();
        if (rushFillMode(m_options) == RushFillMode::Require)
            return statusOf(followedBy(makeDriverErrorCode(&m_appCon, std::nullopt, r.requireCode, r.message), closeRushFill()));
        m_asWarningsAtTypeCast.push_back(makeDriverWarning(&m_appCon, r.tryCode, r.message));
        for (const auto& w : m_asWarningsAtTypeCast) m_asWarnings.push_back(w);
        return closeRushFill();
    }
    m_sUsingInsertValues = made->text;
    if (auto tooWide = rowSizeRefusal(made->rowSizeEstimate, m_appCon.m_config.M_uMaxUsingDataSizeInBytes)) {
        // The types stay unfixed, so that no later execution loads rows that do not fit.
        forget();
        return statusOf(followedBy(makeDriverErrorCode(&control(), std::nullopt, 509, tooWide->message), closeRushFill()));
    }
    return {};
}

void rushFillManager::DataMessage::reserve(size_t wanted, size_t kept) {
    if (wanted <= capacity) return;
    // Grown by half again at least, so that a session's first message does not grow it row by row;
    // and a large array even when a message is a little smaller, so that the next load gets back
    // pages this one touched, not a fresh mapping of the heap's that faults page by page.
    const size_t grown = std::max({wanted, capacity + capacity / 2, kLargeArrayBytes});
    std::unique_ptr<uint8_t[], LargeArrayRelease> larger(static_cast<uint8_t*>(allocateLargeArray(grown)), LargeArrayRelease{grown});
    kept = std::min(kept, capacity);
    if (kept > 0) std::memcpy(larger.get(), bytes.get(), kept);
    bytes = std::move(larger);
    capacity = grown;
}

Result<bool> rushFillManager::writeChunk(const SessionRows& dealt, const ExecutionRows& rows, size_t k, uint8_t* const at,
                                         const uint8_t* const end, std::vector<uint32_t>& ends) const {
    ends.clear();
    const size_t count = std::min(PackedChunk::kRows, dealt.count - k);
    uint8_t* w = at;
    size_t j = 0;
    // The batch's first row goes as it was typed.
    if (count > 0 && dealt.position(k) == 0) {
        const size_t size = writeDataParcel(at, end, prefixTable(), *rows.typedFirst, 0, dealt.number(k));
        if (size == 0) return false;
        w += size;
        ends.push_back(static_cast<uint32_t>(size));
        j = 1;
    }
    if (j == count) return true;
    // The reading of the rows found each to hold values of the kinds the first row holds, no
    // NULL and no number the packing could not read, none longer than the types the load
    // declared: each value types as its column did in the first row.
    switch (writePackerParcels(*rows.packer, dealt.position(k + j), dealt.part ? 1 : dealt.stride, count - j, *rows.columnPrefixes,
                               dealt.number(k + j), at, w, end, ends)) {
        case RowPacker::Written::Row: return true;
        case RowPacker::Written::NoRoom: return false;
        case RowPacker::Written::Failed: break;
    }
    return fail(makeDriverError(&control(), std::nullopt,
                                formatText("RushFill batch rows from row %v on do not type as the batch did when the load began",
                                           dealt.position(k) + 1)));
}

Status rushFillManager::packChunk(const SessionRows& dealt, const ExecutionRows& rows, size_t k, PackedChunk& chunk) const {
    chunk.begin = k;
    DataMessage& out = chunk.parcels;
    for (;;) {
        auto whole = writeChunk(dealt, rows, k, out.bytes.get(), out.bytes.get() + out.capacity, chunk.ends);
        if (!whole) return fail(whole.error());
        if (*whole) break;
        out.reserve(2 * out.capacity + 64, 0);
    }
    out.size = chunk.ends.empty() ? 0 : chunk.ends.back();
    return {};
}

Result<size_t> rushFillManager::composeDataMessage(const SessionRows& dealt, const ExecutionRows& rows, uint32_t requestLimit,
                                                   DataMessage& message, PackedChunk* chunk) const {
    // The response-size parcel that ends the message keeps its room.
    const Bytes& resp = respParcel();
    MessageFill fill;
    fill.room = requestLimit >= resp.size() ? requestLimit - resp.size() : 0;
    fill.fixed = kMessageHeaderSize + resp.size();
    // A message of the default size fits at once: its pages are touched only as rows are written,
    // so the room costs what is used, and no row is copied twice. A larger room is grown into as
    // rows need it.
    constexpr uint64_t kFirstRoom = uint64_t{4} << 20;
    message.reserve(fill.fixed + size_t(std::min(fill.room, kFirstRoom)), 0);
    if (auto st = chunk ? placeChunkRows(dealt, rows, *chunk, message, fill) : placeRows(dealt, rows, message, fill); !st)
        return fail(st.error());
    std::memcpy(message.bytes.get() + kMessageHeaderSize + fill.used, resp.data(), resp.size());
    message.size = kMessageHeaderSize + size_t(fill.used) + resp.size();
    return fill.placed;
}

Status rushFillManager::headRowFits(uint64_t size, uint64_t room, std::optional<int32_t> number) const {
    // A row that alone is larger than a message can never be sent; it fails the load rather than
    // being taken for a list that fitted whole.
    const uint64_t sizes[] = {size};
    auto headFits = rowsThatFit(sizes, room, number.value_or(0));
    if (!headFits) return fail(makeDriverError(&control(), std::nullopt, headFits.error().text()));
    return {};
}

Status rushFillManager::placeChunkRows(const SessionRows& dealt, const ExecutionRows& rows, PackedChunk& chunk,
                                       DataMessage& message, MessageFill& fill) const {
    const uint64_t room = fill.room;
    const size_t fixed = fill.fixed;
    uint64_t used = fill.used;
    size_t placed = 0;
    // The chunk's parcels go as they were written, as many at a time as fit.
    for (size_t k = dealt.sent; k < dealt.count;) {
        // Rows that did not fit the last message are in the chunk still.
        if (k < chunk.begin || k - chunk.begin >= chunk.rowCount()) {
            // Where the message has room to spare for a chunk as large as the last one, its rows
            // are written there at once; the chunk is written apart when they turn out not to fit,
            // so that no row goes out before the rows after it in its chunk are known to type.
            const uint64_t bound = std::min<uint64_t>(room, message.capacity - fixed);
            if (chunk.parcels.size > 0 && bound - used > chunk.parcels.size + chunk.parcels.size / 4) {
                uint8_t* const at = message.bytes.get() + kMessageHeaderSize + used;
                auto whole = writeChunk(dealt, rows, k, at, at + (bound - used), chunk.ends);
                if (!whole) return fail(whole.error());
                if (*whole) {
                    const size_t count = chunk.ends.size();
                    chunk.parcels.size = chunk.ends.back();
                    used += chunk.parcels.size;
                    placed += count;
                    k += count;
                    // The chunk holds none of them: its next rows are written afresh.
                    chunk.begin = k;
                    chunk.ends.clear();
                    continue;
                }
            }
            if (auto st = packChunk(dealt, rows, k, chunk); !st) return fail(st.error());
        }
        const size_t first = k - chunk.begin;
        const uint32_t from = first == 0 ? 0 : chunk.ends[first - 1];
        const uint64_t left = room - used;
        const auto past = std::upper_bound(chunk.ends.begin() + ptrdiff_t(first), chunk.ends.end(), from + left,
                                           [](uint64_t limit, uint32_t end) { return limit < end; });
        const size_t fit = size_t(past - chunk.ends.begin()) - first;
        if (fit > 0) {
            const size_t bytes = chunk.ends[first + fit - 1] - from;
            if (fixed + used + bytes > message.capacity) message.reserve(fixed + size_t(used) + bytes, kMessageHeaderSize + size_t(used));
            std::memcpy(message.bytes.get() + kMessageHeaderSize + used, chunk.parcels.bytes.get() + from, bytes);
            used += bytes;
            placed += fit;
            k += fit;
        }
        if (first + fit < chunk.rowCount()) {
            if (k == dealt.sent) {
                if (auto st = headRowFits(chunk.ends[first] - from, room, dealt.number(k)); !st) return st;
            }
            break;
        }
    }
    fill.used = used;
    fill.placed = placed;
    return {};
}

Status rushFillManager::placeRows(const SessionRows& dealt, const ExecutionRows& rows, DataMessage& message,
                                  MessageFill& fill) const {
    const PackedStore* packed = dealt.part ? dealt.part : rows.packed;
    const PrefixTable& prefixes = prefixTable();
    const uint64_t room = fill.room;
    const size_t fixed = fill.fixed;
    uint64_t used = fill.used;
    size_t placed = 0;
    for (size_t k = dealt.sent; k < dealt.count; ++k) {
        const size_t r = dealt.position(k);
        const std::optional<int32_t> number = dealt.number(k);
        // A session's rows lie apart in the host's buffer, which no hardware prefetcher follows:
        // the values of a row some rows ahead that are sent as the host wrote them are asked for
        // now, so that they are there when it is written. Those in the session's own arena follow
        // one another.
        if (constexpr size_t kRowsAhead = 8; packed && k + kRowsAhead < dealt.count)
            for (const PackedValue& v : packed->row(dealt.position(k + kRowsAhead)))
                if (!(v.flags & PackedValue::kInArena)) __builtin_prefetch(packed->bytes(v).data());
        size_t size = 0;
        for (;;) {
            const uint64_t bound = std::min<uint64_t>(room, message.capacity - fixed);
            uint8_t* const body = message.bytes.get() + kMessageHeaderSize;
            size = packed ? writeDataParcel(body + used, body + bound, prefixes, *packed, r, number)
                          : writeDataParcel(body + used, body + bound, prefixes, (*rows.values)[r], number);
            if (size != 0 || bound == room) break;
            message.reserve(fixed + size_t(std::min(room, 2 * bound)), kMessageHeaderSize + size_t(used));
        }
        if (size == 0) {
            if (k == dealt.sent) {
                const uint64_t head = packed ? dataParcelSize(*packed, r, number.has_value())
                                             : dataParcelSize((*rows.values)[r], number.has_value());
                if (auto st = headRowFits(head, room, number); !st) return st;
            }
            break;
        }
        used += size;
        ++placed;
    }
    fill.used = used;
    fill.placed = placed;
    return {};
}

Status rushFillManager::sendDataMessage(size_t s, const SessionRows& dealt, size_t placed, uint64_t& fitted) {
    vellamarConnection& con = *m_rushfillCon[s];
    const size_t left = dealt.count - dealt.sent;
    // The count of rows that fitted, 0 when all of them did.
    fitted = placed < left ? placed : 0;
    con.m_nRushFillCurrentRow = int64_t(fitted);
    // The header goes in front of the parcels where they were written; a session that protects its
    // messages wraps them from there into a token of their own.
    const std::span<uint8_t> message = m_messages[s].written();
    if (auto st = con.makeMessageInPlace(msgclass::Request, msgkind::Start, kNextRequestNumber, message); !st) return st;
    return sendMessage(con, message);
}

Result<size_t> rushFillManager::composeNext(size_t s, const SessionRows& dealt, const ExecutionRows& rows) {
    const vellamarConnection& con = *m_rushfillCon[s];
    const uint32_t requestLimit = std::min(con.m_params.M_uMaxMessageBodySize, con.m_config.M_uMaxRequestSizeInBytes);
    return composeDataMessage(dealt, rows, requestLimit, m_messages[s], rows.chunks ? &(*rows.chunks)[s] : nullptr);
}

namespace {

// What reads a session's answer to its data message.
constexpr std::string_view kReceiveOnly = "{fn vellamar_provide(request_scope_receive_only)}";

}  // namespace

Status rushFillManager::takeTurn(size_t s, const std::vector<SessionRows>& dist, const ExecutionRows& rows, const Context& ctx,
                                 bool answerOnCrew, PassState& pass) {
    PassState::Turn& t = pass.turns[s];
    t = PassState::Turn{};
    Result<size_t> placed = pass.ahead[s] ? std::move(*pass.ahead[s]) : composeNext(s, dist[s], rows);
    pass.ahead[s].reset();
    Status st = placed ? sendDataMessage(s, dist[s], *placed, t.fitted) : fail(placed.error());
    if (st) {
        // The rows after those that fitted go next whatever the answer says: their message is
        // written now, and sent only once every session's answer to this pass has been read.
        if (t.fitted != 0) {
            SessionRows after = dist[s];
            after.sent += size_t(t.fitted);
            pass.ahead[s] = composeNext(s, after, rows);
        }
        if (answerOnCrew) t.answered = execute(*m_rushfillCon[s], std::string(kReceiveOnly), ctx, &t.stored);
    }
    return st;
}

Status rushFillManager::readAnswers(const std::vector<SessionRows>& dist, const Context& ctx, bool answerOnCrew, PassState& pass,
                                    uint64_t& rowsSent) {
    for (size_t s = 0; s < dist.size(); ++s) {
        if (!pass.active[s]) continue;
        PassState::Turn& t = pass.turns[s];
        if (!answerOnCrew) t.answered = execute(*m_rushfillCon[s], std::string(kReceiveOnly), ctx, &t.stored);
        if (!t.answered) return t.answered;
        // A count beyond the rows the message carried cannot be true: it is not added to what the
        // host and the end of the load are told.
        const uint64_t carried = t.fitted != 0 ? t.fitted : dist[s].count - dist[s].sent;
        if (t.stored > carried)
            return fail(makeDriverError(m_rushfillCon[s].get(), std::nullopt,
                                        formatText("Protocol error: the Success parcel of a RushFill data message counts %v "
                                                   "rows, but the message carried %v",
                                                   t.stored, carried))
                            .withBadConnectionMark());
        rowsSent += t.stored;
    }
    return {};
}

Status rushFillManager::sendPasses(std::vector<SessionRows>& dist, const ExecutionRows& rows, uint64_t& rowsSent,
                                   const Context& ctx, std::optional<SessionCrew>& crew) {
    const size_t n = dist.size();
    PassState pass(n);
    m_messages.resize(n);
    // A traced load reads the answers on this thread in session order, so that its log follows one
    // session after another; otherwise each session reads its own answer on its own thread.
    const bool answerOnCrew = !tracesLoad();
    // Every session's message is written and sent on a thread of its own once more than one
    // session has rows (an execution of one row needs none); the threads end with the execution,
    // on every way out of it.
    const std::function<Status(size_t)> turn = [&](size_t s) -> Status {
        return takeTurn(s, dist, rows, ctx, answerOnCrew, pass);
    };
    for (;;) {
        size_t sending = 0;
        for (size_t s = 0; s < n; ++s) {
            pass.active[s] = dist[s].sent < dist[s].count;
            sending += pass.active[s] ? 1 : 0;
        }
        if (sending == 0) return {};
        if (auto e = ctx.err()) return fail(*e);
        // The sessions send and read their answers side by side, and no message of the next pass
        // goes out before every answer to this one is read.
        if (sending > 1 && !crew) crew.emplace(n);
        if (crew) {
            pass.sent = crew->runEach(pass.active, turn);
        } else {
            for (size_t s = 0; s < n; ++s)
                if (pass.active[s]) pass.sent[s] = turn(s);
        }
        for (size_t s = 0; s < n; ++s)
            if (pass.active[s] && !pass.sent[s]) return pass.sent[s];
        if (auto st = readAnswers(dist, ctx, answerOnCrew, pass, rowsSent); !st) return st;
        for (size_t s = 0; s < n; ++s) {
            if (!pass.active[s]) continue;
            const size_t left = dist[s].count - dist[s].sent;
            auto after = rowsLeftAfterSend(left, pass.turns[s].fitted);
            if (!after) return fail(makeDriverError(&control(), std::nullopt, after.error().text()));
            dist[s].sent = dist[s].count - *after;
        }
    }
}

}  // namespace vellamar::driver
