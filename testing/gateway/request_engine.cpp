#include "testing/gateway/request_engine.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <thread>

#include "testing/gateway/gateway.hpp"

namespace vellamar::gateway {

namespace {

constexpr size_t kHeader = 52;
constexpr uint8_t kRequestClass = 1, kResponseClass = 2;
constexpr uint8_t kStart = 5, kContinue = 6, kAbort = 7;
constexpr uint16_t kRequest = 1, kRunStartup = 2, kResp = 4, kCancel = 7, kSuccess = 8, kFailure = 9, kRecord = 10,
                   kEndStatement = 11, kEndRequest = 12, kIndicReq = 69, kPrepInfo = 86, kBigResp = 153, kBigKeepResp = 154;

Bytes parcel(uint16_t flavor, const Bytes& body) {
    Bytes p;
    ByteWriter w(p);
    if (body.size() + 4 > 65535) {
        w.u16(flavor | 0x8000);
        w.u16(0);
        w.u32(static_cast<uint32_t>(body.size() + 8));
    } else {
        w.u16(flavor);
        w.u16(static_cast<uint16_t>(body.size() + 4));
    }
    w.bytes(body);
    return p;
}

struct Parcel {
    uint16_t flavor;
    std::span<const uint8_t> body;
};

// The parcels of a message; stops at the first one that does not fit.
std::vector<Parcel> parcelsOf(const Bytes& m) {
    std::vector<Parcel> out;
    ByteReader r(std::span<const uint8_t>(m).subspan(std::min(kHeader, m.size())));
    while (!r.atEnd()) {
        auto f = r.u16();
        auto n16 = r.u16();
        if (!f || !n16) break;
        size_t header = 4, total = *n16;
        if (*f & 0x8000) {
            auto n32 = r.u32();
            if (!n32) break;
            header = 8;
            total = *n32;
        }
        if (total < header) break;
        auto body = r.bytes(total - header);
        if (!body) break;
        out.push_back({static_cast<uint16_t>(*f & 0x7FFF), *body});
    }
    return out;
}

std::string trim(std::string s) {
    auto sp = [](unsigned char ch) { return std::isspace(ch) != 0; };
    while (!s.empty() && sp(s.front())) s.erase(s.begin());
    while (!s.empty() && sp(s.back())) s.pop_back();
    return s;
}

std::string upper(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

// Statements separated by semicolons outside quotes; comment-only text is an empty statement.
std::vector<std::string> splitStatements(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    char quote = 0;
    for (char ch : text) {
        if (quote) {
            if (ch == quote) quote = 0;
        } else if (ch == '\'' || ch == '"') {
            quote = ch;
        } else if (ch == ';') {
            out.push_back(trim(cur));
            cur.clear();
            continue;
        }
        cur += ch;
    }
    out.push_back(trim(cur));
    if (out.size() > 1 && out.back().empty()) out.pop_back();
    return out;
}

Bytes text16(std::string_view s) {
    Bytes b;
    ByteWriter w(b);
    w.u16(static_cast<uint16_t>(s.size()));
    w.text(s);
    return b;
}

// A row of the demo table; `nullColumn` (0-6) is NULL, -1 for none.
Bytes demoRow(int32_t id, int nullColumn) {
    Bytes b;
    ByteWriter w(b);
    w.u8(nullColumn >= 0 ? static_cast<uint8_t>(0x80 >> nullColumn) : 0);
    auto isNull = [&](int col) { return col == nullColumn; };
    w.u32(isNull(0) ? 0 : static_cast<uint32_t>(id));                                   // INTEGER
    w.u64(isNull(1) ? 0 : static_cast<uint64_t>(int64_t{id} * 10000000000LL));           // BIGINT
    double f = id + 0.5;
    uint64_t fb;
    std::memcpy(&fb, &f, 8);
    w.u64(isNull(2) ? 0 : fb);                                                           // FLOAT
    w.u64(isNull(3) ? 0 : static_cast<uint64_t>(int64_t{id} * 100 + 25));                // DECIMAL(12,2)
    std::string name = "row " + std::to_string(id);
    if (isNull(4)) w.u16(0);
    else {
        w.u16(static_cast<uint16_t>(name.size()));
        w.text(name);
    }                                                                                    // VARCHAR(20)
    w.u32(isNull(5) ? 0 : static_cast<uint32_t>((2024 - 1900) * 10000 + 100 + id));     // DATE
    std::string ts = "2024-01-0" + std::to_string(id % 10) + " 12:34:56.000000";
    if (isNull(6)) w.zeros(26);
    else w.text(ts);                                                                     // TIMESTAMP(6)
    return b;
}

}  // namespace

EngineStatement RequestEngine::demoTable() {
    EngineStatement s;
    s.activityType = 1;
    s.columns = {{"id", 497, 4},       {"big", 601, 8},    {"ratio", 481, 8}, {"amount", 485, 0x0C02},
                 {"name", 449, 20},    {"day", 753, 4},    {"stamp", 765, 26}};
    s.rows.push_back(demoRow(1, -1));
    for (int col = 0; col < 7; ++col) s.rows.push_back(demoRow(2 + col, col));
    s.activityCount = s.rows.size();
    return s;
}

EngineStatement RequestEngine::series(uint32_t n) {
    EngineStatement s;
    s.columns = {{"n", 497, 4}};
    s.rows.reserve(n);
    for (uint32_t i = 1; i <= n; ++i) {
        Bytes b;
        ByteWriter w(b);
        w.u8(0);
        w.u32(i);
        s.rows.push_back(std::move(b));
    }
    s.activityCount = n;
    return s;
}

void RequestEngine::script(const std::string& requestText, EngineScript s) {
    std::lock_guard lock(mu_);
    scripts_[requestText] = std::move(s);
}

std::vector<std::string> RequestEngine::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}
int RequestEngine::cancels() const {
    std::lock_guard lock(mu_);
    return cancels_;
}
int RequestEngine::continues() const {
    std::lock_guard lock(mu_);
    return continues_;
}
int RequestEngine::aborts() const {
    std::lock_guard lock(mu_);
    return aborts_;
}
bool RequestEngine::waitHeld(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return held_ > 0; });
}

