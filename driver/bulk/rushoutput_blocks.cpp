// The block protocol of a RushOutput job: the column description bound to every receive, and the
// block requests sent round the export sessions and their answers taken in block order.
#include "driver/bulk/rushoutput_job.hpp"

#include <algorithm>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/bulk/rushoutput_internal.hpp"
#include "driver/bulk/session_exchanges.hpp"
#include "driver/core/errors.hpp"
#include "driver/core/wire.hpp"
#include "driver/session/connection.hpp"
#include "driver/requests/column_descriptions.hpp"
#include "driver/requests/rows.hpp"
#include "driver/values/opaque_value.hpp"

namespace vellamar::driver {

namespace {

// Stands for the block count when there is no spool, so that the tests of the block numbers
// against m_uBlkCount do not stop the rounds. It is below the largest signed 64-bit value, so
// sessionsInUse still sees it as positive after its cast.
constexpr uint64_t kUnlimitedBlocks = 0x7ffffffffffffffe;
// Without spool, receiveResults takes an answer with this error code as the end of one session's
// data and not as a failure of the job.
constexpr int64_t kNoMoreData = 9112;

// Each raw byte as "\u%04x" of the character it stands for.
std::string rawBytesText(const std::vector<uint8_t>& raw) {
    std::string s;
    for (uint8_t b : raw) s += formatText("\\u%04x", static_cast<unsigned>(b));
    return s;
}

}  // namespace

std::string flagsText(const std::vector<bool>& flags) {
    std::string s = "[";
    for (size_t i = 0; i < flags.size(); ++i) s += (i ? " " : "") + std::string(flags[i] ? "true" : "false");
    return s + "]";
}

std::string bindText(const std::shared_ptr<const std::vector<sqlaccess::Value>>& bound) {
    // The shared empty list lets the reference below bind without a copy when nothing is bound
    // yet; the text is then "[]".
    static const std::vector<sqlaccess::Value> none;
    const std::vector<sqlaccess::Value>& values = bound ? *bound : none;
    std::string s = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        // A value that is not an opaque one, or that holds a null pointer, gives an empty text but
        // keeps its separator, so the other values stay in their places.
        const auto* o = std::get_if<std::shared_ptr<const sqlaccess::OpaqueValue>>(&values[i]);
        s += (i ? " " : "") + (o && *o ? (*o)->text() : std::string());
    }
    return s + "]";
}


// The values are held as 64-bit numbers whatever the kind; the name tells the width that
// exportColumnDescriptions narrows them to.
std::string_view ExportColumnList::typeName() const {
    switch (m_kind) {
        case Kind::RawDataType: return "[]uint16";
        case Kind::ByteCount: return "[]uint64";
        case Kind::Scale: return "[]uint8";
    }
    return "";
}

std::string ExportColumnList::text() const {
    std::string s = "[";
    for (size_t i = 0; i < m_values.size(); ++i) s += (i ? " " : "") + std::to_string(m_values[i]);
    return s + "]";
}

