/*
 * Answers the messages a client sends on a connection and records them so that tests can look at
 * them afterwards. A message enters through either handle overload and reaches serve, which locks
 * the engine and dispatches on the message kind. A Start goes through bulk loads, procedure
 * pieces, exports and elicitation before it is answered as an ordinary request; response parcels
 * that did not fit wait in the connection's pending queue for Continue messages. While client
 * files or LOBs are outstanding, elicitNext and elicitChunk alternate until the stored request can
 * be answered. One mutex guards the connections, scripts and records, and it is released only
 * during scripted waits.
 */
#include "testing/gateway/request_engine.hpp"

#include <algorithm>
#include <thread>

#include "testing/gateway/bulk_loading.hpp"
#include "testing/gateway/data_parcel.hpp"
#include "testing/gateway/export_server.hpp"

#include "testing/gateway/gateway.hpp"
#include "testing/gateway/request_engine_internal.hpp"

namespace vellamar::gateway {

namespace {

using namespace request_engine_detail;

// The body is a view into the received message, so a Parcel must not outlive the bytes it was read
// from.
struct Parcel {
    uint16_t flavor;
    std::span<const uint8_t> body;
};

// The parcels of a message; stops at the first one that does not fit.
std::vector<Parcel> parcelsOf(const Bytes& m) {
    std::vector<Parcel> out;
    // Clamping the offset makes a message shorter than the header yield an empty range, where
    // subspan past the end would be undefined.
    ByteReader r(std::span<const uint8_t>(m).subspan(std::min(kHeader, m.size())));
    while (!r.atEnd()) {
        auto f = r.u16();
        auto n16 = r.u16();
        if (!f || !n16) break;
        size_t header = 4, total = *n16;
        // The high bit of the flavor marks the 8-byte header: the 16-bit length is then ignored
        // and a 32-bit one follows. Both lengths count the header itself, so a long parcel with
        // length 20 has a body of 12 bytes.
        if (*f & 0x8000) {
            auto n32 = r.u32();
            if (!n32) break;
            header = 8;
            total = *n32;
        }
        // A length below the header size, such as 3 with a 4-byte header, would wrap around in the
        // unsigned subtraction below.
        if (total < header) break;
        auto body = r.bytes(total - header);
        if (!body) break;
        out.push_back({static_cast<uint16_t>(*f & 0x7FFF), *body});
    }
    return out;
}

}  // namespace

// Scripting the same text again replaces the earlier script. The lookup in start compares the
// whole text, so a difference in spacing or case means no match.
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
// Waiting releases the mutex, so the connection that is to be held can still be served. Returns at
// once when a request is already held, and false when the timeout passes without one.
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

// The flag is kept here as well as handed on, because loading() passes it to a bulk loader it has
// to create.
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

// Runs with no bound values and under the same mutex as the connections' requests, so it waits for
// a message being served unless that one is in a scripted delay.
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

// Drops the connection's unsent parcels and unfinished elicitation with it; the recorded requests,
// exchanges and uploads belong to the engine and stay.
void RequestEngine::connectionClosed(uint64_t connection) {
    std::lock_guard lock(m_mu);
    m_conns.erase(connection);
}

// Asks for the next file or LOB of the request being elicited, or answers the request once
// everything has arrived.
Reply RequestEngine::elicitNext(Conn& c, uint8_t kind) {
    // The caller must have set c.elicitation. All files are asked for before the first LOB, and
    // the two indexes advance only in elicitChunk when a transfer is complete.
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
        // The contents are moved out before the reset because e refers into the optional and would
        // dangle. The connection is then no longer eliciting by the time the request is answered.
        auto done = std::move(e);
        c.elicitation.reset();
        if (done.procedurePiece) return answerPiece(c, kind, done.lastPiece, done.missingFile);
        return respond(c, kind, done.text, done.rows, done.missingFile);
    }
    // An index rather than a pointer, since m_elicited grows with transfers of other connections
    // and may move its elements.
    e.record = m_elicited.size() - 1;
    return message(c, kind, {parcel(flavor, body)});
}

