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
#include "capi/rows_objects.hpp"
#include "capi/row_values.hpp"
#include "capi/tagged_values.hpp"
#include "driver/core/utf8.hpp"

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

// The clock is read only for the TIMING lines that show what it measures.
std::chrono::steady_clock::time_point startIfTimed(LogBits log) {
    return log.timing() ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
}

// The host's bind buffer as its count and address give it.
Result<std::span<const uint8_t>> hostBindValues(uint64_t byteCount, const void* values) {
    if (byteCount >= kMaxBindByteCount)
        return fail(Error::fromText(
            formatText("Bind value byte count %v is too large; the limit is %v", byteCount, kMaxBindByteCount - 1)));
    if (byteCount > 0 && !values)
        return fail(Error::fromText(formatText("Bind value byte count %v given without bind values", byteCount)));
    return std::span<const uint8_t>(static_cast<const uint8_t*>(values), byteCount);
}

// The host's bind values as they reach the request: one argument of packed rows for a batch, one
// argument per value for a single row.
struct BindValues {
    std::span<const uint8_t> host;
    ByteOrder order = ByteOrder::LittleEndian;
    // Several rows go packed, and their values never reach a log: a batch is data, not a
    // statement to debug.
    bool batch = false;
    // A batch's rows read the host's buffer where it lies: the call is synchronous, and all that
    // the driver makes of the rows (the typed rows, the segments, a bulk load's parts and the
    // session threads that pack and send them) is gone before it returns. A single row's values
    // each keep the bytes they point into alive, wherever they go: those bytes are the library's
    // own copy.
    SharedBytes copy;

    BindValues(std::span<const uint8_t> bytes, ByteOrder byteOrder)
        : host(bytes), order(byteOrder), batch(holdsSeveralRows(bytes, byteOrder)), copy(batch ? SharedBytes() : copyOfBindValues(bytes)) {}

    void debugLines(LogBits log) const {
        if (!log.debug()) return;
        if (batch) {
            logMsg("DEBUG", formatText("createRows uBindValuesByteCount=%v", host.size()));
        } else {
            logMsg("DEBUG", formatText("createRows uBindValuesByteCount=%v abyBindValues=", host.size()));
            writeHexDump(*copy);
        }
    }

    // The request's arguments, with the TIMING line of their decoding; `borrowed` is made for the
    // host's buffer that a batch reads.
    Result<std::vector<sqlaccess::Value>> arguments(LogBits log, uint64_t connHandle,
                                                    std::shared_ptr<BorrowedBuffer>& borrowed) const {
        const auto decodeStart = startIfTimed(log);
        std::vector<sqlaccess::Value> args;
        size_t rowCount = 0;
        if (batch) {
            borrowed = std::make_shared<BorrowedBuffer>(host);
            auto packed = packBindBatch(borrowed, order, log);
            if (!packed) return fail(packed.error());
            rowCount = packed->rows;
            args.push_back(std::move(packed->argument));
        } else if (!endMarkerOnly(host)) {
            // (The marker alone is no values and no rows: what its decoding would come to.)
            auto rows = deserializeBindValues(copy, order, log);
            if (!rows) return fail(rows.error());
            rowCount = rows->size();
            args = bindArguments(std::move(*rows));
        }
        if (log.timing())
            logMsg("TIMING", formatText("createRows deserialize bind values took %.f ms", millisecondsSince(decodeStart)));
        if (log.debug()) logMsg("DEBUG", formatText("createRows bound row count %v for connection %v", rowCount, connHandle));
        return args;
    }
};

// The request text with the escape that names its rows handle in front: the driver takes the
// handle from it, registers its rows under it and removes the escape from the text it sends. The
// driver keeps a copy of the text: a short one is put together here, on the caller's stack.
class TaggedText {
public:
    TaggedText(uint64_t rowsHandle, std::string_view requestText) {
        constexpr std::string_view kTagHead = "{fn vellamar_rows_handle(";
        constexpr std::string_view kTagTail = ")}";
        char digits[20];
        const std::string_view handleText(digits, std::to_chars(digits, digits + sizeof digits, rowsHandle).ptr - digits);
        // The clause goes after the text's leading white space, which the driver trims from a
        // request text before it reads the text's first word: in front, it would hide those
        // blanks, and "  rollback" would not be seen as a ROLLBACK.
        const size_t blanks = driver::leadingSpaceLength(requestText);
        const size_t size = kTagHead.size() + handleText.size() + kTagTail.size() + requestText.size();
        if (size > sizeof m_shortRoom) m_longRoom.resize(size);
        char* const at = size > sizeof m_shortRoom ? m_longRoom.data() : m_shortRoom;
        char* end = at;
        for (std::string_view part :
             {requestText.substr(0, blanks), kTagHead, handleText, kTagTail, requestText.substr(blanks)}) {
            if (!part.empty()) std::memcpy(end, part.data(), part.size());
            end += part.size();
        }
        m_text = std::string_view(at, size);
    }
    TaggedText(const TaggedText&) = delete;
    TaggedText& operator=(const TaggedText&) = delete;
    std::string_view text() const { return m_text; }

private:
    char m_shortRoom[256];
    std::string m_longRoom;
    std::string_view m_text;
};

