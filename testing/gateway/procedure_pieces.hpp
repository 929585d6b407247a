// Stored-procedure text that arrives in pieces: each piece is a Start message with a MultiTSR
// parcel (sequence number, last flag) and the piece's text; the first also carries the Options
// and SPOptions parcels. The engine joins the pieces of a connection into one text and records
// how they came.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.hpp"

namespace vellamar::gateway {

struct ProcedurePiece {
    uint16_t sequence = 0;
    bool last = false;
    bool longHeader = false;   // the MultiTSR parcel came with the 8-byte header
    bool options = false;      // an Options parcel came with it
    std::string spOptions;     // body of the SPOptions parcel, empty when none came
    size_t textBytes = 0;
    std::vector<uint16_t> flavors;  // the message's parcels in order
};

// One joined text: its pieces, whether it ended with an empty last piece (a client that gave up
// after sending some) instead of a whole text, and the client files its pieces asked for, as
// they arrived (empty when the client had none to send).
struct ProcedureReceived {
    std::string text;
    std::vector<ProcedurePiece> pieces;
    bool closedEmpty = false;
    std::vector<Bytes> files;
};

// The pieces of one connection so far.
struct ProcedureAssembly {
    std::string text;
    std::vector<ProcedurePiece> pieces;
    std::vector<Bytes> files;
};

// The piece in a Start message, nullopt when it carries no MultiTSR parcel.
std::optional<ProcedurePiece> readProcedurePiece(std::span<const uint8_t> message, std::string& pieceText);

// One line describing a joined text for the program's "procedures" command: its length, its
// SHA-256 in hex, per piece sequence, last flag, header form, options and size, and the bytes of
// each file its pieces asked for in hex ("-" for a file that arrived empty; the field is empty
// when no piece asked for one).
std::string describeProcedure(const ProcedureReceived& p);

// How the listings name a text or file that arrived without printing it: the SHA-256 of its
// bytes in hex.
std::string sha256Hex(std::span<const uint8_t> bytes);

}  // namespace vellamar::gateway
