// Opening one connection: direct or through an HTTP CONNECT proxy, plain or TLS.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "driver/transport/proxy_bypass.hpp"
#include "driver/transport/socket.hpp"
#include "driver/transport/socket_address.hpp"
#include "driver/transport/transport_params.hpp"

namespace vellamar::driver {

// Opens a TCP connection to `dest` (through the proxy of its scheme unless bypassed; a database
// socket, scheme "socket", is never proxied) and wraps it in TLS for "https". timeoutMs (0 = no
// limit of ours) bounds the TCP connect, and separately the proxy reply and the TLS handshake;
// cancelling ctx ends any of them. No certificate check happens here. On failure nothing stays
// open.
Result<std::unique_ptr<Socket>> connectSocket(const TransportParams& params, uint32_t timeoutMs, const Context& ctx,
                                              const socketAddress& dest);

}  // namespace vellamar::driver
