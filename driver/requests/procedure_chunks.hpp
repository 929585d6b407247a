// Stored-procedure text larger than one request message: sent as numbered pieces, each a Start
// message of its own that the server answers.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"

namespace vellamar::driver {

class VellamarRows;

// Whether the request's native text is a CREATE or REPLACE PROCEDURE.
bool isCreateProcedure(const VellamarRows& rows);

// Where the piece that starts at `offset` ends: the rest of the text when it is short enough,
// else a fixed size moved forward past UTF-8 continuation bytes, so that no character is split.
struct ProcedurePieceBounds {
    size_t end = 0;
    bool last = false;
};
ProcedurePieceBounds procedurePieceAt(std::string_view text, size_t offset);

// Sends the pieces; a cancel or time-out between pieces ends the request (after a closing empty
// last piece when the server has pieces already).
Status executeCreateProcedure(VellamarRows& rows, const Context* ctx);

}  // namespace vellamar::driver
