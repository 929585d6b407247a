// Answers to the database's requests for data before it answers a request: the bytes of a
// deferred LOB, or of a client file that the database names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/requests/request_channel.hpp"
#include "driver/requests/request_flavors.hpp"
#include "driver/requests/rows.hpp"
#include "driver/session/connection.hpp"
#include "driver/core/wire.hpp"

namespace vellamar::driver {

namespace {

// Answers the database's requests for data by cutting a registered LOB or a client file into
// chunks and sending each in a message of its own, with a reply awaited before the next. The
// parcels of the last reply go back to the caller. A malformed request, an unknown token, a limit
// too small for data or a cancelled context aborts the request and sets m_bAbortSent. A file that
// cannot be opened or read does not: the upload is ended with an empty last chunk, and the file's
// error travels beside the reply in fileErr.
constexpr uint16_t PCLMULTIPARTDATA = 140;
constexpr uint16_t PCLENDMULTIPARTDATA = 141;
// Only looked for, never sent: it must lead the reply to each LOB chunk but the last.
constexpr uint16_t PCLELICITDATARECEIVED = 152;
// What the server's message limits keep back for headers; a limit at or below it leaves no room.
constexpr uint32_t kElicitReserve = 100;

Error systemError(int code) { return Error::fromText(std::strerror(code)); }

// Closes the descriptor on every way out of the scope that holds it. It must not be copied, or the
// same descriptor would be closed twice.
class FileDescriptor {
public:
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
    // Negative means nothing to close, which is also what a failed open leaves here.
    int fd = -1;
};

// The chunk size under a server's message limit, or 0 and `err` when the limit leaves no room.
uint32_t elicitChunkSize(const ErrorOrigin* origin, uint32_t serverLimit, std::string_view limitName,
                         std::optional<Error>& err) {
    // Equality is refused too, as it would give chunks of 0 bytes and a loop that never advances;
    // below it the unsigned subtraction would wrap. A limit of 100 is an error, 101 gives chunks
    // of 1 byte.
    if (serverLimit <= kElicitReserve) {
        err = makeDriverError(origin, std::nullopt,
                              formatText("The Vellamar Database reported %v of %v bytes, too small to carry elicited data",
                                       limitName, serverLimit));
        return 0;
    }
    return serverLimit - kElicitReserve;
}

}  // namespace

// Splits a reply into parcels. These are spans that own no bytes, so the message they were cut
// from goes to holdMessage before they are returned; a message that does not split is not held.
Result<std::vector<std::span<const uint8_t>>> VellamarRows::adoptResponse(const SharedBytes& response, std::string_view title,
                                                                         std::vector<std::span<const uint8_t>> room) {
    // Must come before the subspan below, which needs at least a whole header. A null response is
    // reported as 0 bytes.
    if (!response || response->size() < kMessageHeaderSize)
        return fail(malformed(
            formatText("response message of %v bytes is shorter than its header", response ? response->size() : 0)));
    auto parcels = getResponseParcels(std::span<const uint8_t>(*response).subspan(kMessageHeaderSize), std::move(room));
    if (!parcels) return fail(makeDriverError(&con(), parcels.error(), "The Vellamar Database sent a malformed response message"));
    holdMessage(response);
    debugLogParcelHeaders(title, *parcels);
    return parcels;
}

// Aborts the request and returns the error to report: the given one leads, and a failure of the
// abort itself is appended. The mark is set even when the abort fails; executeCSVImport reads it
// and sends no further segment.
Error VellamarRows::abortElicitation(Error err) {
    auto reply = channel().abort(true);
    m_bAbortSent = true;
    if (!reply) return *concatErrors(err, "Followed by ", reply.error());
    return err;
}

// The counterpart for a cancelled context. Here a failed abort leads and the interrupt follows as
// its cause, the reverse of abortElicitation.
Error VellamarRows::abortInterrupted(const Context& ctx) {
    Error interrupt = makeInterruptError(&con(), ctx.err(), true).value_or(Error::fromText("context done"));
    auto reply = channel().abort(true);
    m_bAbortSent = true;
    return reply ? interrupt : *concatErrors(reply.error(), "Caused by ", interrupt);
}

// Sends one chunk and waits for its reply. Failures come back in err without an abort, so the
// callers pass them on as they are.
VellamarRows::ElicitOutcome VellamarRows::sendElicitedChunk(std::span<const uint8_t> chunk, std::span<const uint8_t> prefix,
                                                            bool last) {
    auto leave = traceEnterLeave(hasTrace(), "sendElicitedChunk", [this, n = prefix.size() + chunk.size(), last] {
        return formatText("%v len=%v eof=%v", String(), n, last);
    });
    ElicitOutcome out;
    std::vector<Bytes> parcels;
    // Prefix and chunk share one parcel, so the receiver sees them as one run of bytes.
    parcels.push_back(makeParcelEx(false, PCLMULTIPARTDATA, {prefix, chunk}));
    // The end mark travels in the same message as the last data, so no extra round trip is needed.
    if (last) parcels.push_back(makeParcelEx(false, PCLENDMULTIPARTDATA, {}));
    Bytes message = con().makeMessage(msgclass::Response, msgkind::Elicit, m_uRequestNumber, parcels);
    // The chunk itself is never interrupted; cancellation is looked at between chunks. Its reply
    // is still bounded, so a silent server cannot hold the request for ever.
    auto reply = channel().sendAndReceiveOwed(message);
    if (!reply) {
        out.err = reply.error();
        return out;
    }
    auto split = adoptResponse(*reply, "sendElicitedChunk");
    if (!split) {
        out.err = split.error();
        return out;
    }
    out.parcels = std::move(*split);
    return out;
}

// File bytes go without the prefix that LOB data carries.
VellamarRows::ElicitOutcome VellamarRows::sendElicitedFileChunk(std::span<const uint8_t> chunk, bool last) {
    auto leave = traceEnterLeave(hasTrace(), "sendElicitedFileChunk", [this, n = chunk.size(), last] {
        return formatText("%v len=%v eof=%v", String(), n, last);
    });
    return sendElicitedChunk(chunk, {}, last);
}

// Sends a deferred LOB. The checks run in a fixed order: parcel length, token, then size limit, so
// an unknown token is reported even when the limit is too small as well.
VellamarRows::ElicitOutcome VellamarRows::processElicitDataParcel(const Context* ctx, std::span<const uint8_t> parcel) {
    auto leave = traceEnterLeave(hasTrace(), "processElicitDataParcel", [this] { return String(); });
    ElicitOutcome out;
    auto body = parcelBody(parcel);
    // Four bytes are what the token takes; with fewer, the unchecked read below would have no
    // value to take.
    if (!body || body->size() < 4) {
        out.err = abortElicitation(malformed("the ElicitData parcel is too short for its token"));
        return out;
    }
    ByteReader r(*body);
    const auto token = static_cast<int32_t>(*r.u32());
    // Kept in a local for the whole send, because the chunks are spans into these bytes.
    SharedBytes lob = con().unRegisterDeferredLob(token);
    std::optional<Error> limitErr;
    const uint32_t chunkSize = elicitChunkSize(&con(), con().m_config.M_uMaxUsingDataSizeInBytes, "MaxUsingDataSizeInBytes", limitErr);
    const size_t length = lob ? lob->size() : 0;
    if (hasDebug())
        debugLog(formatText("processElicitFileData: %v %v uStatementNumber=%v nDeferredLobToken=%v uDeferredLobLen=%v, uBufferLen=%v",
                          con().String(), flavorName(parcelCookedFlavor(parcel)), m_uStatementNumber, token, length, chunkSize));
    // Sending nothing in place of an unknown token would store an empty value as if it were the data.
    if (!lob) {
        out.err = abortElicitation(makeDriverError(
            &con(), std::nullopt,
            formatText("The Vellamar Database asked for deferred LOB token %v, which this request did not register", token)));
        return out;
    }
    if (limitErr) {
        out.err = abortElicitation(*limitErr);
        return out;
    }
    // Sent ahead of the first chunk and not counted in chunkSize, so it uses part of
    // kElicitReserve: under a limit of 1000 a full first chunk is 900 bytes and its parcel carries
    // 908.
    static constexpr uint8_t kLobLengthPrefix[8] = {};
    size_t offset = 0;
    for (;;) {
        if (ctx && ctx->done()) {
            out.err = abortInterrupted(*ctx);
            return out;
        }
        // With 2000 bytes and chunks of 900 the ends are 900, 1800 and 2000, the last one closing
        // the upload. An empty LOB is last at once and sends just the prefix and the end mark.
        const size_t end = std::min<size_t>(offset + chunkSize, length);
        const bool last = end == length;
        std::span<const uint8_t> prefix = offset == 0 ? std::span<const uint8_t>(kLobLengthPrefix) : std::span<const uint8_t>();
        out = sendElicitedChunk(std::span<const uint8_t>(*lob).subspan(offset, end - offset), prefix, last);
        if (out.err || last) return out;
        // Tested after the return for the last chunk, whose reply is the caller's to interpret and
        // need not be an acknowledgement.
        if (out.parcels.empty() || parcelCookedFlavor(out.parcels.front()) != PCLELICITDATARECEIVED) {
            out.err = makeDriverError(&con(), std::nullopt,
                                      "The Vellamar Database did not provide expected Received Elicit Data parcel");
            return out;
        }
        offset = end;
    }
}

// Sends a client file. The body holds language, file type and supplied flag in bytes 0 to 2, the
// name's length in bytes 4 and 5, high byte first, and the name from byte 6. Length bytes 1 and 44
// mean a name of 300 bytes.
VellamarRows::ElicitOutcome VellamarRows::processElicitFileParcel(const Context* ctx, std::span<const uint8_t> parcel) {
    auto leave = traceEnterLeave(hasTrace(), "processElicitFileParcel", [this] { return String(); });
    ElicitOutcome out;
    auto body = parcelBody(parcel);
    // The test for 6 bytes comes first, so that the length bytes exist and the subtraction cannot
    // wrap.
    if (!body || body->size() < 6 || body->size() - 6 < (size_t{(*body)[4]} << 8 | (*body)[5])) {
        out.err = abortElicitation(malformed("the ElicitFile parcel is too short for its file name"));
        return out;
    }
    const uint8_t language = (*body)[0];
    const uint8_t fileType = (*body)[1];
    const uint8_t fileSupplied = (*body)[2];
    const size_t nameLength = size_t{(*body)[4]} << 8 | (*body)[5];
    const std::string name(reinterpret_cast<const char*>(body->data()) + 6, nameLength);
    if (hasDebug())
        debugLog(formatText("processElicitFileParcel: %v %v uStatementNumber=%v uLanguage=%v uFileType=%v uFileSupplied=%v "
                          "sFileName=%v",
                          con().String(), flavorName(parcelCookedFlavor(parcel)), m_uStatementNumber, language, fileType,
                          fileSupplied, name));
    std::optional<Error> limitErr;
    // Files are held to the request size limit, LOBs to the using-data limit.
    const uint32_t chunkSize = elicitChunkSize(&con(), con().m_config.M_uMaxRequestSizeInBytes, "MaxRequestSizeInBytes", limitErr);
    if (limitErr) {
        out.err = abortElicitation(*limitErr);
        return out;
    }

    // From here on a failure concerns the file alone, so the upload is ended instead of the
    // request being aborted.
    auto giveUp = [this](Error fileErr) { return refuseElicitedFile(std::move(fileErr)); };
    auto notOpened = [&](Error cause) {
        return makeDriverError(&con(), cause,
                               formatText("File %v was requested by the Vellamar Database and could not be opened", name));
    };

    // Only a file that the request itself names is sent: a server must not be able to read any
    // file of the client it likes.
    if (name.empty() || name.find('\0') != std::string::npos || m_sNativeSQL.find(name) == std::string::npos)
        return giveUp(notOpened(Error::fromText("The file name does not appear in the text of the request")));
    FileDescriptor file;
    // Non-blocking, so that opening a FIFO does not wait for a writer; it is refused below.
    file.fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (file.fd < 0) return giveUp(notOpened(systemError(errno)));
    struct stat st {};
    // Asks about the open descriptor, not the name, so type and size belong to the very file that
    // is read even if the name now leads elsewhere.
    if (::fstat(file.fd, &st) != 0)
        return giveUp(makeDriverError(&con(), systemError(errno), formatText("Could not obtain information for file %v", name)));
    if (!S_ISREG(st.st_mode)) return giveUp(notOpened(Error::fromText("The file is not a regular file")));

    return sendElicitedFile(ctx, file.fd, static_cast<uint64_t>(st.st_size), chunkSize, name);
}

// Ends the upload with no further data. The outcome can hold both a send error in err and the
// file's error in fileErr.
VellamarRows::ElicitOutcome VellamarRows::refuseElicitedFile(Error fileErr) {
    ElicitOutcome out = sendElicitedFileChunk({}, true);
    out.fileErr = std::move(fileErr);
    return out;
}

// Sends exactly the size taken at opening: bytes appended to the file meanwhile are not read. The
// caller keeps ownership of the descriptor.
VellamarRows::ElicitOutcome VellamarRows::sendElicitedFile(const Context* ctx, int fd, uint64_t size, uint32_t chunkSize,
                                                           const std::string& name) {
    ElicitOutcome out;
    uint64_t remaining = size;
    if (remaining == 0) return sendElicitedFileChunk({}, true);
    // No larger than the file: 300 bytes under a chunk size of 900 need a buffer of 300. The
    // minimum is taken in 64 bits, before the cast.
    Bytes buffer(static_cast<size_t>(std::min<uint64_t>(chunkSize, remaining)));
    uint64_t sent = 0;
    for (;;) {
        if (ctx && ctx->done()) {
            out.err = abortInterrupted(*ctx);
            return out;
        }
        const size_t want = static_cast<size_t>(std::min<uint64_t>(chunkSize, remaining));
        size_t got = 0;
        // A read may return less than asked, so this repeats until the chunk is full. A short
        // chunk is therefore never sent by chance.
        while (got < want) {
            ssize_t n = ::read(fd, buffer.data() + got, want - got);
            if (n < 0 && errno == EINTR) continue;
            // Earlier chunks may already have gone out; the refusal closes that upload with an
            // empty last chunk.
            if (n < 0)
                return refuseElicitedFile(makeDriverError(&con(), systemError(errno), formatText("Failure reading from resource %v", name)));
            // A file that shrank after its size was taken would otherwise be read forever.
            if (n == 0)
                return refuseElicitedFile(makeDriverError(
                    &con(), formatError(std::nullopt, "The file ended after %v of its %v bytes", sent + got, size),
                    formatText("Failure reading from resource %v", name)));
            got += static_cast<size_t>(n);
        }
        // True only when the chunk covers all that is left. A file of 1800 bytes with chunks of
        // 900 ends with its second chunk, and no empty one follows.
        const bool last = got == remaining;
        // Each turn replaces the outcome, so only the final reply's parcels reach the caller.
        out = sendElicitedFileChunk(std::span<const uint8_t>(buffer.data(), got), last);
        if (out.err || last) return out;
        remaining -= got;
        sent += got;
    }
}

}  // namespace vellamar::driver
