#include "driver/requests/procedure_chunks.hpp"

#include <cctype>
#include <optional>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/requests/request_channel.hpp"
#include "driver/requests/request_flavors.hpp"
#include "driver/requests/request_text.hpp"
#include "driver/requests/rows.hpp"
#include "driver/session/connection.hpp"
#include "driver/core/wire.hpp"

namespace vellamar::driver {

namespace {

constexpr uint16_t kFlavorMultiTSR = 128;
constexpr uint16_t kFlavorSPOptions = 129;

// A remainder shorter than this goes as the last piece; longer texts are cut at kPieceSize.
constexpr size_t kLastPieceLimit = 999501;
constexpr size_t kPieceSize = 999496;
// A UTF-8 character has at most three continuation bytes; more in a row is not text, and the cut
// stays near its place rather than wander through them.
constexpr size_t kMaxContinuationBytes = 3;
// A MultiTSR parcel takes the long header once the text itself needs one.
constexpr size_t kShortParcelLimit = 65535;

bool isSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; }

// The first two words of the text and whether a third part (possibly empty) follows them.
struct LeadingWords {
    std::string_view first;
    std::string_view second;
    bool more = false;
};

LeadingWords leadingWords(std::string_view s) {
    LeadingWords out;
    auto spaceFrom = [&](size_t at) {
        while (at < s.size() && !isSpace(s[at])) ++at;
        return at;
    };
    auto wordFrom = [&](size_t at) {
        while (at < s.size() && isSpace(s[at])) ++at;
        return at;
    };
    const size_t end1 = spaceFrom(0);
    if (end1 == s.size()) return out;
    out.first = s.substr(0, end1);
    const size_t begin2 = wordFrom(end1);
    if (begin2 == s.size()) return out;
    const size_t end2 = spaceFrom(begin2);
    if (end2 == s.size()) return out;
    out.second = s.substr(begin2, end2 - begin2);
    out.more = true;
    return out;
}

Bytes multiTSRParcel(uint16_t sequence, bool last, bool longHeader) {
    Bytes body;
    ByteWriter w(body);
    w.u16(sequence);
    w.u8(last ? 1 : 0);
    return makeParcelEx(longHeader, kFlavorMultiTSR, {std::span<const uint8_t>(body)});
}

Bytes composeTSRStartRequestMessage(VellamarRows& rows, std::string_view piece, uint16_t sequence, bool last,
                                    bool longHeader) {
    auto& c = rows.con();
    std::vector<Bytes> parcels;
    parcels.push_back(multiTSRParcel(sequence, last, longHeader));
    if (sequence == 1) {
        rows.m_byRPO = 'E';
        Bytes options = rows.composeOptionsParcel(c.m_config, rows.m_bProcessingBatchRequest, rows.m_bWantBigRows);
        parcels.push_back(makeParcelEx(false, rqflavor::PCLOPTIONS, {std::span<const uint8_t>(options)}));
    }
    parcels.push_back(makeParcelEx(false, rqflavor::PCLINDICREQ, {asBytes(piece)}));
    if (sequence == 1) {
        const uint8_t sp[2] = {'N', static_cast<uint8_t>(c.m_params.M_bSaveSPL ? 'Y' : 'N')};
        parcels.push_back(makeParcelEx(false, kFlavorSPOptions, {std::span<const uint8_t>(sp)}));
    }
    Bytes limit;
    ByteWriter(limit).u32(rows.m_uResponseLimit);
    parcels.push_back(makeParcelEx(false, rqflavor::PCLBIGRESP, {std::span<const uint8_t>(limit)}));
    return c.makeMessage(msgclass::Request, msgkind::Start, kNextRequestNumber, parcels);
}

Status processPieceResponse(VellamarRows& rows, const Context* ctx, const SharedBytes& response, bool last) {
    if (!response || response->size() < kMessageHeaderSize)
        return fail(makeDriverError(&rows.con(), std::nullopt,
                               formatText("The Vellamar Database sent a malformed response: response message of %v bytes is "
                                        "shorter than its header",
                                        response ? response->size() : 0)));
    ByteReader r(*response);
    r.skip(32);
    rows.m_uRequestNumber = *r.u32();
    auto parcels = getResponseParcels(std::span<const uint8_t>(*response).subspan(kMessageHeaderSize));
    if (!parcels) return fail(makeDriverError(&rows.con(), parcels.error(), "The Vellamar Database sent a malformed response message"));
    rows.holdMessage(response);
    rows.debugLogParcelHeaders("executeCreateProcedure", *parcels);
    // The file failure belongs to this piece alone: it becomes the cause of the piece's failure,
    // or goes when the server takes the piece.
    std::optional<Error> fileErr;
    if (!parcels->empty() && parcelCookedFlavor(parcels->front()) == rqflavor::PCLELICITFILE) {
        VellamarRows::ElicitOutcome out = rows.processElicitFileParcel(ctx, parcels->front());
        if (out.err) return fail(*out.err);
        *parcels = std::move(out.parcels);
        fileErr = std::move(out.fileErr);
    }
    if (last) {
        for (auto p : *parcels)
            if (parcelCookedFlavor(p) == rqflavor::PCLENDREQUEST) rows.noteSpoolFree();
    }
    if (auto st = rows.processResponseBundle(fileErr, *parcels); !st) return st;
    if (auto st = rows.fetchMessagesFromResultSet(); !st) return st;
    return rows.warningIsReallyError(rows.con());
}

}  // namespace

