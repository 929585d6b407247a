/*
 * Collects a procedure's source text that arrives in numbered pieces, one message each, and
 * answers every piece. readProcedurePiece takes a message apart, procedurePiece adds the result to
 * the connection's assembly, and answerPiece replies and, on the last piece, moves the assembly
 * into the engine's list of received procedures. A piece that names client files is answered only
 * after the file exchange. describeProcedure renders a finished entry as one line of text.
 */
#include "testing/gateway/procedure_pieces.hpp"

#include <openssl/evp.h>

#include <span>

#include "common/hex_text.hpp"
#include "testing/gateway/messages.hpp"
#include "testing/gateway/request_engine.hpp"

namespace vellamar::gateway {

namespace {

// Parcel flavors, compared after the long-form bit has been cleared.
constexpr uint16_t kMultiTSR = 128, kSPOptions = 129, kOptions = 85, kIndicReq = 69;
constexpr uint16_t kCreateProcedureActivity = 104;

}  // namespace

// Walks the parcels itself instead of using parcelsOf, because it must record whether the
// numbering parcel had the 8-byte header. Flavors are listed in order of arrival, unknown ones
// included. The result is empty when a parcel is malformed or no kMultiTSR parcel is present;
// pieceText may already have been overwritten by then.
std::optional<ProcedurePiece> readProcedurePiece(std::span<const uint8_t> message, std::string& pieceText) {
    if (message.size() < kMessageHeader) return std::nullopt;
    ProcedurePiece piece;
    bool found = false;
    ByteReader r(message.subspan(kMessageHeader));
    while (!r.atEnd()) {
        auto f = r.u16();
        auto n16 = r.u16();
        if (!f || !n16) return std::nullopt;
        size_t header = 4, total = *n16;
        const bool longForm = (*f & 0x8000) != 0;
        if (longForm) {
            auto n32 = r.u32();
            if (!n32) return std::nullopt;
            header = 8;
            total = *n32;
        }
        // Guards the unsigned subtraction below, which would wrap for a total smaller than its own
        // header.
        if (total < header) return std::nullopt;
        auto body = r.bytes(total - header);
        if (!body) return std::nullopt;
        const uint16_t flavor = *f & 0x7FFF;
        piece.flavors.push_back(flavor);
        if (flavor == kMultiTSR) {
            ByteReader b(*body);
            auto seq = b.u16();
            auto last = b.u8();
            if (!seq || !last) return std::nullopt;
            piece.sequence = *seq;
            // Only the value 1 marks the last piece; any other counts as more to come.
            piece.last = *last == 1;
            piece.longHeader = longForm;
            found = true;
        } else if (flavor == kOptions) {
            piece.options = true;
        } else if (flavor == kSPOptions) {
            piece.spOptions.assign(body->begin(), body->end());
        } else if (flavor == kIndicReq) {
            pieceText.assign(body->begin(), body->end());
            piece.textBytes = body->size();
        }
    }
    if (!found) return std::nullopt;
    return piece;
}

std::string sha256Hex(std::span<const uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
    return hexText({digest, n});
}

// Pieces print as sequence, flags and header size, options, text bytes. Piece 1 with a short
// header, a kOptions parcel, no spOptions and 300 bytes gives "1:-4O:--:300"; a closing piece 2
// with a long header and no text gives "2:L8-:--:0".
std::string describeProcedure(const ProcedureReceived& p) {
    std::string line = "procedure bytes=" + std::to_string(p.text.size()) + " sha256=" + sha256Hex(asBytes(p.text)) +
                       " closed=" + (p.closedEmpty ? "1" : "0") + " pieces=";
    for (size_t i = 0; i < p.pieces.size(); ++i) {
        const ProcedurePiece& x = p.pieces[i];
        if (i) line += ",";
        line += std::to_string(x.sequence) + ":" + (x.last ? "L" : "-") + (x.longHeader ? "8" : "4") +
                (x.options ? "O" : "-") + ":" + (x.spOptions.empty() ? "--" : x.spOptions) + ":" + std::to_string(x.textBytes);
    }
    line += " files=";
    for (size_t i = 0; i < p.files.size(); ++i) {
        if (i) line += ",";
        // An empty entry still prints a dash, so the position of each file stays readable.
        line += p.files[i].empty() ? "-" : hexText(p.files[i]);
    }
    return line;
}

std::optional<Reply> RequestEngine::procedurePiece(Conn& c, const Bytes& msg) {
    std::string pieceText;
    auto piece = readProcedurePiece(msg, pieceText);
    // Nothing on the connection has been touched yet, so an unreadable piece leaves the assembly
    // as it was.
    if (!piece) return std::nullopt;
    // A piece numbered 1 begins a new text, whatever an earlier one left behind.
    if (piece->sequence == 1) c.procedure = ProcedureAssembly{};
    c.procedure.text += pieceText;
    c.procedure.pieces.push_back(*piece);
    // Pending results and an unfinished file exchange from earlier are dropped before this piece
    // is answered.
    c.pending.clear();
    c.elicitation.reset();
    // A piece that names a client file asks for it before it is answered.
    Conn::Elicitation e;
    // Only this piece's own text is searched, not the text assembled so far.
    e.files = filesToElicit(pieceText);
    if (!e.files.empty()) {
        e.procedurePiece = true;
        // Kept because the answer is given later, when the piece itself is no longer at hand, and
        // answerPiece must know whether to finish.
        e.lastPiece = piece->last;
        c.elicitation = std::move(e);
        return elicitNext(c, kind::Start);
    }
    return answerPiece(c, kind::Start, piece->last, "");
}

// An empty missingFile means success; otherwise the reply carries failure 3580. Either way a last
// piece completes the assembly.
Reply RequestEngine::answerPiece(Conn& c, uint8_t kind, bool last, const std::string& missingFile) {
    // Every piece is answered like a statement without rows; the last one completes the request.
    EngineStatement s;
    s.activityType = kCreateProcedureActivity;
    if (!missingFile.empty()) {
        s.failureCode = 3580;
        s.failureText = "The file " + missingFile + " requested from the client did not arrive.";
    }
    if (last) {
        // The text is kept as it arrived, also when a file it asked for did not.
        ProcedureReceived done;
        done.text = std::move(c.procedure.text);
        done.pieces = std::move(c.procedure.pieces);
        done.files = std::move(c.procedure.files);
        // True when a text of several pieces ends with one that has no text: sizes 30000, 12000, 0
        // qualify, a single empty piece does not. It reads done.pieces because c.procedure.pieces
        // has been moved from.
        done.closedEmpty = done.pieces.size() > 1 && done.pieces.back().textBytes == 0;
        // The text is copied here before done is moved away on the next line.
        m_requests.push_back(done.closedEmpty ? "<procedure closed>" : done.text);
        m_procedures.push_back(std::move(done));
        // Leaves an empty assembly, so the next procedure on this connection starts clean.
        c.procedure = ProcedureAssembly{};
    }
    return respondWith(c, kind, {std::move(s)});
}

// Returns a copy made under the lock, which the caller can read without holding m_mu.
std::vector<ProcedureReceived> RequestEngine::procedures() const {
    std::lock_guard lock(m_mu);
    return m_procedures;
}

}  // namespace vellamar::gateway
