#include "testing/gateway/request_engine.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <thread>
#include <utility>

#include "testing/gateway/bulk_loading.hpp"
#include "testing/gateway/data_parcel.hpp"
#include "testing/gateway/export_server.hpp"

#include "testing/gateway/gateway.hpp"

namespace vellamar::gateway {

namespace {

constexpr size_t kHeader = 52;
constexpr uint8_t kRequestClass = 1, kResponseClass = 2;
constexpr uint8_t kStart = 5, kContinue = 6, kAbort = 7, kElicit = 13;
constexpr uint16_t kRequest = 1, kRunStartup = 2, kResp = 4, kCancel = 7, kSuccess = 8, kFailure = 9, kRecord = 10,
                   kEndStatement = 11, kEndRequest = 12, kIndicData = 68, kIndicReq = 69, kDataInfo = 71, kOptions = 85,
                   kPrepInfo = 86, kPrepInfoX = 125, kMultipartData = 140, kEndMultipartData = 141,
                   kMultipartIndicData = 142, kMultipartRecord = 144, kEndMultipartRecord = 145, kDataInfoX = 146, kElicitData = 150, kElicitFile = 151,
                   kElicitReceived = 152, kBigResp = 153, kBigKeepResp = 154, kStatementInfo = 169,
                   kStatementInfoEnd = 170;

Bytes parcel(uint16_t flavor, const Bytes& body) {
    Bytes p;
    p.reserve(body.size() + 8);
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

// The statement without its comments (quotes kept), for telling what it is.
std::string stripComments(const std::string& s) {
    std::string out;
    char quote = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char ch = s[i];
        if (quote) {
            if (ch == quote) quote = 0;
        } else if (ch == '\'' || ch == '"') {
            quote = ch;
        } else if (ch == '-' && i + 1 < s.size() && s[i + 1] == '-') {
            while (i < s.size() && s[i] != '\n') ++i;
            out += ' ';
            continue;
        } else if (ch == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            size_t end = s.find("*/", i + 2);
            i = end == std::string::npos ? s.size() : end + 1;
            out += ' ';
            continue;
        }
        out += ch;
    }
    return out;
}


Bytes text16(std::string_view s) {
    Bytes b;
    b.reserve(2 + s.size());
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

std::vector<std::string> filesToElicit(const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = text.find("/*elicit "); at != std::string::npos; at = text.find("/*elicit ", at + 1)) {
        size_t end = text.find("*/", at);
        if (end == std::string::npos) break;
        std::string spec = trim(text.substr(at + 9, end - at - 9));
        if (spec.rfind("file=", 0) == 0) {
            out.push_back(trim(spec.substr(5)));
        } else if (spec.rfind("filehex=", 0) == 0) {
            std::string hex = trim(spec.substr(8)), name;
            for (size_t i = 0; i + 1 < hex.size(); i += 2) name += static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
            out.push_back(name);
        }
    }
    return out;
}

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

// One row of 80 VARCHAR columns: the user in column 1, the default database in column 5, the query
// band of `--query-band` in column 44, the current database in column 75; the others empty.
EngineStatement RequestEngine::helpSession(const Conn& c) {
    EngineStatement s;
    s.activityType = 50;  // Help
    s.activityCount = 1;
    constexpr size_t kColumns = 80;
    Bytes row((kColumns + 7) / 8, 0);
    ByteWriter w(row);
    for (size_t i = 1; i <= kColumns; ++i) {
        s.columns.push_back({"Column" + std::to_string(i), 449, 128});
        const std::string v = i == 1 || i == 5 ? std::string("guest")
                              : i == 44       ? loading().queryBand()
                              : i == 75       ? c.currentDatabase
                                              : std::string();
        w.u16(static_cast<uint16_t>(v.size()));
        w.text(v);
    }
    s.rows.push_back(std::move(row));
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
    std::lock_guard lock(m_mu);
    m_scripts[requestText] = std::move(s);
}

std::vector<std::string> RequestEngine::requests() const {
    std::lock_guard lock(m_mu);
    return m_requests;
}
int RequestEngine::cancels() const {
    std::lock_guard lock(m_mu);
    return m_cancels;
}
int RequestEngine::continues() const {
    std::lock_guard lock(m_mu);
    return m_continues;
}
int RequestEngine::aborts() const {
    std::lock_guard lock(m_mu);
    return m_aborts;
}
bool RequestEngine::waitHeld(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mu);
    return m_cv.wait_for(lock, timeout, [&] { return m_held > 0; });
}

std::vector<size_t> RequestEngine::rowCounts() const {
    std::lock_guard lock(m_mu);
    std::vector<size_t> out;
    out.reserve(m_rowMessages.size());
    for (const auto& m : m_rowMessages) out.push_back(m.rows);
    return out;
}

std::vector<RequestEngine::RowMessage> RequestEngine::rowMessages() const {
    std::lock_guard lock(m_mu);
    return m_rowMessages;
}

void RequestEngine::setStoring(bool store) {
    std::lock_guard lock(m_mu);
    m_store = store;
    loading().setStoring(store);
}

void RequestEngine::setLobLocators(bool on) {
    std::lock_guard lock(m_mu);
    m_sql.setLobLocators(on);
}

std::vector<RequestEngine::Exchange> RequestEngine::exchanges() const {
    std::lock_guard lock(m_mu);
    return m_exchanges;
}

void RequestEngine::setReceiptDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(m_mu);
    m_receiptDelay = delay;
}