// Turns the lists made by initBindMetadata back into column metadata. A list is recognised by its
// kind and not by its position. A kind that is left out stays empty and fails the length check
// against a list that has values.
Result<ResultMetadata> exportColumnDescriptions(const vellamarConnection& con, std::span<const sqlaccess::Value> bindValues,
                                                bool vellamarValues) {
    // Tested before the count, so a batch is reported as error 536 even when the number of values
    // is wrong too.
    if (!bindValues.empty() && std::holds_alternative<std::shared_ptr<const sqlaccess::Batch>>(bindValues[0]))
        return fail(makeDriverErrorCode(&con, std::nullopt, 536, "Cannot RushOutput batched metadata parameters"));
    if (bindValues.size() != 3)
        return fail(makeDriverErrorCode(&con, std::nullopt, 537,
                                        formatText("RushOutput expected metadata parameter count 3, got %v", bindValues.size())));
    std::vector<uint64_t> raw, bytes, scale;
    std::optional<Error> wrong;
    for (size_t i = 0; i < bindValues.size(); ++i) {
        const sqlaccess::Value& v = bindValues[i];
        const ExportColumnList* list = nullptr;
        std::string type(sqlaccess::kindName(sqlaccess::kindOf(v)));
        std::string text;
        if (auto* o = std::get_if<std::shared_ptr<const sqlaccess::OpaqueValue>>(&v); o && *o) {
            // An opaque value of another class gives null here and is reported below under its own
            // type name and text.
            list = dynamic_cast<const ExportColumnList*>(o->get());
            type = std::string((*o)->typeName());
            text = (*o)->text();
        }
        if (!list) {
            // A typed value also names its database type.
            const std::string typeName = getVellamarValueTypeName(v);
            // The loop goes on after a wrong value and a later one replaces the error: with
            // parameters 1 and 3 wrong, the error names 3. Positions are counted from 1.
            wrong = makeDriverErrorCode(&con, std::nullopt, 538,
                                        formatText("RushOutput found unexpected metadata parameter %v type %v%v value %v", i + 1, type,
                                                   typeName, text));
            continue;
        }
        switch (list->kind()) {
            case ExportColumnList::Kind::RawDataType: raw = list->values(); break;
            case ExportColumnList::Kind::ByteCount: bytes = list->values(); break;
            case ExportColumnList::Kind::Scale: scale = list->values(); break;
        }
    }
    if (wrong) return fail(*wrong);
    // Comparing both other lists with raw is enough to prove all three equal in length, which the
    // indexing by raw's size below relies on.
    if (raw.size() != bytes.size() || raw.size() != scale.size())
        return fail(makeDriverErrorCode(&con, std::nullopt, 539,
                                        formatText("RushOutput expected equal lengths for metadata parameters, got len(uaScale)=%v, "
                                                 "len(uaRawDataType)=%v, len(uaByteCount)=%v",
                                                 scale.size(), raw.size(), bytes.size())));
    ResultMetadata md;
    for (size_t i = 0; i < raw.size(); ++i) {
        columnMetadata e;
        // initBindMetadata widened the values from these same fields, so narrowing them again
        // restores what it read.
        e.M_uRawDataType = static_cast<uint16_t>(raw[i]);
        // The cooked type is worked out from the raw one, and the type name and variable length
        // from the cooked one, so three lists are enough to describe a column.
        e.M_uCookedDataType = cookedDataType(e.M_uRawDataType);
        e.M_uByteCount = bytes[i];
        e.M_uScale = static_cast<uint8_t>(scale[i]);
        DataTypeInfo info = dataTypeInfo(e.M_uCookedDataType);
        e.M_sTypeName = std::string(info.typeName);
        e.m_bHasVarLength = info.variableLength;
        md.m_atColumnScanTypes.push_back(vellamarValues ? ScanType::VellamarValue : scanTypeOfCookedType(e.M_uCookedDataType));
        // The lists carry no column names; an empty one keeps the names as long as the other two
        // vectors of the result.
        md.m_asColumnNames.emplace_back();
        md.m_aColumnMetadata.push_back(std::move(e));
    }
    return md;
}

