#include "driver/transport/http_headers.hpp"

#include <re2/re2.h>

namespace vellamar::driver {

namespace {
// A peer that sends header lines without end must not make us buffer without end.
constexpr size_t kMaxHeaderBlock = 1 << 20;
}  // namespace

HttpHeaderBlock readHttpHeaders(Socket& socket) {
    HttpHeaderBlock out;
    Bytes buf(4096);
    Bytes line;
    for (;;) {
        auto n = socket.readSome(buf);
        if (!n) {
            out.error = n.error();
            return out;
        }
        for (size_t i = 0; i < *n; ++i) {
            line.push_back(buf[i]);
            if (buf[i] != '\n') continue;
            out.raw.insert(out.raw.end(), line.begin(), line.end());
            if (line.size() == 2 && line[0] == '\r') {
                socket.unread(std::span<const uint8_t>(buf).subspan(i + 1, *n - i - 1));
                return out;
            }
            std::string text(line.begin(), line.end());
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            out.lines.push_back(std::move(text));
            line.clear();
        }
        if (out.raw.size() + line.size() > kMaxHeaderBlock) {
            out.error = IoError{IoErrc::Other, Error::fromText("HTTP header block longer than " + std::to_string(kMaxHeaderBlock) + " bytes")};
            return out;
        }
    }
}

HttpStatusLine parseHttpHeader(std::string_view line) {
    // Latin-1, so that a reason text that is not UTF-8 still matches.
    static const RE2 regexHttpHeader("^HTTP/[0-9.]+ ([0-9]+) (.*)$", RE2::Latin1);
    HttpStatusLine out;
    std::string code;
    std::string reason;
    if (!RE2::FullMatch(line, regexHttpHeader, &code, &reason)) return out;
    // A code too long for an int cannot be a status the caller accepts.
    if (code.size() > 9) return out;
    out.code = std::stoi(code);
    out.reason = std::move(reason);
    out.matched = true;
    return out;
}

SocketReadResult socketRead(Socket& socket, std::span<uint8_t> buffer) {
    SocketReadResult out;
    auto done = socket.readFull(buffer, out.count);
    if (!done) out.error = done.error();
    return out;
}

}  // namespace vellamar::driver