bool isCreateProcedure(const VellamarRows& rows) {
    bool result = false;
    auto leave = traceEnterLeave(rows.hasTrace(), "isCreateProcedure", [&rows] { return rows.String(); },
                                 [&rows, &result] { return formatText("bReturn=%v %v", result, rows.String()); });
    // Only a text that opens with the first letter of CREATE or REPLACE is split into words: the
    // letter is compared the way the words are.
    const std::string_view text = rows.m_sNativeSQL;
    if (text.empty()) return result;
    // An ASCII byte other than C or R in either case folds to neither in any locale: the locale is
    // asked only about the rest.
    const uint8_t first = uint8_t(text.front());
    if (first < 0x80 && (first | 0x20) != 'c' && (first | 0x20) != 'r') return result;
    const int head = std::tolower(first);
    if (head != std::tolower(uint8_t('C')) && head != std::tolower(uint8_t('R'))) return result;
    const LeadingWords words = leadingWords(text);
    result = words.more && (iequals(words.first, "CREATE") || iequals(words.first, "REPLACE")) &&
             iequals(words.second, "PROCEDURE");
    return result;
}

ProcedurePieceBounds procedurePieceAt(std::string_view text, size_t offset) {
    if (offset > text.size()) offset = text.size();
    if (text.size() - offset < kLastPieceLimit) return {text.size(), true};
    size_t end = offset + kPieceSize;
    for (size_t moved = 0; end < text.size() && moved < kMaxContinuationBytes &&
                           (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80;
         ++moved)
        ++end;
    return {end, end == text.size()};
}

Status executeCreateProcedure(VellamarRows& rows, const Context* ctx) {
    const std::string& text = rows.m_sNativeSQL;
    const bool longHeader = text.size() + 4 > kShortParcelLimit;
    auto& c = rows.con();
    size_t offset = 0;
    for (uint32_t n = 1;; ++n) {
        const ProcedurePieceBounds piece = procedurePieceAt(text, offset);
        if (ctx && ctx->done()) {
            std::optional<Error> err = makeInterruptError(&c, ctx->err(), false);
            if (n >= 2) {
                // The server holds the pieces sent so far until it sees a last one.
                Bytes closing = composeTSRStartRequestMessage(rows, {}, static_cast<uint16_t>(n), true, longHeader);
                auto sent = rows.channel().sendAndReceiveOwed(closing);
                if (!sent) err = concatErrors(err, "Followed by ", sent.error());
            }
            return statusOf(err);
        }
        Bytes message = composeTSRStartRequestMessage(rows, std::string_view(text).substr(offset, piece.end - offset),
                                                      static_cast<uint16_t>(n), piece.last, longHeader);
        // A piece once sent is never interrupted: the server would be left with half a text. Its
        // reply is still bounded, so a silent server cannot hold the request for ever.
        auto reply = rows.channel().sendAndReceiveOwed(message);
        if (!reply) return fail(reply.error());
        if (auto st = processPieceResponse(rows, ctx, *reply, piece.last); !st) return st;
        if (piece.last) return {};
        offset = piece.end;
    }
}

}  // namespace vellamar::driver