// Takes one upload message: appends its data parcels to the record of the transfer under way, then
// sends a receipt if the end parcel has not come yet. With the end parcel it stores the result and
// lets elicitNext ask for the next item or answer the request.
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
        // The size is noted before the length prefix is cut off, so a first LOB chunk of 108 bytes
        // is recorded as 108 but adds 100 bytes to the data.
        rec.chunks.push_back(data.size());
        if (!rec.file && rec.chunks.size() == 1) {
            // A LOB's first chunk starts with its length, which the client leaves at zero.
            rec.lengthPrefix = data.size() >= 8 && std::all_of(data.begin(), data.begin() + 8, [](uint8_t b) { return b == 0; });
            // The 8 bytes are removed whatever they hold; lengthPrefix tells whether they were
            // zero. A first chunk shorter than 8 bytes is kept whole.
            if (data.size() >= 8) data = data.subspan(8);
        }
        rec.data.insert(rec.data.end(), data.begin(), data.end());
    }
    if (!last) {
        ++rec.receipts;
        // Built before the mutex is released, so that nothing of the connection or the record is
        // read after the wait.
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
        // An empty upload counts as a file the client could not supply. Its name travels with the
        // elicitation and reaches respond or answerPiece at the end; other files are still asked
        // for first.
        if (rec.data.empty()) e.missingFile = rec.name;
        if (e.procedurePiece) c.procedure.files.push_back(rec.data);
        ++e.nextFile;
    } else {
        // The row and column noted in start lead back to the bound value, which receives the
        // uploaded bytes in place of its token.
        const auto& lob = e.lobs[e.nextLob++];
        WireValue& v = e.rows[lob.row][lob.column];
        v.bytes = rec.data;
        // The type must change along with the bytes, or the value would still be marked as
        // deferred. Deferred types other than BLOB, XML and JSON become CLOB.
        v.type = v.type == dtype::BlobDeferred ? dtype::Blob
                 : v.type == dtype::XmlDeferred ? dtype::Xml
                 : v.type == dtype::JsonDeferred ? dtype::Json
                                                 : dtype::Clob;
    }
    return {elicitNext(c, kElicit)};
}

// Sorts a Start message by what it carries, and the order of the checks matters: bulk rows and
// procedure pieces return before the ordinary request is recorded, and exports and control
// requests return before any elicitation or script is considered.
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
    // Two levels of failure: an empty optional means no description parcel came, while an error
    // inside it means one came but could not be read. If several come, the last one counts.
    std::optional<std::expected<std::vector<ParamDesc>, std::string>> params;
    std::vector<std::span<const uint8_t>> data;
    // Options hold for one request only, so those of the previous Start are dropped. The response
    // limit is not reset here: a request that names none keeps the connection's earlier one.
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
    // A floor under the client's figure: a request asking for 10 bytes gets 64.
    c.responseLimit = std::max<uint32_t>(c.responseLimit, 64);
    if (!haveText && !data.empty()) {
        if (auto loaded = loading().data(c.id, data)) {
            m_rowMessages.push_back({data.size(), msg.size()});
            return {respondWith(c, kStart, {std::move(*loaded)})};
        }
    }
    m_requests.push_back(haveText ? text : "<none>");
    // A new Start gives up what the earlier request left behind, both unfetched parcels and a
    // half-finished elicitation.
    c.pending.clear();
    c.elicitation.reset();

    // The bound values: one row per data parcel, read by the description that came with them.
    std::vector<Row> rows;
    std::string badData;
    if (!data.empty() && !params) badData = "the data parcel came without a description of its fields";
    else if (params && !*params) badData = params->error();
    // Stops at the first row that cannot be decoded and keeps those before it. With five data
    // parcels of which the third is bad, two rows are recorded and the request is answered with a
    // failure.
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

    // On an export session every request text is a block request, so it must not reach the
    // statement parsing or the scripts below.
    if (c.exportPartition) return {exportBlock(c, text)};
    if (c.connectFunction == 1)
        if (auto answer = controlRequest(c, text, rows)) return {*answer};

    Conn::Elicitation e;
    e.files = filesToElicit(text);
    // LOBs are listed row by row, so two rows with a deferred LOB in column 1 give (0,1) and then
    // (1,1). Only a non-null value of exactly 4 bytes is taken as a token.
    for (size_t r = 0; r < rows.size(); ++r)
        for (size_t col = 0; col < rows[r].size(); ++col) {
            const WireValue& v = rows[r][col];
            if (!v.null && isDeferredLob(v.type) && v.bytes.size() == 4)
                e.lobs.push_back({r, col, static_cast<int32_t>(ByteReader(v.bytes).u32().value_or(0))});
        }
    // The text and rows are parked in the connection because the answer comes only after later
    // messages. The hold and delay read below are therefore not applied to such a request.
    if (!e.files.empty() || !e.lobs.empty()) {
        e.text = text;
        e.rows = std::move(rows);
        c.elicitation = std::move(e);
        return {elicitNext(c, kStart)};
    }

    bool hold = false;
    std::chrono::milliseconds delay{0};
    if (auto it = m_scripts.find(text); it != m_scripts.end()) {
        // Copied out so that the iterator into m_scripts is not needed once the mutex is released,
        // when another thread may replace the script.
        hold = it->second.hold;
        delay = it->second.delay;
    }
    if (hold) {
        // The response waits in the stream until an Abort drops it.
        respond(c, kStart, text, rows, "");
        c.held = true;
        ++m_held;
        // Wakes waitHeld, which can go on only after serve has released the mutex.
        m_cv.notify_all();
        return {};
    }
    Reply first = respond(c, kStart, text, rows, "");
    if (delay.count() > 0) {
        // Other connections are served during the wait. The mutex must be taken again before
        // returning, because serve unlocks it on the way out.
        m_mu.unlock();
        std::this_thread::sleep_for(delay);
        m_mu.lock();
    }
    return {first};
}