SqlOutcome RequestEngine::execute(const std::string& statement) {
    std::lock_guard lock(m_mu);
    return m_sql.run(statement, {});
}

std::vector<RequestEngine::Elicited> RequestEngine::elicited() const {
    std::lock_guard lock(m_mu);
    return m_elicited;
}

std::vector<uint16_t> RequestEngine::abortFlavors() const {
    std::lock_guard lock(m_mu);
    return m_abortFlavors;
}

void RequestEngine::connectionClosed(uint64_t connection) {
    std::lock_guard lock(m_mu);
    m_conns.erase(connection);
}

Bytes RequestEngine::message(const Conn& c, uint8_t kind, const std::vector<Bytes>& parcels) const {
    size_t body = 0;
    for (const auto& p : parcels) body += p.size();
    Bytes m = header(c, kind, body);
    m.reserve(kHeader + body);
    for (const auto& p : parcels) m.insert(m.end(), p.begin(), p.end());
    return m;
}

Bytes RequestEngine::header(const Conn& c, uint8_t kind, size_t body) const {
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
    const uint32_t session = c.sessionNumber ? c.sessionNumber : m_sessionNumber;
    for (int i = 0; i < 4; ++i) m[20 + i] = static_cast<uint8_t>(session >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) m[32 + i] = static_cast<uint8_t>(c.requestNumber >> (24 - 8 * i));
    m[37] = 191;
    return m;
}

// The next message of the pending stream: as many whole parcels as the response limit allows,
// at least one.
Reply RequestEngine::nextMessage(Conn& c, uint8_t kind) {
    std::vector<PendingParcel> out;
    size_t size = 0;
    while (!c.pending.empty() && (out.empty() || size + c.pending.front().size() <= c.responseLimit)) {
        size += c.pending.front().size();
        out.push_back(std::move(c.pending.front()));
        c.pending.pop_front();
    }
    // The parcels built for this reply follow the header in one buffer; a shared run is a piece
    // of its own.
    Reply reply;
    Bytes run = header(c, kind, size);
    for (auto& p : out) {
        if (!p.shared) {
            run.insert(run.end(), p.own.begin(), p.own.end());
            continue;
        }
        if (!run.empty()) reply.pieces.push_back(std::make_shared<const Bytes>(std::exchange(run, {})));
        reply.pieces.push_back(std::move(p.shared));
    }
    if (!run.empty()) reply.pieces.push_back(std::make_shared<const Bytes>(std::move(run)));
    return reply;
}

