// Request creation: the host's bind buffer becomes the request's arguments, the request runs on
// the handle's leased connection under its current request context, and its result is filed under
// a new rows handle.
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "capi/bind_batch.hpp"
#include "common/kept_block.hpp"
#include "capi/bindside_log.hpp"
#include "capi/connections.hpp"
#include "capi/guard.hpp"
#include "capi/handles.hpp"
#include "capi/operations.hpp"
#include "capi/row_values.hpp"
#include "capi/tagged_values.hpp"

namespace vellamar::capi {

namespace {

// Byte counts from 2^31 on are refused: the hosts' own buffers cannot be that large, so such a
// count is a host-side fault, and copying it would exhaust memory.
constexpr uint64_t kMaxBindByteCount = uint64_t{1} << 31;

// The host's bind buffer as the library's own bytes. A buffer of the end marker alone, what a
// request without bind values passes, is the same bytes every time and is not copied.
bool endMarkerOnly(std::span<const uint8_t> host) { return host.size() == 1 && host[0] == 'Z'; }

SharedBytes copyOfBindValues(std::span<const uint8_t> host) {
    static const SharedBytes* const kEndMarkerOnly = new SharedBytes(std::make_shared<const Bytes>(Bytes{'Z'}));
    if (endMarkerOnly(host)) return *kEndMarkerOnly;
    return copyBindValues(host.data(), host.size());
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void createRows(uint64_t logLevel, uint64_t connHandle, const char* pcRequestText, uint64_t bindValuesByteCount,
                const void* pcBindValues, char** ppcError, uint64_t* puRowsHandle, bool littleEndian) noexcept {
    std::shared_ptr<BorrowedBuffer> borrowed;
    guarded(ppcError, [&] {
        const LogBits log{logLevel};
        if (bindValuesByteCount >= kMaxBindByteCount) {
            setError(ppcError,
                     Error::fromText(formatText("Bind value byte count %v is too large; the limit is %v",
                                              bindValuesByteCount, kMaxBindByteCount - 1)));
            return;
        }
        // The host's text stays where it is while the call runs: it is read there.
        const std::string_view requestText = inText(pcRequestText);
        if (bindValuesByteCount > 0 && !pcBindValues) {
            setError(ppcError, Error::fromText(formatText("Bind value byte count %v given without bind values",
                                                        bindValuesByteCount)));
            return;
        }
        const std::span<const uint8_t> host(static_cast<const uint8_t*>(pcBindValues), bindValuesByteCount);

        auto trace = traceExport(logLevel, "createRows",
                                 log.trace() ? formatText("uConnHandle=%v sRequestText=%v", connHandle, requestText)
                                             : std::string(),
                                 log.trace() ? formatText("uConnHandle=%v", connHandle) : std::string());
        const ByteOrder order = littleEndian ? ByteOrder::LittleEndian : ByteOrder::BigEndian;
        // Several rows go packed, and their values never reach a log: a batch is data, not a
        // statement to debug.
        const bool batch = holdsSeveralRows(host, order);
        // A batch's rows read the host's buffer where it lies: the call is synchronous, and all
        // that the driver makes of the rows (the typed rows, the segments, a bulk load's parts
        // and the session threads that pack and send them) is gone before it returns. A single
        // row's values each keep the bytes they point into alive, wherever they go: those bytes
        // are the library's own copy.
        const SharedBytes bindValues = batch ? SharedBytes() : copyOfBindValues(host);
        if (log.debug()) {
            if (batch) {
                logMsg("DEBUG", formatText("createRows uBindValuesByteCount=%v", bindValuesByteCount));
            } else {
                logMsg("DEBUG", formatText("createRows uBindValuesByteCount=%v abyBindValues=", bindValuesByteCount));
                writeHexDump(*bindValues);
            }
        }

        auto lease = leaseConnection(connHandle);
        if (!lease) {
            if (log.debug())
                logMsg("DEBUG", formatText("createRows %v is not a valid connection pool handle", connHandle));
            setError(ppcError, unknownConnHandle(connHandle));
            return;
        }

        // The host passes its slot as NULL. One that already holds a text means the host is not
        // following the convention: nothing is run and nothing is written over its text.
        const bool holdsValue = !host.empty() && host[0] != 'Z';
        if (holdsValue && ppcError && *ppcError) return;

        // The clock is read only for the TIMING lines that show what it measures.
        const auto decodeStart = log.timing() ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        std::vector<sqlaccess::Value> args;
        size_t rowCount = 0;
        if (batch) {
            borrowed = std::make_shared<BorrowedBuffer>(host);
            auto packed = packBindBatch(borrowed, order, log);
            if (!packed) {
                setError(ppcError, packed.error());
                return;
            }
            rowCount = packed->rows;
            args.push_back(std::move(packed->argument));
        } else if (endMarkerOnly(host)) {
            // No values and no rows: what the decoding of the marker alone comes to.
        } else {
            auto rows = deserializeBindValues(bindValues, order, log);
            if (!rows) {
                setError(ppcError, rows.error());
                return;
            }
            rowCount = rows->size();
            args = bindArguments(std::move(*rows));
        }
        if (log.timing())
            logMsg("TIMING", formatText("createRows deserialize bind values took %.f ms", millisecondsSince(decodeStart)));
        if (log.debug()) logMsg("DEBUG", formatText("createRows bound row count %v for connection %v", rowCount, connHandle));

        const uint64_t rowsHandle = nextRowsHandle();
        setOut(puRowsHandle, rowsHandle);

        // The driver takes the handle from the escape, registers its rows object under it and
        // removes the escape from the text it sends.
        constexpr std::string_view kTagHead = "{fn vellamar_rows_handle(";
        constexpr std::string_view kTagTail = ")}";
        char digits[20];
        const std::string_view handleText(digits, std::to_chars(digits, digits + sizeof digits, rowsHandle).ptr - digits);
        // The driver keeps a copy of the text: a short one is put together on the stack.
        const size_t taggedSize = kTagHead.size() + handleText.size() + kTagTail.size() + requestText.size();
        char shortRoom[256];
        std::string longRoom;
        if (taggedSize > sizeof shortRoom) longRoom.resize(taggedSize);
        char* const taggedAt = taggedSize > sizeof shortRoom ? longRoom.data() : shortRoom;
        char* end = taggedAt;
        for (std::string_view part : {kTagHead, handleText, kTagTail, requestText}) {
            if (!part.empty()) std::memcpy(end, part.data(), part.size());
            end += part.size();
        }
        const std::string_view tagged(taggedAt, taggedSize);
        if (log.debug())
            logMsg("DEBUG", formatText("createRows uRowsHandle=%v context=%v cancel=%v sRequestText=%v", rowsHandle,
                                     contextText(lease->contextNumber), cancelText(lease->contextNumber), tagged));

        const auto queryStart = log.timing() ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        sqlaccess::RegisteredRows registered;
        auto result = lease->record->m_con.queryContext(lease->ctx, tagged, std::move(args), &registered);
        if (log.timing()) logMsg("TIMING", formatText("createRows QueryContext took %.f ms", millisecondsSince(queryStart)));
        if (!result) {
            if (log.debug()) logMsg("DEBUG", formatText("createRows QueryContext returned error %v", result.error()));
            setError(ppcError, result.error());
            return;
        }

        auto row = std::allocate_shared<ActiveRow>(KeptBlockAllocator<ActiveRow>(), connHandle, std::move(*result), nullptr);
        if (log.debug())
            logMsg("DEBUG", formatText("createRows uRowsHandle=%v rows=%v", rowsHandle, pointerText(&row->m_rows)));
        row->m_vellamarRows = rowsObjectOfRequest(logLevel, rowsHandle, std::move(registered));
        if (log.debug())
            logMsg("DEBUG", formatText("createRows uRowsHandle=%v vellamarRows=%v", rowsHandle,
                                     row->m_vellamarRows ? row->m_vellamarRows->text() : std::string("<nil>")));
        auto missing = [&] {
            setError(ppcError, Error::fromText(formatText("Missing VellamarRows for rows handle %v", rowsHandle)));
        };
        auto closeMissing = [&] {
            if (log.debug())
                logMsg("DEBUG", formatText("createRows missing VellamarRows for rows handle %v, calling rows.Close rows=%v",
                                         rowsHandle, pointerText(&row->m_rows)));
            if (auto st = row->m_rows.close(); !st && log.debug())
                logMsg("DEBUG", formatText("createRows rows.Close returned error %v", st.error()));
            missing();
        };
        if (!row->m_vellamarRows) return closeMissing();
        insertRows(rowsHandle, row);
        // A close of the connection removes its handle before it takes the connection's results
        // out of the table. Handle still there: the close, if one comes, finds this result. Gone:
        // the close may have taken the results before this one was filed, and a result filed now
        // would outlive its connection. It is missing either way: when the close took it, the
        // close closes it; taken back here, it is closed here as the close would, leaving the
        // spool to the Logoff.
        if (!stillListed(*lease->record)) {
            if (!removeRows(rowsHandle)) return missing();
            row->m_vellamarRows->AvoidFreeingSpool();
            return closeMissing();
        }
        clearError(ppcError);
    });
    // The host's buffer is the host's again. The driver keeps nothing of a batch past the call;
    // whatever else still holds its rows (a caller that keeps a request's arguments) gets a copy.
    if (borrowed && borrowed.use_count() > 1) guarded(ppcError, [&] { borrowed->keepACopy(); });
}

}  // namespace vellamar::capi
