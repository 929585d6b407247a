// The header reader and status-line parser shared by the HTTP client, the proxy CONNECT exchange
// and the WebSocket upgrade.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "driver/transport/socket.hpp"

namespace vellamar::driver {

struct HttpHeaderBlock {
    Bytes raw;                       // every byte of the block, the closing empty line included
    std::vector<std::string> lines;  // without their line ends; the closing empty line not included
    std::optional<IoError> error;    // a read failure (end of stream included) before the empty line
};

// Reads lines up to the line that is exactly "\r\n". Bytes read past the block are handed back
// to the socket, so whatever follows (a tunnelled TLS stream, a first frame) stays intact.
HttpHeaderBlock readHttpHeaders(Socket& socket);

struct HttpStatusLine {
    int code = 0;
    std::string reason;
    bool matched = false;
};

// "HTTP/<digits and dots> <code> <reason>".
HttpStatusLine parseHttpHeader(std::string_view line);

// Fills the buffer; on a failed read, the bytes that arrived before it and that read's error.
struct SocketReadResult {
    size_t count = 0;
    std::optional<IoError> error;
};
SocketReadResult socketRead(Socket& socket, std::span<uint8_t> buffer);

}  // namespace vellamar::driver