RequestEngine::Ran RequestEngine::run(Conn& c, const std::string& text, const std::vector<Row>& rows) {
    const bool prepareOnly = c.options.size() > 1 && c.options[1] == 'S';
    if (auto it = m_scripts.find(text); it != m_scripts.end()) {
        if (!prepareOnly) return {&it->second.statements, {}};
        // A prepare describes the rows without sending them: a script of a million rows is not
        // copied only to be emptied, which would keep the client waiting.
        std::vector<EngineStatement> described;
        for (auto& s : it->second.statements) {
            std::vector<Bytes> rows = std::exchange(s.rows, {});
            described.push_back(s);
            s.rows = std::move(rows);
        }
        return {nullptr, std::move(described)};
    }
    std::vector<EngineStatement> out;
    const auto statements = splitStatements(text);
    // The values of a row are taken by the statements' markers in order.
    size_t markers = 0;
    for (const auto& stmt : statements)
        if (m_sql.handles(trim(stripComments(stmt)))) markers += SqlEngine::countMarkers(stmt);
    if (!rows.empty() && rows.front().size() != markers) {
        EngineStatement s;
        s.failureCode = 3939;
        s.failureText = "There is a mismatch between the number of parameters specified (" + std::to_string(rows.front().size()) +
                        ") and the number of parameters required (" + std::to_string(markers) + ").";
        return {nullptr, {std::move(s)}};
    }
    size_t offset = 0;
    for (const auto& stmt : statements) {
        const std::string bare = trim(stripComments(stmt));
        const std::string u = upper(bare);
        EngineStatement s;
        if (auto loadStep = u.empty() ? std::nullopt : loading().statement(c.id, bare, c.options)) {
            const bool failed = loadStep->failureCode != 0;
            out.push_back(std::move(*loadStep));
            if (failed) break;
            continue;
        }
        if (prepareOnly && u.rfind("SEL", 0) != 0) {
            // A prepared statement is described, not run.
            s.activityType = u.rfind("INS", 0) == 0 ? 2 : u.rfind("UPD", 0) == 0 ? 3 : u.rfind("DEL", 0) == 0 ? 5 : 29;
        } else if (u.empty()) {
            s.activityType = 29;  // Null
        } else if (u == "BT") {
            s.activityType = 26;
            c.inTransaction = true;
        } else if (u == "ET" || u == "COMMIT" || u == "COMMIT WORK") {
            s.activityType = u == "ET" ? 27 : 90;
            c.inTransaction = false;
        } else if (u.rfind("DATABASE ", 0) == 0) {
            s.activityType = 25;
            std::string name = trim(bare.substr(9));
            if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
                std::string unquoted;
                for (size_t i = 1; i + 1 < name.size(); ++i) {
                    unquoted += name[i];
                    if (name[i] == '"' && name[i + 1] == '"') ++i;
                }
                name = unquoted;
            }
            c.currentDatabase = name;
        } else if (u == "HELP SESSION") {
            s = helpSession(c);
        } else if (u.rfind("SELECT", 0) == 0 && u.find("FROM DEMO") != std::string::npos) {
            s = demoTable();
        } else if (auto at = u.find("FROM SERIES("); u.rfind("SELECT", 0) == 0 && at != std::string::npos) {
            s = series(static_cast<uint32_t>(std::strtoul(u.c_str() + at + 12, nullptr, 10)));
        } else if (m_sql.handles(bare)) {
            const size_t n = SqlEngine::countMarkers(bare);
            std::vector<Row> slice;
            for (const auto& r : rows) slice.emplace_back(r.begin() + static_cast<std::ptrdiff_t>(offset), r.begin() + static_cast<std::ptrdiff_t>(offset + n));
            offset += n;
            SqlOutcome o = m_sql.run(bare, slice, m_store);
            s.activityType = o.activityType;
            s.activityCount = o.activityCount;
            if (o.failure) {
                s.failureCode = o.failure->code;
                s.failureText = o.failure->text;
                s.failedRow = static_cast<uint16_t>(o.failedRow);
            }
            for (auto& col : o.columns) {
                EngineColumn ec;
                ec.name = col.name;
                ec.type = static_cast<uint16_t>(col.type.code | 1);
                ec.declared = col.type;
                s.columns.push_back(std::move(ec));
            }
            s.rows = std::move(o.rows);
        } else if (u.rfind("SELECT", 0) == 0) {
            // Any other SELECT answers one INTEGER row holding 1.
            s.columns = {{"1", 497, 4}};
            Bytes b{0, 0, 0, 0, 1};
            s.rows.push_back(b);
            s.activityCount = 1;
        } else {
            s.failureCode = 3706;
            s.failureText = "Syntax error: expected something between the beginning of the request and '" +
                            bare.substr(0, bare.find(' ')) + "'.";
        }
        if (prepareOnly) s.rows.clear();
        out.push_back(std::move(s));
    }
    return {nullptr, std::move(out)};
}