// Runs the request on the leased connection and files its result under `rowsHandle`; the error of
// the request, or of a result that cannot be filed.
Status runAndFile(uint64_t logLevel, uint64_t connHandle, const ConnectionLease& lease, uint64_t rowsHandle,
                  std::string_view tagged, std::vector<sqlaccess::Value> args) {
    const LogBits log{logLevel};
    const auto queryStart = startIfTimed(log);
    uint64_t registered = 0;
    auto result = lease.record->m_con.queryContext(lease.ctx, tagged, std::move(args), &registered);
    if (log.timing()) logMsg("TIMING", formatText("createRows QueryContext took %.f ms", millisecondsSince(queryStart)));
    if (!result) {
        if (log.debug()) logMsg("DEBUG", formatText("createRows QueryContext returned error %v", result.error()));
        return fail(result.error());
    }

    auto row = std::allocate_shared<ActiveRow>(KeptBlockAllocator<ActiveRow>(), connHandle, std::move(*result), nullptr);
    if (log.debug()) logMsg("DEBUG", formatText("createRows uRowsHandle=%v rows=%v", rowsHandle, pointerText(&row->m_rows)));
    row->m_vellamarRows = rowsOfRequest(logLevel, rowsHandle, registered, row->m_rows);
    if (log.debug())
        logMsg("DEBUG", formatText("createRows uRowsHandle=%v vellamarRows=%v", rowsHandle,
                                 row->m_vellamarRows ? row->m_vellamarRows->String() : std::string("<nil>")));
    auto missing = [rowsHandle] {
        return fail(Error::fromText(formatText("Missing VellamarRows for rows handle %v", rowsHandle)));
    };
    auto closeMissing = [&] {
        if (log.debug())
            logMsg("DEBUG", formatText("createRows missing VellamarRows for rows handle %v, calling rows.Close rows=%v",
                                     rowsHandle, pointerText(&row->m_rows)));
        if (auto st = row->m_rows.close(); !st && log.debug())
            logMsg("DEBUG", formatText("createRows rows.Close returned error %v", st.error()));
        return missing();
    };
    if (!row->m_vellamarRows) return closeMissing();
    insertRows(rowsHandle, row);
    // A close of the connection removes its handle before it takes the connection's results out
    // of the table. Handle still there: the close, if one comes, finds this result. Gone: the
    // close may have taken the results before this one was filed, and a result filed now would
    // outlive its connection. It is missing either way: when the close took it, the close closes
    // it; taken back here, it is closed here as the close would, leaving the spool to the Logoff.
    if (!stillListed(*lease.record)) {
        if (!removeRows(rowsHandle)) return missing();
        row->m_vellamarRows->AvoidFreeingSpool();
        return closeMissing();
    }
    return {};
}

}  // namespace

void createRows(uint64_t logLevel, uint64_t connHandle, const char* pcRequestText, uint64_t bindValuesByteCount,
                const void* pcBindValues, char** ppcError, uint64_t* puRowsHandle, bool littleEndian) noexcept {
    std::shared_ptr<BorrowedBuffer> borrowed;
    guarded(ppcError, [&] {
        const LogBits log{logLevel};
        // The host's text stays where it is while the call runs: it is read there.
        const std::string_view requestText = inText(pcRequestText);
        const auto host = hostBindValues(bindValuesByteCount, pcBindValues);
        if (!host) return setError(ppcError, host.error());
        auto trace = traceExport(logLevel, "createRows",
                                 log.trace() ? formatText("uConnHandle=%v sRequestText=%v", connHandle, requestText)
                                             : std::string(),
                                 log.trace() ? formatText("uConnHandle=%v", connHandle) : std::string());
        const BindValues bind(*host, littleEndian ? ByteOrder::LittleEndian : ByteOrder::BigEndian);
        bind.debugLines(log);

        auto lease = leaseConnection(connHandle);
        if (!lease) {
            if (log.debug()) logMsg("DEBUG", formatText("createRows %v is not a valid connection pool handle", connHandle));
            return setError(ppcError, unknownConnHandle(connHandle));
        }
        // The host passes its slot as NULL. One that already holds a text means the host is not
        // following the convention: nothing is run and nothing is written over its text.
        if (!host->empty() && (*host)[0] != 'Z' && ppcError && *ppcError) return;

        auto args = bind.arguments(log, connHandle, borrowed);
        if (!args) return setError(ppcError, args.error());
        const uint64_t rowsHandle = nextRowsHandle();
        setOut(puRowsHandle, rowsHandle);
        const TaggedText tagged(rowsHandle, requestText);
        if (log.debug())
            logMsg("DEBUG", formatText("createRows uRowsHandle=%v context=%v cancel=%v sRequestText=%v", rowsHandle,
                                     contextText(lease->contextNumber), cancelText(lease->contextNumber), tagged.text()));
        if (auto st = runAndFile(logLevel, connHandle, *lease, rowsHandle, tagged.text(), std::move(*args)); !st)
            return setError(ppcError, st.error());
        clearError(ppcError);
    });
    // The host's buffer is the host's again. The driver keeps nothing of a batch past the call;
    // whatever else still holds its rows (a caller that keeps a request's arguments) gets a copy.
    if (borrowed && borrowed.use_count() > 1) guarded(ppcError, [&] { borrowed->keepACopy(); });
}

}  // namespace vellamar::capi
