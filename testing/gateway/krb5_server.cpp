/*
 * Runs the acceptor's half of a Kerberos exchange over GSS-API and then protects session messages
 * with the context it yields. stepKrb5Logon creates a Krb5Server on a session's first token, keeps
 * it in session.state and hands every later token to accept, which feeds the library until the
 * context is complete. From then on the session's wrap and unwrap hooks lead to the same object.
 * Tokens carry a 16-byte header whose length covers only the bytes after it. Logon data, wrap and
 * unwrap are refused until the context is established.
 */
#include "testing/gateway/krb5_server.hpp"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>

#include <any>
#include <memory>

#include "common/format.hpp"

namespace vellamar::gateway {

namespace {

constexpr size_t kHeader = 16;

struct Header {
    uint8_t version = 0;
    uint8_t msgType = 0;
    uint8_t byteVar = 0;
    uint32_t length = 0;
    uint32_t capabilities = 0;
};

Error err(std::string_view text) { return Error::fromText("krb5 server: " + std::string(text)); }

// Bytes 3 and 8 are skipped and the last three of the 16 are not read. The one size check up front
// keeps the dereferences below valid, and lets callers subtract kHeader from the token size
// without wrapping below zero.
std::optional<Header> readHeader(std::span<const uint8_t> token) {
    ByteReader r(token);
    if (r.remaining() < kHeader) return std::nullopt;
    Header h;
    h.version = *r.u8();
    h.msgType = *r.u8();
    h.byteVar = *r.u8();
    r.skip(1);
    h.length = *r.u32();
    r.skip(1);
    h.capabilities = *r.u32();
    return h;
}

// The fields add up to the 16 bytes readHeader expects: 4 + 4 + 1 + 4 + 3. The caller appends the
// body, so length must be that body's size.
Bytes header(uint8_t msgType, uint8_t byteVar, uint32_t length, uint32_t capabilities) {
    Bytes out;
    ByteWriter w(out);
    w.u8(2);
    w.u8(msgType);
    w.u8(byteVar);
    w.u8(1);  // the server's side
    w.u32(length);
    w.u8(0x03);
    w.u32(capabilities);
    w.zeros(3);
    return out;
}

// The library's own words for a failure, both status kinds.
std::string statusText(OM_uint32 maj, OM_uint32 min) {
    std::string out;
    for (auto [code, type] : {std::pair{maj, GSS_C_GSS_CODE}, std::pair{min, GSS_C_MECH_CODE}}) {
        OM_uint32 ctx = 0;
        // One code can yield several messages: the library keeps its place in ctx and sets it to
        // zero after the last. A failing call ends the loop for that code only, and the text
        // gathered so far is still returned.
        do {
            OM_uint32 m = 0;
            gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
            if (GSS_ERROR(gss_display_status(&m, code, type, GSS_C_NO_OID, &ctx, &text))) break;
            if (!out.empty()) out += "; ";
            out.append(static_cast<const char*>(text.value), text.length);
            gss_release_buffer(&m, &text);
        } while (ctx != 0);
    }
    return out;
}

// Copies the library's buffer and releases it through the library that allocated it. An empty
// buffer gives empty Bytes, so this may be called whatever the GSS call returned.
Bytes take(gss_buffer_desc& buffer) {
    const auto* p = static_cast<const uint8_t*>(buffer.value);
    Bytes out(p, p + buffer.length);
    OM_uint32 m = 0;
    gss_release_buffer(&m, &buffer);
    return out;
}

}  // namespace

struct Krb5Server::Impl {
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    ~Impl() {
        OM_uint32 m = 0;
        if (ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&m, &ctx, GSS_C_NO_BUFFER);
    }
};

Krb5Server::Krb5Server(Krb5ServerOptions options) : m_impl(std::make_unique<Impl>()), m_options(options) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
Krb5Server::~Krb5Server() = default;

// The header's byteVar picks the path: 1 and 2 are context tokens, taken only before the context
// is established, and 5 is logon data, taken only after.
Result<Bytes> Krb5Server::accept(std::span<const uint8_t> clientToken) {
    auto h = readHeader(clientToken);
    if (!h) return fail(err("client token shorter than its header"));
    if (h->version != 2) return fail(err(formatText("client token version %d", h->version)));
    if (clientToken.size() - kHeader < h->length) return fail(err("client token shorter than its length"));
    // Anything past the announced length, such as the first token's mechanism trailer, is cut off
    // here and does not reach the library.
    auto body = clientToken.subspan(kHeader, h->length);

    if (h->byteVar == 5) {
        if (!m_established) return fail(err("logon data before the context is established"));
        // The body of a logon-data token is itself a wrapped message with a second 16-byte header,
        // which unwrap checks and removes.
        auto opened = unwrap(body);
        if (!opened) return fail(opened.error());
        m_logonData = std::string(asText(*opened));
        return Bytes{};
    }
    if (h->byteVar != 1 && h->byteVar != 2) return fail(err(formatText("unexpected client token kind %d", h->byteVar)));
    if (m_established) return fail(err("context token after the context is established"));

    OM_uint32 minor = 0;
    gss_buffer_desc input{body.size(), const_cast<uint8_t*>(body.data())};
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    gss_name_t source = GSS_C_NO_NAME;
    // The first call creates the context and later ones continue it through the same handle. A
    // result that asks for another token is not an error: its token is sent and m_established
    // stays false.
    OM_uint32 maj = gss_accept_sec_context(&minor, &m_impl->ctx, GSS_C_NO_CREDENTIAL, &input,
                                           GSS_C_NO_CHANNEL_BINDINGS, &source, nullptr, &output, nullptr, nullptr,
                                           nullptr);
    // Taken before the error check so that a token produced along with a failure is released too.
    Bytes token = take(output);
    if (GSS_ERROR(maj)) {
        if (source != GSS_C_NO_NAME) gss_release_name(&minor, &source);
        return fail(err("gss_accept_sec_context: " + statusText(maj, minor)));
    }
    if (maj == GSS_S_COMPLETE) {
        m_established = true;
        gss_buffer_desc name = GSS_C_EMPTY_BUFFER;
        OM_uint32 m = 0;
        // A name that cannot be displayed leaves the principal empty and does not fail the logon.
        if (gss_display_name(&m, source, &name, nullptr) == GSS_S_COMPLETE)
            m_clientPrincipal = std::string(asText(take(name)));
    }
    if (source != GSS_C_NO_NAME) gss_release_name(&minor, &source);

    if (token.empty() && m_established && m_options.completeMarkerWhenSilent) return header(1, 4, 0, 0);
    // Capability 2 goes out only in the answer to a kind 1 token, so a longer exchange does not
    // repeat the request.
    Bytes out = header(1, 1, static_cast<uint32_t>(token.size()),
                       h->byteVar == 1 && m_options.askLogonData ? 2 : 0);
    out.insert(out.end(), token.begin(), token.end());
    return out;
}

Result<Bytes> Krb5Server::wrap(bool confidential, std::span<const uint8_t> message) {
    if (!m_established) return fail(err("wrap before the context is established"));
    OM_uint32 minor = 0;
    gss_buffer_desc input{message.size(), const_cast<uint8_t*>(message.data())};
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    int confState = 0;
    OM_uint32 maj = gss_wrap(&minor, m_impl->ctx, confidential ? 1 : 0, GSS_C_QOP_DEFAULT, &input, &confState, &output);
    if (GSS_ERROR(maj)) return fail(err("gss_wrap: " + statusText(maj, minor)));
    Bytes token = take(output);
    Bytes out = header(3, 255, static_cast<uint32_t>(token.size()), 0);
    out.insert(out.end(), token.begin(), token.end());
    return out;
}

// Reverses wrap. Exactly the announced length is passed on: with length 100 in a 120-byte token,
// bytes 16 to 115 are unwrapped and the last four are ignored.
Result<Bytes> Krb5Server::unwrap(std::span<const uint8_t> token) {
    if (!m_established) return fail(err("unwrap before the context is established"));
    auto h = readHeader(token);
    if (!h || h->version != 2 || h->msgType != 3 || h->byteVar != 255) return fail(err("not a wrapped message"));
    if (token.size() - kHeader < h->length) return fail(err("wrapped message shorter than its length"));
    auto body = token.subspan(kHeader, h->length);
    OM_uint32 minor = 0;
    gss_buffer_desc input{body.size(), const_cast<uint8_t*>(body.data())};
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    int confState = 0;
    OM_uint32 maj = gss_unwrap(&minor, m_impl->ctx, &input, &output, &confState, nullptr);
    if (GSS_ERROR(maj)) return fail(err("gss_unwrap: " + statusText(maj, minor)));
    return take(output);
}

namespace {
constexpr const char* kStateKey = "krb5.logon";

bool isFirstContextToken(std::span<const uint8_t> token) {
    return token.size() >= kHeader && token[0] == 2 && token[1] == 1 && token[2] == 1;
}
}  // namespace

std::shared_ptr<Krb5Server> krb5LogonOf(const Session& session) {
    auto it = session.state.find(kStateKey);
    if (it == session.state.end()) return nullptr;
    // The pointer form of any_cast gives null on a type mismatch instead of throwing.
    auto* logon = std::any_cast<std::shared_ptr<Krb5Server>>(&it->second);
    return logon ? *logon : nullptr;
}

std::optional<Result<Bytes>> stepKrb5Logon(Session& session, std::span<const uint8_t> clientToken,
                                           Krb5ServerOptions options) {
    std::shared_ptr<Krb5Server> logon = krb5LogonOf(session);
    if (!logon) {
        if (!isFirstContextToken(clientToken)) return std::nullopt;
        logon = std::make_shared<Krb5Server>(options);
        // Stored before accept runs, so the logon stays in the session even when its first token
        // fails.
        session.state[kStateKey] = logon;
    }
    Result<Bytes> reply = logon->accept(clientToken);
    // Logon data can still arrive after the context is established; the check on session.unwrap
    // keeps the hooks from being set again then.
    if (reply && logon->established() && !session.unwrap) {
        // The hooks share ownership of the logon, so the GSS context lives as long as they do.
        session.unwrap = [logon](std::span<const uint8_t> token) { return logon->unwrap(token); };
        session.wrap = [logon](bool confidential, std::span<const uint8_t> plain) { return logon->wrap(confidential, plain); };
    }
    return reply;
}

}  // namespace vellamar::gateway