namespace {

// The 2-byte length field of PrepInfo: precision and scale for DECIMAL, width and scale for a
// PERIOD, else the byte count (as much of it as fits).
uint16_t shortLength(const ColumnType& t) {
    if (t.code == dtype::Decimal) return static_cast<uint16_t>((t.precision << 8) | t.scale);
    if (t.code >= dtype::PeriodDate && t.code <= dtype::PeriodTimestampTz) return static_cast<uint16_t>((t.byteCount << 8) | t.scale);
    return static_cast<uint16_t>(std::min<uint64_t>(t.byteCount, 65535));
}

bool isCharacter(uint16_t code) {
    return code == dtype::Char || code == dtype::Varchar || code == dtype::LongVarchar || code == dtype::Clob ||
           code == dtype::Json || code == dtype::Xml;
}

// The metadata parcels of a result: the form the client asked for (statement information when
// its options say so, the extended column form with LOB support, the short form otherwise).
std::vector<Bytes> metadataParcels(const std::vector<EngineColumn>& cols, const Bytes& options) {
    const bool declared = std::all_of(cols.begin(), cols.end(), [](const EngineColumn& c) { return c.declared.has_value(); });
    const bool wantSIP = options.size() > 5 && options[5] == 'Y';
    const bool useLOB = !options.empty() && options[0] == 'M';
    if (declared && wantSIP) {
        Bytes info;
        ByteWriter w(info);
        uint16_t position = 0;
        for (const auto& col : cols)
            w.bytes(statementInfoItem(StatementInfoUse::ResultColumn, "", "", col.name, ++position, *col.declared));
        return {parcel(kStatementInfo, info), parcel(kStatementInfoEnd, {})};
    }
    Bytes info(8, 0);
    ByteWriter iw(info);
    iw.u16(0);
    iw.u16(static_cast<uint16_t>(cols.size()));
    const bool extended = declared && useLOB;
    for (const auto& col : cols) {
        iw.u16(col.type);
        if (extended) {
            const ColumnType& t = *col.declared;
            if (t.code == dtype::Decimal) {
                iw.u32(t.precision);
                iw.u32(t.scale);
            } else if (t.code >= dtype::PeriodDate && t.code <= dtype::PeriodTimestampTz) {
                iw.u32(static_cast<uint32_t>(t.byteCount));
                iw.u32(t.scale);
            } else {
                iw.u64(t.byteCount);
            }
            iw.u8(isCharacter(t.code) ? 1 : 0);
            iw.u8(0);
        } else {
            iw.u16(col.declared ? shortLength(*col.declared) : col.lengthField);
        }
        iw.bytes(text16(col.name));
        iw.bytes(text16(""));
        iw.bytes(text16(col.name));
    }
    return {parcel(extended ? kPrepInfoX : kPrepInfo, info)};
}

Bytes failureBody(uint16_t statement, uint16_t code, const std::string& text) {
    Bytes body;
    ByteWriter w(body);
    w.u16(statement);
    w.u16(0);
    w.u16(code);
    w.u16(static_cast<uint16_t>(std::min<size_t>(text.size(), 65000)));
    w.text(std::string_view(text).substr(0, 65000));
    return body;
}

}  // namespace

Reply RequestEngine::respond(Conn& c, uint8_t kind, const std::string& text, const std::vector<Row>& rows,
                             const std::string& missingFile) {
    c.pending.clear();
    if (!missingFile.empty()) {
        // The request cannot run without the file it named.
        EngineStatement s;
        s.failureCode = 3580;
        s.failureText = "The file " + missingFile + " requested from the client did not arrive.";
        return respondWith(c, kind, {std::move(s)});
    }
    if (text == "<run startup>") return respondWith(c, kind, {EngineStatement{}});
    const Ran ran = run(c, text, rows);
    return respondWith(c, kind, ran.statements());
}

