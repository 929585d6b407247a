// Messages for the emulator's request engine, built here byte by byte: the tests speak the wire
// form themselves, so what the engine decodes and answers is checked against bytes, not against
// another reading of the same layouts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "testing/gateway/request_engine.hpp"

namespace vellamar::gwtest {

inline Bytes operator""_hex(const char* s, size_t n) {
    Bytes b;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::string digits;
    for (size_t i = 0; i < n; ++i)
        if (s[i] != ' ') digits += s[i];
    for (size_t i = 0; i + 1 < digits.size(); i += 2) b.push_back(static_cast<uint8_t>(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
    return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes be(uint64_t v, int width) {
    Bytes b;
    for (int i = width - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

inline Bytes parcel(uint16_t flavor, const Bytes& body) {
    if (body.size() + 4 > 65535) return cat({be(flavor | 0x8000u, 2), be(0, 2), be(body.size() + 8, 4), body});
    return cat({be(flavor, 2), be(body.size() + 4, 2), body});
}

// A message of class `cls` and kind `kind` for request `request`.
inline Bytes message(uint8_t kind, uint32_t request, const std::vector<Bytes>& parcels, uint8_t cls = 1) {
    Bytes m(52, 0);
    size_t body = 0;
    for (const auto& p : parcels) body += p.size();
    m[0] = 3;
    m[1] = cls;
    m[2] = kind;
    m[3] = static_cast<uint8_t>(body >> 24);
    m[4] = static_cast<uint8_t>(body >> 16);
    m[5] = 7;
    m[8] = static_cast<uint8_t>(body >> 8);
    m[9] = static_cast<uint8_t>(body);
    for (int i = 0; i < 4; ++i) m[32 + i] = static_cast<uint8_t>(request >> (24 - 8 * i));
    m[37] = 191;
    for (const auto& p : parcels) m.insert(m.end(), p.begin(), p.end());
    return m;
}

struct Parcel {
    uint16_t flavor;
    Bytes body;
};

inline std::vector<Parcel> parcelsOf(const Bytes& m) {
    std::vector<Parcel> out;
    size_t at = 52;
    while (at + 4 <= m.size()) {
        uint16_t f = static_cast<uint16_t>(m[at] << 8 | m[at + 1]);
        size_t len = static_cast<size_t>(m[at + 2] << 8 | m[at + 3]), header = 4;
        if (f & 0x8000) {
            len = static_cast<size_t>(m[at + 4]) << 24 | static_cast<size_t>(m[at + 5]) << 16 | static_cast<size_t>(m[at + 6]) << 8 | m[at + 7];
            header = 8;
        }
        if (len < header || at + len > m.size()) break;
        out.push_back({static_cast<uint16_t>(f & 0x7FFF), Bytes(m.begin() + static_cast<long>(at + header), m.begin() + static_cast<long>(at + len))});
        at += len;
    }
    return out;
}

// Options with the first byte 'I' (no LOB parcels) or 'M', and 'Y' at byte 5 when statement
// information is wanted.
inline Bytes options(bool lob, bool sip) {
    Bytes b = text(lob ? "MBIL" : "I");
    b.resize(4, 0);
    if (!lob) b[1] = 'B';
    b.push_back('Y');
    b.push_back(sip ? 'Y' : 0);
    b.push_back(0x00);
    b.push_back(0x26);
    b.resize(10, 0);
    return b;
}

// One Start request: options, text, an optional description and data parcels, response size.
struct Start {
    std::string sql;
    Bytes description = {};  // a whole DataInfo, DataInfoX or StatementInfo parcel (and its end parcel)
    std::vector<Bytes> rows = {};  // data parcel bodies
    bool lob = false;
    bool sip = false;

    Bytes build(uint32_t request) const {
        std::vector<Bytes> ps{parcel(85, options(lob, sip)), parcel(69, text(sql))};
        if (!description.empty()) ps.push_back(description);
        for (const auto& r : rows) {
            ps.push_back(parcel(lob ? 142 : 68, r));
            if (lob) ps.push_back(parcel(143, {}));
        }
        ps.push_back(parcel(153, be(1000000, 4)));
        return message(5, request, ps);
    }
};

// DataInfo of (type, byte count or precision/scale bytes) pairs.
inline Bytes dataInfo(const std::vector<std::pair<uint16_t, Bytes>>& fields) {
    Bytes body = be(fields.size(), 2);
    for (const auto& [type, length] : fields) body = cat({body, be(type, 2), length});
    return parcel(71, body);
}

struct Reply {
    std::vector<Parcel> parcels;
    uint16_t failureCode() const {
        for (const auto& p : parcels)
            if (p.flavor == 9 && p.body.size() >= 6) return static_cast<uint16_t>(p.body[4] << 8 | p.body[5]);
        return 0;
    }
    std::string failureText() const {
        for (const auto& p : parcels)
            if (p.flavor == 9 && p.body.size() >= 8) return std::string(p.body.begin() + 8, p.body.end());
        return {};
    }
    std::vector<Bytes> records() const {
        std::vector<Bytes> out;
        for (const auto& p : parcels)
            if (p.flavor == 10) out.push_back(p.body);
        return out;
    }
    uint32_t activityCount() const {
        for (const auto& p : parcels)
            if (p.flavor == 8) return static_cast<uint32_t>(p.body[2] << 24 | p.body[3] << 16 | p.body[4] << 8 | p.body[5]);
        return 0;
    }
    const Parcel* find(uint16_t flavor) const {
        for (const auto& p : parcels)
            if (p.flavor == flavor) return &p;
        return nullptr;
    }
};

// An engine and one connection to it.
struct EngineClient {
    gateway::RequestEngine engine;
    uint32_t request = 1;

    std::vector<Bytes> send(const Bytes& m) { return engine.handle(1, m); }
    Reply ask(const Start& s) {
        auto replies = send(s.build(++request));
        Reply r;
        for (const auto& m : replies) {
            auto ps = parcelsOf(m);
            r.parcels.insert(r.parcels.end(), ps.begin(), ps.end());
        }
        return r;
    }
    Reply sql(const std::string& text) { return ask(Start{text, {}, {}, false, false}); }
};

}  // namespace vellamar::gwtest

namespace vellamar::gwtest {

// StatementInfo of parameter-value items (type, byte count, precision, interval digits, scale),
// with its end parcel.
struct ParamItem {
    uint16_t type;
    uint64_t byteCount;
    uint16_t precision = 0, intervalDigits = 0, scale = 0;
};
inline Bytes statementInfo(const std::vector<ParamItem>& items) {
    Bytes body;
    for (const auto& i : items)
        body = cat({body, be(2, 2), be(8, 2), be(16, 2), be(i.type, 2), be(i.byteCount, 8), be(i.precision, 2), be(i.intervalDigits, 2),
                    be(i.scale, 2)});
    body = cat({body, be(4, 2), be(8, 2), be(0, 2)});
    return cat({parcel(169, body), parcel(170, {})});
}

}  // namespace vellamar::gwtest