// Writes the number with its highest byte first. Statement 3 and block 5 with spool give 00 00 00
// 03 00 00 00 05; without spool the block number is left out and the bytes are 00 00 00 03. The
// block number has to stay below 2^32, as a larger one would carry into the statement number.
std::vector<uint8_t> blockRequestBytes(uint32_t statementNumber, uint64_t blockNumber, bool noSpool) {
    std::vector<uint8_t> b;
    // The statement number is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    const uint64_t v = noSpool ? statementNumber : (uint64_t{statementNumber} << 32) + blockNumber;
    const int n = noSpool ? 4 : 8;
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

// The smaller of the two numbers: 8 sessions and 3 blocks give 3, while 4 sessions and 10 blocks
// give 4. The comparison is signed, so a block count above the signed 64-bit range turns negative
// and gives 0.
size_t sessionsInUse(size_t exportSessions, uint64_t blockCount) {
    const int64_t n = static_cast<int64_t>(exportSessions);
    const int64_t b = static_cast<int64_t>(blockCount);
    return static_cast<size_t>(std::max<int64_t>(0, std::min(n, b)));
}

Status rushOutputManager::executeSelect(std::span<const sqlaccess::Value> bindValues, const Context& ctx) {
    auto leave = traceEnterLeave(m_appCon->hasTraceLog(), "RushOutputManager.executeSelect",
                                 [this] { return formatText("len(m_asWarnings)=%v %v", m_asWarnings.size(), String()); });
    // A job whose sessions were closed can be run again, and the failure of its earlier run must
    // not end the new one.
    m_failure.reset();
    if (auto st = connectRushOutput(ctx); !st) return st;
    // A failed step ends the job: every session of it is closed, none left waiting.
    auto failed = [&](const Error& e) -> Status { return statusOf(concatErrors(e, "Followed by ", closeAfterFailure())); };
    if (auto st = beginRushOutput(bindValues, ctx); !st) return failed(st.error());
    if (m_csv) {
        // A failed export may have closed the job already; the sessions are closed here only if
        // the job still counts as connected.
        if (auto st = writeExportedData(ctx); !st) return m_bConnected ? failed(st.error()) : st;
        return {};
    }
    // Both steps come before the first request, since requestResults uses the counters and starts
    // receives that need the column description.
    initStatementBlock();
    initBindMetadata();
    Status st = requestResults(ctx);
    if (st) st = receiveResults(ctx);
    // Asks for the second round while the first is in hand: with 3 sessions and 10 blocks, blocks
    // 4 to 6 are under way while the rows of blocks 1 to 3 are read.
    if (st) st = requestResults(ctx);
    if (!st) return failed(st.error());
    return {};
}

// Resets the per-statement state from the statement the control rows stand on, so m_controlRows
// must be set and already moved to that statement.
void rushOutputManager::initStatementBlock() {
    auto leave = traceEnterLeave(m_appCon->hasTraceLog(), "RushOutputManager.initStatementBlock", kNameOnly, [this] {
        return formatText("m_nRushOutputRowsIndex=%v m_noSpoolEnabled=%v m_uStmtNumber=%v m_uBlkNumberSend=%v, m_uBlkNumberReceive=%v "
                          "m_uBlkCount=%v",
                          m_nRushOutputRowsIndex, m_noSpoolEnabled, m_uStmtNumber, m_uBlkNumberSend, m_uBlkNumberReceive, m_uBlkCount);
    });
    m_nRushOutputRowsIndex = 0;
    m_noSpoolEnabled = m_controlRows->m_uActivityType.load() == kActivityNoSpool;
    // The length has to agree with the number of bytes blockRequestBytes makes for the same mode.
    for (auto& con : m_rushoutputCon)
        if (con) con->m_nRushOutputReqMsgLen = m_noSpoolEnabled ? 4 : 8;
    m_uStmtNumber = m_controlRows->m_uStatementNumber;
    // Blocks are numbered from 1 and the count is inclusive, which is why the loops test with
    // "<=".
    m_uBlkNumberSend = m_uBlkNumberReceive = 1;
    // With spool, the activity count of the control rows is the number of blocks to fetch.
    m_uBlkCount = m_noSpoolEnabled ? kUnlimitedBlocks : m_controlRows->m_uActivityCount.load();
    // A session that ran out of data for one statement has data again for the next.
    std::fill(m_rushoutputRowsSkip.begin(), m_rushoutputRowsSkip.end(), false);
    std::fill(m_rushoutputRows.begin(), m_rushoutputRows.end(), nullptr);
    m_uBlockRowsRead = 0;
    m_blockCounted.assign(m_rushoutputRows.size(), false);
}

void rushOutputManager::initBindMetadata() {
    auto leave = traceEnterLeave(
        m_appCon->hasTraceLog(), "RushOutputManager.initBindMetadata",
        [this] { return formatText("m_controlRows=%v", m_controlRows ? m_controlRows->String() : "<nil>"); },
        [this] {
            return formatText("len(m_aColumnMetadata)=%v m_aBindMetadata=%v",
                              m_nColumnMetadataIndex < m_prepared.size() ? m_prepared[m_nColumnMetadataIndex].m_aColumnMetadata.size() : 0,
                              bindText(m_aBindMetadata));
        });
    std::vector<uint64_t> raw, bytes, scale;
    // With no prepared statement at this index the three lists are still bound, only empty,
    // because a receive expects exactly three values.
    const ResultMetadata* md = m_nColumnMetadataIndex < m_prepared.size() ? &m_prepared[m_nColumnMetadataIndex] : nullptr;
    if (md)
        for (const auto& c : md->m_aColumnMetadata) {
            raw.push_back(c.M_uRawDataType);
            bytes.push_back(c.M_uByteCount);
            scale.push_back(c.M_uScale);
        }
    // A new list each time: a reader may still hold the one before.
    auto values = std::make_shared<std::vector<sqlaccess::Value>>();
    values->emplace_back(std::make_shared<const ExportColumnList>(ExportColumnList::Kind::RawDataType, std::move(raw)));
    values->emplace_back(std::make_shared<const ExportColumnList>(ExportColumnList::Kind::ByteCount, std::move(bytes)));
    values->emplace_back(std::make_shared<const ExportColumnList>(ExportColumnList::Kind::Scale, std::move(scale)));
    m_aBindMetadata = std::move(values);
}

// Sends one round, at most one block request per session in use, with block numbers rising in
// session order. With 3 sessions and 5 blocks the first round asks for 1 to 3, and the second for
// 4 and 5 on sessions 0 and 1.
Status rushOutputManager::requestResults(const Context& ctx) {
    const size_t k = inUse();
    bool first = true;
    auto leave = traceEnterLeave(
        m_appCon->hasTraceLog(), "RushOutputManager.requestResults",
        [this, k] {
            return formatText("m_noSpoolEnabled=%v m_uStmtNumber=%v rushoutputConsToBeUsed=%v m_rushoutputRowsSkip=%v", m_noSpoolEnabled,
                              m_uStmtNumber, k, flagsText(m_rushoutputRowsSkip));
        },
        [this] { return formatText("next m_uBlkNumberSend=%v out of m_uBlkCount=%v", m_uBlkNumberSend, m_uBlkCount); });
    for (size_t i = 0; m_uBlkNumberSend <= m_uBlkCount && i < k; ++i) {
        // A session without more data takes no block number, so the numbers stay consecutive over
        // the remaining sessions.
        if (m_rushoutputRowsSkip[i]) continue;
        std::vector<uint8_t> raw = blockRequestBytes(m_uStmtNumber, m_uBlkNumberSend, m_noSpoolEnabled);
        if (m_appCon->hasDebugLog())
            debugLog(formatText("RushOutputManager.requestResults i=%v m_uStmtNumber=%v m_uBlkNumberSend=%v m_uBlkCount=%v stmtBlk=%v", i,
                              m_uStmtNumber, m_uBlkNumberSend, m_uBlkCount, rawBytesText(raw)));
        std::string text = "{fn vellamar_provide(request_scope_send_only)}{fn vellamar_rpo(E)}";
        // Appended by range because the bytes can contain zeros, at which a C string would end.
        text.append(raw.begin(), raw.end());
        NewRowsResult sent = runQuery(*m_rushoutputCon[i], ctx, std::move(text), {});
        if (sent.rows) {
            // A send-only request has no result of its own to free.
            sent.rows->AvoidFreeingSpool();
            (void)sent.rows->close();
        }
        if (sent.err) return fail(*sent.err);
        // Set once the send has succeeded, so a failed send leaves neither a pending mark nor a
        // used block number behind.
        m_rushoutputPending[i] = true;
        startReceive(i);
        ++m_uBlkNumberSend;
        // Reading starts at the first session asked in this round, which is not session 0 when
        // that one is skipped. A round that sends nothing leaves the index as it was.
        if (first) m_nRushOutputRowsIndex = static_cast<int>(i);
        first = false;
    }
    return {};
}

// Takes the answers of one round in the session order in which requestResults sent them, which
// gives the blocks in their order. It has to follow a requestResults for the same round.
Status rushOutputManager::receiveResults(const Context& ctx) {
    const size_t k = inUse();
    auto leave = traceEnterLeave(
        m_appCon->hasTraceLog(), "RushOutputManager.receiveResults",
        [this, k] {
            return formatText("m_uStmtNumber=%v rushoutputConsToBeUsed=%v m_rushoutputRowsSkip=%v", m_uStmtNumber, k,
                              flagsText(m_rushoutputRowsSkip));
        },
        [this] {
            return formatText("next m_uBlkNumberReceive=%v out of m_uBlkCount=%v m_rushoutputRowsSkip=%v", m_uBlkNumberReceive, m_uBlkCount,
                              flagsText(m_rushoutputRowsSkip));
        });
    // The test on the block number ends a short last round: with 3 sessions and 5 blocks, the
    // second round stops after session 1 and does not wait on session 2, which was asked for
    // nothing.
    for (size_t i = 0; m_uBlkNumberReceive <= m_uBlkCount && i < k; ++i) {
        if (m_rushoutputRowsSkip[i]) continue;
        if (m_appCon->hasDebugLog())
            debugLog(formatText("RushOutputManager.receiveResults i=%v m_uStmtNumber=%v m_uBlkNumberReceive=%v m_uBlkCount=%v "
                              "len(m_aColumnMetadata)=%v m_aBindMetadata=%v",
                              i, m_uStmtNumber, m_uBlkNumberReceive, m_uBlkCount,
                              m_controlRows ? m_controlRows->m_metadata.m_aColumnMetadata.size() : 0, bindText(m_aBindMetadata)));
        RenderedBlock* block = m_fileExporter && i < m_renderedBlocks.size() ? &m_renderedBlocks[i] : nullptr;
        NewRowsResult got = awaitReceive(i, ctx, block);
        // Cleared before the error is looked at, because the answer has been taken either way.
        m_rushoutputPending[i] = false;
        if (got.err) {
            if (got.rows) {
                got.rows->AvoidFreeingSpool();
                (void)got.rows->close();
            }
            // With spool the number of blocks is known beforehand, so there even the no-more-data
            // code is a failure.
            if (!m_noSpoolEnabled || getErrorCode(got.err) != kNoMoreData) return fail(*got.err);
            // From here both loops pass over this session until initStatementBlock clears the flag
            // for the next statement.
            m_rushoutputRowsSkip[i] = true;
        } else {
            m_appRows->addActivityCount(got.rows->m_uActivityCount.load());
            // The slot's previous block is closed before it is replaced, so its rows must have
            // been read before this round is received.
            if (m_rushoutputRows[i]) {
                m_rushoutputRows[i]->AvoidFreeingSpool();
                (void)m_rushoutputRows[i]->close();
            }
            m_rushoutputRows[i] = got.rows;
            if (m_blockCounted.size() < m_rushoutputRows.size()) m_blockCounted.resize(m_rushoutputRows.size(), false);
            m_blockCounted[i] = false;
        }
        // Counted for a no-more-data answer too, since its request also used a number; sending and
        // receiving thus stay in step.
        ++m_uBlkNumberReceive;
    }
    return {};
}

}  // namespace vellamar::driver