Reply RequestEngine::respondWith(Conn& c, uint8_t kind, const std::vector<EngineStatement>& statements) {
    c.pending.clear();
    uint16_t number = 0;
    for (const auto& s : statements) {
        ++number;
        Bytes outcome;
        ByteWriter w(outcome);
        if (s.failureCode) {
            c.pending.push_back(parcel(kFailure, failureBody(static_cast<uint16_t>(number + s.failedRow), s.failureCode, s.failureText)));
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
        for (const auto& p : s.extraParcels) c.pending.push_back(p);
        if (!s.columns.empty()) {
            for (auto& p : metadataParcels(s.columns, c.options)) c.pending.push_back(std::move(p));
            // With LOB support a row larger than a response goes in pieces, one message each.
            const bool pieces = !c.options.empty() && c.options[0] == 'M';
            const size_t piece = c.responseLimit > 200 ? c.responseLimit - 100 : 100;
            for (const auto& r : s.rows) {
                if (!pieces || r.size() + 8 <= c.responseLimit) {
                    c.pending.push_back(parcel(kRecord, r));
                    continue;
                }
                for (size_t at = 0; at < r.size(); at += piece) {
                    const auto end = r.begin() + static_cast<std::ptrdiff_t>(std::min(r.size(), at + piece));
                    c.pending.push_back(parcel(kMultipartRecord, Bytes(r.begin() + static_cast<std::ptrdiff_t>(at), end)));
                }
                c.pending.push_back(parcel(kEndMultipartRecord, {}));
            }
        }
        c.pending.push_back(parcel(kEndStatement, {}));
    }
    c.pending.push_back(parcel(kEndRequest, {}));
    return nextMessage(c, kind);
}

// Asks for the next file or LOB of the request being elicited, or answers the request once
// everything has arrived.
Reply RequestEngine::elicitNext(Conn& c, uint8_t kind) {
    auto& e = *c.elicitation;
    Bytes body;
    ByteWriter w(body);
    uint16_t flavor = 0;
    if (e.nextFile < e.files.size()) {
        const std::string& name = e.files[e.nextFile];
        Elicited rec;
        rec.file = true;
        rec.name = name;
        m_elicited.push_back(std::move(rec));
        w.u8(0);  // language
        w.u8(1);  // file type
        w.u8(0);  // not supplied yet
        w.u8(0);
        w.u16(static_cast<uint16_t>(name.size()));
        w.text(name);
        flavor = kElicitFile;
    } else if (e.nextLob < e.lobs.size()) {
        Elicited rec;
        rec.token = e.lobs[e.nextLob].token;
        w.u32(static_cast<uint32_t>(rec.token));
        m_elicited.push_back(std::move(rec));
        flavor = kElicitData;
    } else {
        auto done = std::move(e);
        c.elicitation.reset();
        if (done.procedurePiece) return answerPiece(c, kind, done.lastPiece, done.missingFile);
        return respond(c, kind, done.text, done.rows, done.missingFile);
    }
    e.record = m_elicited.size() - 1;
    return message(c, kind, {parcel(flavor, body)});
}

std::vector<Reply> RequestEngine::elicitChunk(Conn& c, const Bytes& msg) {
    if (!c.elicitation) {
        c.pending.clear();
        return {message(c, kElicit, {parcel(kFailure, failureBody(1, 3130, "No data was requested from the client.")), parcel(kEndRequest, {})})};
    }
    auto& e = *c.elicitation;
    Elicited& rec = m_elicited[e.record];
    bool last = false;
    for (const auto& p : parcelsOf(msg)) {
        if (p.flavor == kEndMultipartData) last = true;
        if (p.flavor != kMultipartData) continue;
        std::span<const uint8_t> data = p.body;
        rec.chunks.push_back(data.size());
        if (!rec.file && rec.chunks.size() == 1) {
            // A LOB's first chunk starts with its length, which the client leaves at zero.
            rec.lengthPrefix = data.size() >= 8 && std::all_of(data.begin(), data.begin() + 8, [](uint8_t b) { return b == 0; });
            if (data.size() >= 8) data = data.subspan(8);
        }
        rec.data.insert(rec.data.end(), data.begin(), data.end());
    }
    if (!last) {
        ++rec.receipts;
        Bytes receipt = message(c, kElicit, {parcel(kElicitReceived, {})});
        if (m_receiptDelay.count() > 0) {
            m_mu.unlock();
            std::this_thread::sleep_for(m_receiptDelay);
            m_mu.lock();
        }
        return {receipt};
    }
    rec.complete = true;
    if (rec.file) {
        if (rec.data.empty()) e.missingFile = rec.name;
        if (e.procedurePiece) c.procedure.files.push_back(rec.data);
        ++e.nextFile;
    } else {
        const auto& lob = e.lobs[e.nextLob++];
        WireValue& v = e.rows[lob.row][lob.column];
        v.bytes = rec.data;
        v.type = v.type == dtype::BlobDeferred ? dtype::Blob
                 : v.type == dtype::XmlDeferred ? dtype::Xml
                 : v.type == dtype::JsonDeferred ? dtype::Json
                                                 : dtype::Clob;
    }
    return {elicitNext(c, kElicit)};
}

std::vector<Reply> RequestEngine::start(Conn& c, const Bytes& msg) {
    // A benchmark's rows are counted, not walked into parcels one by one. A message of rows carries
    // no request parcel, so it is never a procedure piece and need not be read as one first.
    if (auto acknowledged = loading().acknowledge(c.id, msg)) {
        m_rowMessages.push_back({acknowledged->activityCount, msg.size()});
        return {respondWith(c, kStart, {std::move(*acknowledged)})};
    }
    if (auto reply = procedurePiece(c, msg)) return {std::move(*reply)};
    std::string text;
    bool haveText = false;
    std::optional<std::expected<std::vector<ParamDesc>, std::string>> params;
    std::vector<std::span<const uint8_t>> data;
    c.options.clear();
    const auto parcels = parcelsOf(msg);
    for (const auto& p : parcels) {
        if (p.flavor == kIndicReq || p.flavor == kRequest) {
            text.assign(p.body.begin(), p.body.end());
            haveText = true;
        } else if (p.flavor == kRunStartup) {
            text = "<run startup>";
            haveText = true;
        } else if (p.flavor == kOptions) {
            c.options.assign(p.body.begin(), p.body.end());
        } else if (p.flavor == kStatementInfo) {
            params = parseStatementInfo(p.body);
        } else if (p.flavor == kDataInfo || p.flavor == kDataInfoX) {
            params = parseDataInfo(p.body, p.flavor == kDataInfoX);
        } else if (p.flavor == kIndicData || p.flavor == kMultipartIndicData) {
            data.push_back(p.body);
        } else if ((p.flavor == kBigResp || p.flavor == kBigKeepResp) && p.body.size() == 4) {
            c.responseLimit = ByteReader(p.body).u32().value_or(65000);
        } else if (p.flavor == kResp && p.body.size() == 2) {
            c.responseLimit = ByteReader(p.body).u16().value_or(65000);
        }
    }
    c.responseLimit = std::max<uint32_t>(c.responseLimit, 64);
    if (!haveText && !data.empty()) {
        if (auto loaded = loading().data(c.id, data)) {
            m_rowMessages.push_back({data.size(), msg.size()});
            return {respondWith(c, kStart, {std::move(*loaded)})};
        }
    }
    m_requests.push_back(haveText ? text : "<none>");
    c.pending.clear();
    c.elicitation.reset();

    // The bound values: one row per data parcel, read by the description that came with them.
    std::vector<Row> rows;
    std::string badData;
    if (!data.empty() && !params) badData = "the data parcel came without a description of its fields";
    else if (params && !*params) badData = params->error();
    for (const auto& body : data) {
        if (!badData.empty()) break;
        auto row = decodeDataParcel(body, **params);
        if (!row) badData = row.error();
        else rows.push_back(std::move(*row));
    }
    m_rowMessages.push_back({rows.size(), msg.size()});
    if (!badData.empty()) {
        return {message(c, kStart,
                        {parcel(kFailure, failureBody(1, 2673, "The source parcel length does not match data that was defined: " + badData + ".")),
                         parcel(kEndRequest, {})})};
    }

    if (c.exportPartition) return {exportBlock(c, text)};
    if (c.connectFunction == 1)
        if (auto answer = controlRequest(c, text, rows)) return {*answer};

    Conn::Elicitation e;
    e.files = filesToElicit(text);
    for (size_t r = 0; r < rows.size(); ++r)
        for (size_t col = 0; col < rows[r].size(); ++col) {
            const WireValue& v = rows[r][col];
            if (!v.null && isDeferredLob(v.type) && v.bytes.size() == 4)
                e.lobs.push_back({r, col, static_cast<int32_t>(ByteReader(v.bytes).u32().value_or(0))});
        }
    if (!e.files.empty() || !e.lobs.empty()) {
        e.text = text;
        e.rows = std::move(rows);
        c.elicitation = std::move(e);
        return {elicitNext(c, kStart)};
    }

    bool hold = false;
    std::chrono::milliseconds delay{0};
    if (auto it = m_scripts.find(text); it != m_scripts.end()) {
        hold = it->second.hold;
        delay = it->second.delay;
    }
    if (hold) {
        // The response waits in the stream until an Abort drops it.
        respond(c, kStart, text, rows, "");
        c.held = true;
        ++m_held;
        m_cv.notify_all();
        return {};
    }
    Reply first = respond(c, kStart, text, rows, "");
    if (delay.count() > 0) {
        m_mu.unlock();
        std::this_thread::sleep_for(delay);
        m_mu.lock();
    }
    return {first};
}

std::vector<Bytes> RequestEngine::handle(uint64_t connection, const Bytes& msg) {
    std::vector<Bytes> out;
    for (const auto& reply : serve(connection, msg)) out.push_back(reply.joined());
    return out;
}

std::vector<Reply> RequestEngine::serve(uint64_t connection, const Bytes& msg) {
    // Held by hand rather than by a guard: a delayed reply lets go of it while it waits.
    m_mu.lock();
    struct Unlock {
        std::mutex& m;
        ~Unlock() { m.unlock(); }
    } unlock{m_mu};
    Conn& c = m_conns[connection];
    c.id = connection;
    if (msg.size() < kHeader) return {};
    // Uploads that the engine elicited travel as responses; everything else is a request.
    if ((msg[1] & 0x7F) != (msg[2] == kElicit ? kResponseClass : kRequestClass)) return {};
    const uint32_t req = (uint32_t{msg[32]} << 24) | (uint32_t{msg[33]} << 16) | (uint32_t{msg[34]} << 8) | msg[35];
    switch (msg[2]) {
        case kStart: {
            c.requestNumber = req;
            const size_t before = m_requests.size();
            // Parcels of an earlier response that the client neither fetched nor cancelled: a
            // spool it left behind.
            const size_t left = c.pending.size();
            auto replies = start(c, msg);
            m_exchanges.push_back({"start", connection, req, m_requests.size() > before ? m_requests.back() : std::string(), left});
            return replies;
        }
        case kContinue: {
            auto parcels = parcelsOf(msg);
            const bool cancel = !parcels.empty() && parcels[0].flavor == kCancel;
            m_exchanges.push_back({cancel ? "cancel" : "continue", connection, req, {}});
            if (cancel) {
                ++m_cancels;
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
            ++m_continues;
            return {nextMessage(c, kContinue)};
        }
        case kElicit: return elicitChunk(c, msg);
        case kAbort: {
            ++m_aborts;
            m_exchanges.push_back({"abort", connection, req, {}});
            {
                auto parcels = parcelsOf(msg);
                m_abortFlavors.push_back(parcels.empty() ? 0 : parcels[0].flavor);
            }
            c.pending.clear();
            c.elicitation.reset();
            if (c.held) {
                c.held = false;
                --m_held;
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
    // A scripted stall of one session of a bulk load answers nothing more on it.
    if (m_utility && m_utility->loadFaultStalls(session.connection, false)) return {};
    {
        std::lock_guard lock(m_mu);
        Conn& c = m_conns[id];
        c.sessionNumber = session.sessionNumber;
        c.connection = session.connection;
        if (auto it = session.state.find(kUtilityRoleState); it != session.state.end()) {
            const auto& role = std::any_cast<const UtilityRole&>(it->second);
            c.connectFunction = role.connectFunction;
            c.lsn = role.logonSequenceNumber;
            c.exportPartition = upper(role.partition) == "EXPORT";
        }
        c.inTransaction = session.inTransaction;
    }
    Action a;
    a.replies = serve(id, message);
    std::lock_guard lock(m_mu);
    session.inTransaction = m_conns[id].inTransaction;
    return a;
}

BulkLoading& RequestEngine::loading() {
    if (!m_loading) {
        m_loading = std::make_shared<BulkLoading>(m_sql);
        m_loading->setUtilitySessions(m_utility);
        m_loading->setStoring(m_store);
    }
    return *m_loading;
}

void RequestEngine::setUtilitySessions(const UtilitySessions* sessions) {
    std::lock_guard lock(m_mu);
    m_utility = sessions;
    loading().setUtilitySessions(sessions);
}

void RequestEngine::setLoadingKnobs(const LoadingKnobs& knobs) {
    std::lock_guard lock(m_mu);
    loading().setKnobs(knobs);
}

std::vector<LoadMessage> RequestEngine::loadMessages() const {
    std::lock_guard lock(m_mu);
    return m_loading ? m_loading->messages() : std::vector<LoadMessage>{};
}

void installRequestEngine(Gateway& gateway, std::shared_ptr<RequestEngine> engine) {
    for (uint8_t kind : {kStart, kContinue, kAbort, kElicit})
        gateway.setHandler(kind, [engine](Session& s, const Bytes& m) { return engine->handle(s, m); });
}

}  // namespace vellamar::gateway
