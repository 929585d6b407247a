// The gateway's side of a VXNEGO negotiation: it reads the client's initial and response tokens
// with its own small TLV reader and writes response tokens byte by byte, so a misreading in the
// driver's token code cannot be mirrored here. The emulator's logon handling decides with a
// scripted policy which offered mechanism it selects (logon_server.hpp); tests that play the
// gateway themselves use the same codec.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.hpp"

namespace vellamar::gateway::nego {

inline const Bytes kKrb5Oid = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};
// 1.3.6.1.4.1.191.1.1012.1.1.9 and 1.3.6.1.4.1.191.1.1012.1.20
inline const Bytes kVx2Oid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F, 0x01, 0x87, 0x74, 0x01, 0x01, 0x09};
inline const Bytes kLdapOid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x3F, 0x01, 0x87, 0x74, 0x01, 0x14};

struct Tlv {
    uint8_t tag = 0;
    Bytes content;
    std::vector<Tlv> children;  // for constructed tags
};

// Reads consecutive elements; nullopt on any malformed length, and on nesting deeper than any
// negotiation token has (a client cannot make the reader recurse without end).
inline std::optional<std::vector<Tlv>> readAll(std::span<const uint8_t> in, int depth = 0) {
    if (depth > 8) return std::nullopt;
    std::vector<Tlv> out;
    size_t i = 0;
    while (i < in.size()) {
        Tlv t;
        t.tag = in[i++];
        if (i >= in.size()) return std::nullopt;
        size_t len = in[i++];
        if (len & 0x80) {
            size_t n = len & 0x7F;
            if (n == 0 || n > 4 || i + n > in.size()) return std::nullopt;
            len = 0;
            for (size_t k = 0; k < n; ++k) len = (len << 8) | in[i++];
        }
        if (len > in.size() - i) return std::nullopt;
        t.content.assign(in.begin() + static_cast<std::ptrdiff_t>(i), in.begin() + static_cast<std::ptrdiff_t>(i + len));
        i += len;
        if (t.tag & 0x20) {
            auto kids = readAll(t.content, depth + 1);
            if (!kids) return std::nullopt;
            t.children = std::move(*kids);
        }
        out.push_back(std::move(t));
    }
    return out;
}

inline Bytes tlv(uint8_t tag, std::span<const uint8_t> content) {
    Bytes out{tag};
    if (content.size() < 0x80) {
        out.push_back(static_cast<uint8_t>(content.size()));
    } else if (content.size() < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(content.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(content.size() >> 8));
        out.push_back(static_cast<uint8_t>(content.size()));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

inline void add(Bytes& out, const Bytes& part) { out.insert(out.end(), part.begin(), part.end()); }

struct Offer {
    Bytes oid;
    int state = 0;
    std::optional<Bytes> token;
    std::optional<std::string> ssoAuthId;  // the second C2 child, after the token
};

struct ClientToken {
    bool initial = false;
    int negState = 0;
    std::vector<Offer> offers;
    std::optional<std::string> authId, user, profile;
    std::optional<int> sso;

    const Offer* find(const Bytes& oid) const {
        for (const Offer& o : offers)
            if (o.oid == oid) return &o;
        return nullptr;
    }
};

inline std::optional<ClientToken> parseClientToken(std::span<const uint8_t> bytes) {
    auto top = readAll(bytes);
    if (!top || top->size() != 1) return std::nullopt;
    const Tlv& t = top->front();
    if (t.tag != 0xE0 && t.tag != 0xE1) return std::nullopt;
    ClientToken out;
    out.initial = t.tag == 0xE0;
    for (const Tlv& c : t.children) {
        auto text = [&] { return std::string(c.content.begin(), c.content.end()); };
        switch (c.tag) {
            case 0xE0:
                for (const Tlv& m : c.children) {
                    if (m.tag != 0xE0) return std::nullopt;
                    Offer o;
                    bool sawToken = false;
                    for (const Tlv& f : m.children) {
                        if (f.tag == 0xC0) o.oid = f.content;
                        else if (f.tag == 0xC1 && !f.content.empty()) o.state = f.content[0];
                        else if (f.tag == 0xC6) {
                            o.token = f.content;
                            sawToken = true;
                        } else if (f.tag == 0xC2 && sawToken) o.ssoAuthId = std::string(f.content.begin(), f.content.end());
                    }
                    out.offers.push_back(std::move(o));
                }
                break;
            case 0xC1:
                if (c.content.empty()) return std::nullopt;
                out.negState = c.content[0];
                break;
            case 0xC2: out.authId = text(); break;
            case 0xC3:
                if (!c.content.empty()) out.sso = c.content[0];
                break;
            case 0xC4: out.user = text(); break;
            case 0xC5: out.profile = text(); break;
            default: return std::nullopt;
        }
    }
    return out;
}

struct Answer {
    Bytes oid;
    int state = 1;
    std::optional<Bytes> token;
};

inline Bytes response(int negState, const std::vector<Answer>& answers, const std::optional<Bytes>& selected = {},
                      std::optional<int> policy = {}) {
    Bytes list;
    for (const Answer& a : answers) {
        Bytes m = tlv(0xC0, a.oid);
        const uint8_t state = static_cast<uint8_t>(a.state);
        add(m, tlv(0xC1, std::span(&state, 1)));
        if (a.token) add(m, tlv(0xC6, *a.token));
        add(list, tlv(0xE0, m));
    }
    Bytes body = tlv(0xE0, list);
    const uint8_t ns = static_cast<uint8_t>(negState);
    add(body, tlv(0xC1, std::span(&ns, 1)));
    if (selected) add(body, tlv(0xC2, *selected));
    if (policy) {
        const uint8_t p = static_cast<uint8_t>(*policy);
        add(body, tlv(0xC3, std::span(&p, 1)));
    }
    return tlv(0xE1, body);
}

// What the gateway does with a negotiation: select one of the offered mechanisms, or reject the
// negotiation whatever is offered.
enum class Policy { Krb5, Vx2, Ldap, Reject };

inline const Bytes& oidOf(Policy p) {
    static const Bytes none;
    switch (p) {
        case Policy::Krb5: return kKrb5Oid;
        case Policy::Vx2: return kVx2Oid;
        case Policy::Ldap: return kLdapOid;
        case Policy::Reject: break;
    }
    return none;
}

// The initial token of a client's first VXNEGO token, which ends with the mechanism trailer
// (its last five bytes: the trailer's whole length and its version); nullopt when the token does
// not have that form.
inline std::optional<ClientToken> parseFirstToken(std::span<const uint8_t> token) {
    if (token.size() < 6 || token[0] != 0xE0) return std::nullopt;
    const size_t at = token.size() - 5;
    const size_t trailer = (size_t{token[at]} << 24) | (size_t{token[at + 1]} << 16) | (size_t{token[at + 2]} << 8) | token[at + 3];
    if (trailer < 5 || trailer >= token.size()) return std::nullopt;
    auto parsed = parseClientToken(token.first(token.size() - trailer));
    if (!parsed || !parsed->initial) return std::nullopt;
    return parsed;
}

}  // namespace vellamar::gateway::nego
