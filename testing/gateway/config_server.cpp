#include "testing/gateway/config_server.hpp"

#include <cstring>

namespace vellamar::gateway {

namespace {

// A gateway configuration item: its length counts its own 4-byte header.
void gtwItem(ByteWriter& w, uint16_t id, std::span<const uint8_t> data) {
    w.u16(id);
    w.u16(static_cast<uint16_t>(data.size() + 4));
    w.bytes(data);
}

// A config response extension area: its length counts the data alone.
void area(ByteWriter& w, uint16_t id, std::span<const uint8_t> data) {
    w.u16(id);
    w.u16(static_cast<uint16_t>(data.size()));
    w.bytes(data);
}

Bytes textItem(std::initializer_list<std::string_view> texts) {
    Bytes b;
    ByteWriter w(b);
    for (auto t : texts) {
        w.u16(static_cast<uint16_t>(t.size()));
        w.text(t);
    }
    return b;
}

Bytes configResponseBody(const ConfigScript& s) {
    Bytes b;
    ByteWriter w(b);
    w.u32(s.firstSessionNumber);
    w.u32(s.firstRequestNumber);
    w.u16(s.maxSessionCount);
    w.u16(0);  // no vprocs
    w.u16(s.ampCount);
    for (uint16_t i = 0; i < s.ampCount; ++i) w.u16(i);
    w.u8(191);  // default character set
    w.u8(0);
    w.u16(1);  // one character set
    w.u8(191);
    w.u8(0);
    std::string name = "UTF8";
    name.resize(30, ' ');
    w.text(name);
    w.u8('N');  // no in-doubt sessions
    w.u8(1);    // extension areas follow
    uint8_t semantics = static_cast<uint8_t>(s.defaultTransactionSemantics);
    area(w, 1, std::span<const uint8_t>(&semantics, 1));
    // Area 7: row size, an unused byte, multi-part text limits, row and LOB sizes, then the
    // request and response limits and eight limits the emulator does not report, then the
    // largest bound data.
    Bytes a7;
    ByteWriter w7(a7);
    w7.u8('V');
    w7.u8(0);
    w7.u16(0);
    w7.u32(0);
    w7.u32(64256);
    w7.u64(0);
    w7.u32(s.maxRequestSize);
    w7.u32(s.maxResponseSize);
    w7.zeros(8 * 4);
    w7.u32(s.maxUsingDataSize);
    area(w, 7, a7);
    // Area 11: three mandatory bytes, two optional, one unused, then the client-attributes
    // support at the tenth of the 27 optional bytes that follow.
    Bytes a11(6 + 27, 0);
    a11[0] = s.lobSupport ? 1 : 0;
    a11[6 + 1] = s.statementInfoSupport ? 1 : 0;  // in responses
    a11[6 + 5] = s.statementInfoSupport ? 1 : 0;  // in requests
    a11[6 + 9] = s.clientAttributesParcelSupport;
    area(w, 11, a11);
    if (s.checkWorkloadSupport || s.rushOutputNoSpool) {
        // Area 12: identity-column loads, RushOutput without spool, CHECK WORKLOAD.
        const Bytes a12{0, static_cast<uint8_t>(s.rushOutputNoSpool ? 1 : 0), static_cast<uint8_t>(s.checkWorkloadSupport ? 1 : 0)};
        area(w, 12, a12);
    }
    return b;
}

Bytes gtwConfigBody(const ConfigScript& s) {
    Bytes b;
    ByteWriter w(b);
    w.u32(1);
    const uint8_t version[4] = {20, 0, 0, 0};
    gtwItem(w, 2, version);
    gtwItem(w, 10, std::span<const uint8_t>(&s.securityPolicy, 1));
    gtwItem(w, 12, std::span<const uint8_t>(&s.negoMech, 1));
    if (!s.identityProviderURL.empty() || !s.identityProviderClientID.empty())
        gtwItem(w, 15, textItem({s.identityProviderClientID, s.identityProviderURL}));
    if (!s.identityProviderScope.empty()) gtwItem(w, 17, textItem({s.identityProviderScope}));
    if (s.reportsTLS) {
        const uint8_t offers[2] = {static_cast<uint8_t>(s.offersLegacyPort), static_cast<uint8_t>(s.offersHTTPSPort)};
        gtwItem(w, 16, offers);
    }
    return b;
}

}  // namespace

Bytes authMechParcel(const Bytes& oid, bool isDefault) {
    Bytes b;
    ByteWriter w(b);
    w.u32(isDefault ? 1 : 0);
    w.u32(static_cast<uint32_t>(oid.size()));
    w.bytes(oid);
    if (isDefault) {
        w.u16(16);  // default mechanism
        w.u16(12);
        w.u32(0);
        w.u32(1);
    }
    return makeParcel(pcl::AuthMech, b);
}

Bytes configReply(const ConfigScript& s, const Session& session, const MessageHead& request) {
    if (s.rawReply) return *s.rawReply;
    std::vector<Bytes> parcels{makeParcel(pcl::ConfigResp, configResponseBody(s)), makeParcel(pcl::GtwConfig, gtwConfigBody(s))};
    for (const auto& m : s.mechanismParcels) parcels.push_back(m);
    return makeReply(kind::Config, session.sessionNumber, request.request, parcels);
}

Handler configHandler(std::function<ConfigScript()> script) {
    return [script = std::move(script)](Session& session, const Bytes& message) {
        Action a;
        auto head = readHead(message);
        if (!head) return a;
        a.replies.push_back(configReply(script(), session, *head));
        return a;
    };
}

Result<Bytes> protectReply(const Session& session, Bytes message, bool confidential) {
    if (!session.wrap || message.size() < kMessageHeader) return message;
    auto token = session.wrap(confidential, std::span<const uint8_t>(message).subspan(24));
    if (!token) return fail(token.error());
    message.resize(24);
    message.insert(message.end(), token->begin(), token->end());
    message[1] |= 0x80;
    fixBodyLength(message);
    return message;
}

}  // namespace vellamar::gateway