// Joins the parts of each reply into one byte string. It sets no session facts, so a connection
// used only through this overload keeps the default logon role and never takes the export or
// control paths.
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
        // Runs on every return and on exceptions, so code below that lets go of the mutex has to
        // hold it again before it leaves.
        ~Unlock() { m.unlock(); }
    } unlock{m_mu};
    Conn& c = m_conns[connection];
    c.id = connection;
    if (msg.size() < kHeader) return {};
    // Uploads that the engine elicited travel as responses; everything else is a request.
    if ((msg[1] & 0x7F) != (msg[2] == kElicit ? kResponseClass : kRequestClass)) return {};
    // The request number is big-endian: bytes 00 00 01 02 give 258.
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
            // Cancel shares its message kind with Continue and is told apart by the first parcel
            // alone; a message without parcels counts as a Continue.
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
        // Uploads are not entered in m_exchanges; their trace is the record in m_elicited.
        case kElicit: return elicitChunk(c, msg);
        case kAbort: {
            ++m_aborts;
            m_exchanges.push_back({"abort", connection, req, {}});
            {
                auto parcels = parcelsOf(msg);
                // Zero is recorded for an Abort without parcels, so the list keeps one entry per
                // Abort.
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

// Copies the session's logon role and transaction state into the connection, serves the message,
// and copies the transaction state back, so a change made while serving reaches the session.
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
    // serve locks the mutex itself and std::mutex is not recursive, so the guard above must have
    // ended its scope by now.
    a.replies = serve(id, message);
    std::lock_guard lock(m_mu);
    session.inTransaction = m_conns[id].inTransaction;
    return a;
}

// Creates the bulk loader on first use and gives it the settings made so far, so setters may be
// called before any load begins. It takes no lock: the caller must hold m_mu.
BulkLoading& RequestEngine::loading() {
    if (!m_loading) {
        m_loading = std::make_shared<BulkLoading>(m_sql);
        m_loading->setUtilitySessions(m_utility);
        m_loading->setStoring(m_store);
    }
    return *m_loading;
}

// The engine keeps only the pointer, so the registry must outlive its use here or be replaced
// first.
void RequestEngine::setUtilitySessions(const UtilitySessions* sessions) {
    std::lock_guard lock(m_mu);
    m_utility = sessions;
    loading().setUtilitySessions(sessions);
}

void RequestEngine::setLoadingKnobs(const LoadingKnobs& knobs) {
    std::lock_guard lock(m_mu);
    loading().setKnobs(knobs);
}

// A const method cannot create the loader through loading(), so before its first use the list is
// simply empty.
std::vector<LoadMessage> RequestEngine::loadMessages() const {
    std::lock_guard lock(m_mu);
    return m_loading ? m_loading->messages() : std::vector<LoadMessage>{};
}

// Each handler holds its own shared pointer, which keeps the engine alive as long as the handler
// exists. Elicit is registered too, since without it the uploads the engine asks for would not
// reach it.
void installRequestEngine(Gateway& gateway, std::shared_ptr<RequestEngine> engine) {
    for (uint8_t kind : {kStart, kContinue, kAbort, kElicit})
        gateway.setHandler(kind, [engine](Session& s, const Bytes& m) { return engine->handle(s, m); });
}

}  // namespace vellamar::gateway