void RequestEngine::connectionClosed(uint64_t connection) {
    std::lock_guard lock(mu_);
    conns_.erase(connection);
}

Bytes RequestEngine::message(const Conn& c, uint8_t kind, const std::vector<Bytes>& parcels) const {
    size_t body = 0;
    for (const auto& p : parcels) body += p.size();
    Bytes m(kHeader, 0);
    m[0] = 3;
    m[1] = kResponseClass;
    m[2] = kind;
    m[3] = static_cast<uint8_t>(body >> 24);
    m[4] = static_cast<uint8_t>(body >> 16);
    // Bit 0 of byte 5 tells the client whether the session is inside a transaction.
    m[5] = c.inTransaction ? 7 : 6;
    m[8] = static_cast<uint8_t>(body >> 8);
    m[9] = static_cast<uint8_t>(body);
    const uint32_t session = c.sessionNumber ? c.sessionNumber : sessionNumber_;
    for (int i = 0; i < 4; ++i) m[20 + i] = static_cast<uint8_t>(session >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) m[32 + i] = static_cast<uint8_t>(c.requestNumber >> (24 - 8 * i));
    m[37] = 191;
    for (const auto& p : parcels) m.insert(m.end(), p.begin(), p.end());
    return m;
}

// The next message of the pending stream: as many whole parcels as the response limit allows,
// at least one.
Bytes RequestEngine::nextMessage(Conn& c, uint8_t kind) {
    std::vector<Bytes> out;
    size_t size = 0;
    while (!c.pending.empty() && (out.empty() || size + c.pending.front().size() <= c.responseLimit)) {
        size += c.pending.front().size();
        out.push_back(std::move(c.pending.front()));
        c.pending.pop_front();
    }
    return message(c, kind, out);
}

