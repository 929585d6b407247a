// Fixtures of the session tests: a security double that protects reversibly, a connection bound
// to an emulator socket, and message builders.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "driver/session/connection.hpp"
#include "driver/core/wire.hpp"
#include "driver/transport/connect_socket.hpp"
#include "driver/transport/socket.hpp"
#include "driver/transport/websocket.hpp"
#include "security/core/vellsso.hpp"
#include "testing/gateway/gateway.hpp"
#include "testing/gateway/messages.hpp"

namespace vellamar::driver::testing {

// Protects by prefixing `extra` bytes of 0xEE and flipping every byte; unprotects the reverse.
class WrapDouble : public security::Vellsso {
public:
    struct Wrap {
        int conf;
        uint32_t qop;
        size_t length;
    };
    std::vector<Wrap> wraps;
    int unwraps = 0;
    int terms = 0;
    size_t extra = 22;
    bool failWrap = false;

    static Bytes protect(std::span<const uint8_t> in, size_t extra) {
        Bytes out(extra, 0xEE);
        for (uint8_t b : in) out.push_back(static_cast<uint8_t>(b ^ 0x5A));
        return out;
    }

    std::string FormatAvailableMechs() const override { return "default= mechs=[]"; }
    security::VxgssStatus GssAppendCommonMechsList(std::span<const uint8_t>) override { return {}; }
    security::GssCallResult GssCall(std::span<const uint8_t>) override { return {}; }
    bool GssGenCredFromLogon() const override { return false; }
    security::GssMechNameResult GssGetActualMechName() const override { return {}; }
    security::GssInitResult GssInit(std::string_view, std::string_view, std::string_view) override { return {}; }
    security::VxgssStatus GssSetGtwNegomechLevel(uint32_t) override { return {}; }
    security::VxgssStatus GssSetMechCharSet(uint8_t) override { return {}; }
    security::VxgssStatus GssSetUserMechInfo(std::string_view, std::string_view) override { return {}; }
    security::VxgssStatus GssTerm() override {
        ++terms;
        return {};
    }
    security::GssUnwrapResult GssUnwrap(std::span<const uint8_t> in) override {
        ++unwraps;
        if (in.size() < extra || (extra > 0 && in[0] != 0xEE)) return {{0xD0000, 0, Error::fromText("not a token of the double")}, 0, 0, {}};
        Bytes out;
        for (uint8_t b : in.subspan(extra)) out.push_back(static_cast<uint8_t>(b ^ 0x5A));
        return {{}, 1, 0, out};
    }
    security::GssWrapResult GssWrap(int conf, uint32_t qop, std::span<const uint8_t> in) override {
        wraps.push_back({conf, qop, in.size()});
        if (failWrap) return {{0xD0000, 0xE100010B, Error::fromText("Invalid or null security context.")}, 0, {}};
        return {{}, conf, protect(in, extra)};
    }
    std::string String() const override { return "vellssoSecurity:double"; }
};

inline gateway::FaultScript faultOf(gateway::Fault f, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    gateway::FaultScript s;
    s.fault = f;
    s.delay = delay;
    return s;
}

inline std::unique_ptr<gateway::Gateway> startGateway(bool tls, gateway::GatewayOptions o = {}) {
    o.tls = tls;
    std::string error;
    auto g = gateway::Gateway::start(o, error);
    EXPECT_TRUE(g) << error;
    return g;
}

// A socket to the gateway as the connection attempts leave it (TLS upgraded to WebSocket).
inline std::shared_ptr<Socket> dialGateway(const gateway::Gateway& g, bool tls) {
    nameAddress na{g.address(), g.address()};
    socketAddress dest = makeDatabaseSocketAddress(na, g.port(), "sales.corp", tls ? g.port() : 0);
    TransportParams p;
    p.M_sHostName = "sales.corp";
    auto s = connectSocket(p, 2000, Context::background(), dest);
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    if (!s) return nullptr;
    if (tls) {
        Status st = webSocketUpgrade(nullptr, {}, **s, dest, Context::background(), 2000);
        EXPECT_TRUE(st) << st.error().text();
    }
    return std::shared_ptr<Socket>(std::move(*s));
}

struct Bound {
    std::unique_ptr<gateway::Gateway> gw;
    std::unique_ptr<vellamarConnection> con;
    std::shared_ptr<WrapDouble> security;
};

inline Bound bind(bool tls, ConParams params = {}) {
    Bound b;
    b.gw = startGateway(tls);
    params.M_sHostName = "sales.corp";
    b.con = std::make_unique<vellamarConnection>(std::move(params));
    b.security = std::make_shared<WrapDouble>();
    b.con->m_pSecurity = b.security;
    b.con->channel().setSocket(dialGateway(*b.gw, tls));
    return b;
}

// A request of `total` bytes (>= 56) with one parcel of flavor 1 that fills it.
inline Bytes requestOf(vellamarConnection& con, uint8_t kind, size_t total) {
    const size_t header = total - kMessageHeaderSize > 0xFFFF ? 8 : 4;
    std::vector<uint8_t> body(total - kMessageHeaderSize - header, 0);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 13);
    std::vector<std::vector<uint8_t>> parcels{makeParcelEx(false, 1, {body})};
    return con.makeMessage(msgclass::Request, kind, kNextRequestNumber, parcels);
}

inline bool contains(const ErrorCause& e, std::string_view text) { return e && e->text().find(text) != std::string::npos; }

}  // namespace vellamar::driver::testing