std::vector<EngineStatement> RequestEngine::run(Conn& c, const std::string& text) {
    if (auto it = scripts_.find(text); it != scripts_.end()) return it->second.statements;
    std::vector<EngineStatement> out;
    for (const auto& stmt : splitStatements(text)) {
        const std::string u = upper(stmt);
        EngineStatement s;
        if (u.empty() || u.rfind("--", 0) == 0) {
            s.activityType = 29;  // Null
        } else if (u == "BT") {
            s.activityType = 26;
            c.inTransaction = true;
        } else if (u == "ET" || u == "COMMIT" || u == "COMMIT WORK") {
            s.activityType = u == "ET" ? 27 : 90;
            c.inTransaction = false;
        } else if (u.rfind("DATABASE ", 0) == 0) {
            s.activityType = 25;
        } else if (u.rfind("SELECT", 0) == 0 && u.find("FROM DEMO") != std::string::npos) {
            s = demoTable();
        } else if (auto at = u.find("FROM SERIES("); u.rfind("SELECT", 0) == 0 && at != std::string::npos) {
            s = series(static_cast<uint32_t>(std::strtoul(u.c_str() + at + 12, nullptr, 10)));
        } else if (u.rfind("SELECT", 0) == 0) {
            // Any other SELECT answers one INTEGER row holding 1.
            s.columns = {{"1", 497, 4}};
            Bytes b{0, 0, 0, 0, 1};
            s.rows.push_back(b);
            s.activityCount = 1;
        } else {
            s.failureCode = 3706;
            s.failureText = "Syntax error: expected something between the beginning of the request and '" +
                            stmt.substr(0, stmt.find(' ')) + "'.";
        }
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<Bytes> RequestEngine::start(Conn& c, const Bytes& msg) {
    if (auto replies = procedurePiece(c, msg)) return *replies;
    std::string text;
    bool haveText = false;
    for (const auto& p : parcelsOf(msg)) {
        if (p.flavor == kIndicReq || p.flavor == kRequest) {
            text.assign(p.body.begin(), p.body.end());
            haveText = true;
        } else if (p.flavor == kRunStartup) {
            text = "<run startup>";
            haveText = true;
        } else if ((p.flavor == kBigResp || p.flavor == kBigKeepResp) && p.body.size() == 4) {
            c.responseLimit = ByteReader(p.body).u32().value_or(65000);
        } else if (p.flavor == kResp && p.body.size() == 2) {
            c.responseLimit = ByteReader(p.body).u16().value_or(65000);
        }
    }
    c.responseLimit = std::max<uint32_t>(c.responseLimit, 64);
    requests_.push_back(haveText ? text : "<none>");
    c.pending.clear();

    EngineScript script;
    if (auto it = scripts_.find(text); it != scripts_.end()) script = it->second;
    auto statements = text == "<run startup>" ? std::vector<EngineStatement>{EngineStatement{}} : run(c, text);
    uint16_t number = 0;
    for (const auto& s : statements) {
        ++number;
        Bytes outcome;
        ByteWriter w(outcome);
        if (s.failureCode) {
            w.u16(number);
            w.u16(0);
            w.u16(s.failureCode);
            w.u16(static_cast<uint16_t>(s.failureText.size()));
            w.text(s.failureText);
            c.pending.push_back(parcel(kFailure, outcome));
            break;  // a failing statement ends the request
        }
        w.u16(number);
        w.u32(static_cast<uint32_t>(s.activityCount));
        w.u16(s.warningCode);
        w.u16(static_cast<uint16_t>(s.columns.size()));
        w.u16(s.activityType);
        w.u16(static_cast<uint16_t>(s.warningText.size()));
        w.text(s.warningText);
        c.pending.push_back(parcel(kSuccess, outcome));
        if (!s.columns.empty()) {
            Bytes info(8, 0);
            ByteWriter iw(info);
            iw.u16(0);
            iw.u16(static_cast<uint16_t>(s.columns.size()));
            for (const auto& col : s.columns) {
                iw.u16(col.type);
                iw.u16(col.lengthField);
                iw.bytes(text16(col.name));
                iw.bytes(text16(""));
                iw.bytes(text16(col.name));
            }
            c.pending.push_back(parcel(kPrepInfo, info));
            for (const auto& r : s.rows) c.pending.push_back(parcel(kRecord, r));
        }
        c.pending.push_back(parcel(kEndStatement, {}));
    }
    c.pending.push_back(parcel(kEndRequest, {}));

    if (script.hold) {
        c.held = true;
        ++held_;
        cv_.notify_all();
        return {};
    }
    if (script.delay.count() > 0) {
        mu_.unlock();
        std::this_thread::sleep_for(script.delay);
        mu_.lock();
    }
    return {nextMessage(c, kStart)};
}

std::vector<Bytes> RequestEngine::handle(uint64_t connection, const Bytes& msg) {
    // Held by hand rather than by a guard: a delayed reply lets go of it while it waits.
    mu_.lock();
    struct Unlock {
        std::mutex& m;
        ~Unlock() { m.unlock(); }
    } unlock{mu_};
    Conn& c = conns_[connection];
    if (msg.size() < kHeader || (msg[1] & 0x7F) != kRequestClass) return {};
    const uint32_t req = (uint32_t{msg[32]} << 24) | (uint32_t{msg[33]} << 16) | (uint32_t{msg[34]} << 8) | msg[35];
    switch (msg[2]) {
        case kStart:
            c.requestNumber = req;
            return start(c, msg);
        case kContinue: {
            auto parcels = parcelsOf(msg);
            if (!parcels.empty() && parcels[0].flavor == kCancel) {
                ++cancels_;
                c.pending.clear();
                Bytes body;
                ByteWriter w(body);
                w.u16(1);
                w.u32(0);
                w.u16(0);
                w.u16(0);
                w.u16(0);
                w.u16(0);
                return {message(c, kContinue, {parcel(kSuccess, body), parcel(kEndRequest, {})})};
            }
            ++continues_;
            return {nextMessage(c, kContinue)};
        }
        case kAbort: {
            ++aborts_;
            c.pending.clear();
            if (c.held) {
                c.held = false;
                --held_;
            }
            const std::string why = "The transaction was aborted by the user.";
            Bytes body;
            ByteWriter w(body);
            w.u16(1);
            w.u16(0);
            w.u16(3110);
            w.u16(static_cast<uint16_t>(why.size()));
            w.text(why);
            return {message(c, kAbort, {parcel(kFailure, body), parcel(kEndRequest, {})})};
        }
        default: return {};
    }
}

Action RequestEngine::handle(Session& session, const Bytes& message) {
    const auto id = static_cast<uint64_t>(session.connection);
    {
        std::lock_guard lock(mu_);
        Conn& c = conns_[id];
        c.sessionNumber = session.sessionNumber;
        c.inTransaction = session.inTransaction;
    }
    Action a;
    a.replies = handle(id, message);
    std::lock_guard lock(mu_);
    session.inTransaction = conns_[id].inTransaction;
    return a;
}

void installRequestEngine(Gateway& gateway, std::shared_ptr<RequestEngine> engine) {
    for (uint8_t kind : {kStart, kContinue, kAbort})
        gateway.setHandler(kind, [engine](Session& s, const Bytes& m) { return engine->handle(s, m); });
}

}  // namespace vellamar::gateway
