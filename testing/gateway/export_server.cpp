// The database's side of a bulk export: the control session begins it and runs the SELECT, whose
// result is cut into blocks of rows; the export sessions that joined the control session fetch
// the blocks, by number with spool, or one after another without spool until error 9112.
#include "testing/gateway/export_server.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "common/bytes.hpp"
#include "testing/gateway/gateway.hpp"
#include "testing/gateway/messages.hpp"
#include "testing/gateway/request_engine.hpp"

namespace vellamar::gateway {

namespace {

// Parcel flavors of the answers built here; spoil also compares a reply's first parcel with
// kSuccess before it changes a count.
constexpr uint16_t kSuccess = 8, kFailure = 9, kRecord = 10, kEndStatement = 11, kEndRequest = 12;
// The control session's SELECT is answered with kActivityNoSpool in a job without spool and with
// kActivitySelect otherwise; block answers carry kActivitySelect in both modes.
constexpr uint16_t kActivitySelect = 1, kActivityBegin = 74, kActivityEnd = 75, kActivityNoSpool = 196;

Bytes parcelOf(uint16_t flavor, const Bytes& body) { return makeParcel(flavor, body); }

// The body has 14 bytes: statement 2, count 4, zero 2, columns 2, activity 2, zero 2. spoil
// depends on the count starting right after the statement number, so a change of this order must
// be made there too.
Bytes successBody(uint16_t statement, uint64_t count, uint16_t columns, uint16_t activity) {
    Bytes b;
    ByteWriter w(b);
    w.u16(statement);
    w.u32(static_cast<uint32_t>(count));
    w.u16(0);
    w.u16(columns);
    w.u16(activity);
    w.u16(0);
    return b;
}

// Builds the body alone; callers wrap it in a kFailure parcel. The text length is a 16-bit field,
// so the text must stay within 65535 bytes.
Bytes failureOf(uint16_t statement, uint16_t code, const std::string& text) {
    Bytes b;
    ByteWriter w(b);
    w.u16(statement);
    w.u16(0);
    w.u16(code);
    w.u16(static_cast<uint16_t>(text.size()));
    w.text(text);
    return b;
}

// The casts to unsigned char are needed because isspace and toupper are undefined for negative
// char values. A text of blanks alone gives an empty string.
std::string upperTrimmed(const std::string& s) {
    size_t a = 0, e = s.size();
    while (a < e && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (e > a && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    std::string u = s.substr(a, e - a);
    for (auto& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return u;
}

// Room left in a message for the parcels around a block's records: its Success parcel in the
// first message, End Statement and End Request in the last.
constexpr size_t kFrameReserve = 64;

}  // namespace

// Packs a block's rows into runs of Record parcels, each sized for one message, and keeps them per
// response limit. Later requests for the same block and limit get the kept runs, so the returned
// reference points into `blocks`.
const std::vector<std::shared_ptr<const Bytes>>& RequestEngine::framedBlock(ExportBlocks& blocks, size_t index, uint32_t responseLimit) {
    auto& perBlock = blocks.framed[responseLimit];
    if (perBlock.empty()) perBlock.resize(blocks.rows.size());
    auto& runs = perBlock[index];
    // An empty entry means the block has not been framed for this limit yet; a block without rows
    // has nothing to frame.
    if (!runs.empty() || blocks.rows[index].empty()) return runs;
    // A limit of 1000 leaves 936 bytes for records. Limits up to 128 are used whole, as the
    // subtraction would leave little room or, below 64, wrap around.
    const size_t room = responseLimit > 2 * kFrameReserve ? responseLimit - kFrameReserve : responseLimit;
    Bytes run;
    for (const auto& row : blocks.rows[index]) {
        Bytes p = parcelOf(kRecord, row);
        // The run is closed before the parcel that would overfill it. With room 936 and a run of
        // 900 bytes, a 50-byte parcel starts the next run; a parcel larger than the room still
        // forms a run of its own.
        if (!run.empty() && run.size() + p.size() > room) runs.push_back(std::make_shared<const Bytes>(std::exchange(run, {})));
        run.insert(run.end(), p.begin(), p.end());
    }
    if (!run.empty()) runs.push_back(std::make_shared<const Bytes>(std::move(run)));
    return runs;
}

void RequestEngine::setExportBlockRows(size_t rows) {
    std::lock_guard lock(m_mu);
    // At least one row per block: the cutting loop in controlRequest advances by this number and
    // would never end with zero.
    m_exportBlockRows = std::max<size_t>(rows, 1);
}

std::vector<RequestEngine::ExportRequest> RequestEngine::exportRequests() const {
    std::lock_guard lock(m_mu);
    return m_exportRequests;
}

// Handles the control session's part of an export and returns nullopt for any request that is not
// one, leaving it to the caller. Jobs are kept under c.lsn, which is also how exportBlock finds
// them. No lock is taken here, although setExportBlockRows guards m_exportBlockRows with m_mu.
std::optional<Reply> RequestEngine::controlRequest(Conn& c, const std::string& text, const std::vector<Row>& rows) {
    const std::string u = upperTrimmed(text);
    auto answer = [&](uint16_t activity) {
        // Whatever an earlier request left pending is dropped, so the new answer starts with its
        // own Success parcel.
        c.pending.clear();
        c.pending.push_back(parcelOf(kSuccess, successBody(1, 0, 0, activity)));
        c.pending.push_back(parcelOf(kEndStatement, {}));
        c.pending.push_back(parcelOf(kEndRequest, {}));
        return nextMessage(c, 5);
    };
    if (u.rfind("BEGIN RUSHOUTPUT", 0) == 0) {
        ExportJob job;
        job.noSpool = u.find("WITH NO SPOOL") != std::string::npos;
        // A second BEGIN under the same number replaces the job, so its statements and hand-out
        // positions start afresh.
        m_exports[c.lsn] = std::move(job);
        return answer(kActivityBegin);
    }
    if (u == "END RUSHOUTPUT") {
        m_exports.erase(c.lsn);
        return answer(kActivityEnd);
    }
    auto it = m_exports.find(c.lsn);
    // Only the first SELECT after BEGIN becomes the export: once the job has statements, later
    // requests fall through. If the first statement failed, the job is still empty and another
    // SELECT can be tried.
    if (it == m_exports.end() || !it->second.statements.empty() || u.rfind("SEL", 0) != 0) return std::nullopt;
    ExportJob& job = it->second;
    c.pending.clear();
    auto cut = [this](const EngineStatement& s) {
        auto blocks = std::make_shared<ExportBlocks>();
        // Ten rows at four per block give rows 0-3, 4-7 and 8-9; a result without rows gives no
        // block at all.
        for (size_t at = 0; at < s.rows.size(); at += m_exportBlockRows) {
            const auto end = s.rows.begin() + static_cast<std::ptrdiff_t>(std::min(s.rows.size(), at + m_exportBlockRows));
            blocks->rows.emplace_back(s.rows.begin() + static_cast<std::ptrdiff_t>(at), end);
        }
        return blocks;
    };
    // The block size is part of the key because the cut depends on it: the same text after a
    // change of block size must be cut again.
    const std::string replayKey = std::to_string(m_exportBlockRows) + " " + text;
    // A scripted result is cut once and its blocks are shared by later jobs, together with the
    // runs framedBlock has kept for them.
    if (m_scripts.contains(text) && !m_exportReplays.contains(replayKey)) {
        auto& replay = m_exportReplays[replayKey];
        for (const auto& s : m_scripts[text].statements) replay.emplace_back(cut(s), static_cast<uint16_t>(s.columns.size()));
    }
    uint16_t number = 0;
    std::optional<Bytes> failure;
    if (auto replay = m_exportReplays.find(replayKey); replay != m_exportReplays.end()) {
        // The blocks are shared, but the zero gives each job its own handedOut position.
        for (const auto& [blocks, columns] : replay->second) job.statements.push_back({blocks, 0, columns});
    } else {
        // An unscripted request runs anew for each job, and its blocks belong to that job alone.
        const Ran ran = run(c, text, rows);
        for (const auto& s : ran.statements()) {
            if (s.failureCode) {
                // A failing statement ends the request after the statements before it.
                failure = parcelOf(kFailure, failureOf(static_cast<uint16_t>(job.statements.size() + 1), s.failureCode, s.failureText));
                break;
            }
            job.statements.push_back({cut(s), 0, static_cast<uint16_t>(s.columns.size())});
        }
    }
    for (const auto& st : job.statements) {
        ++number;
        // No rows go to the control session. With spool the count tells how many blocks can be
        // asked for; without spool it is zero, and the export sessions learn the end from error
        // 9112.
        c.pending.push_back(parcelOf(kSuccess, successBody(number, job.noSpool ? 0 : st.blocks->rows.size(), 0,
                                                           job.noSpool ? kActivityNoSpool : kActivitySelect)));
        c.pending.push_back(parcelOf(kEndStatement, {}));
    }
    if (failure) c.pending.push_back(std::move(*failure));
    c.pending.push_back(parcelOf(kEndRequest, {}));
    return nextMessage(c, 5);
}

// Answers one block request: four bytes of statement number, followed with spool by four bytes of
// block number. Every request is logged once in m_exportRequests, whether it succeeds or fails.
Reply RequestEngine::exportBlock(Conn& c, const std::string& raw) {
    c.pending.clear();
    ExportRequest rec;
    rec.connection = c.connection;
    rec.bytes = raw.size();
    auto fail = [&](uint16_t code, const std::string& why) {
        // The log entry holds what had been read when the request failed; fields not reached keep
        // their defaults.
        m_exportRequests.push_back(rec);
        c.pending.push_back(parcelOf(kFailure, failureOf(1, code, why)));
        c.pending.push_back(parcelOf(kEndRequest, {}));
        return nextMessage(c, 5);
    };
    auto it = m_exports.find(c.lsn);
    if (it == m_exports.end()) return fail(3706, "No RushOutput is running for this export session.");
    ExportJob& job = it->second;
    // This check guarantees the bytes for the reads below, whose results are dereferenced without
    // a test.
    if (raw.size() != (job.noSpool ? 4u : 8u)) return fail(3706, "The block request has the wrong length.");
    ByteReader r(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
    rec.statement = *r.u32();
    if (!job.noSpool) rec.block = *r.u32();
    if (rec.statement == 0 || rec.statement > job.statements.size()) return fail(3706, "The block request names no statement.");
    // Statements count from 1 on the wire; zero was refused above, so the subtraction cannot wrap.
    ExportStatement& st = job.statements[rec.statement - 1];
    size_t index = 0;
    if (job.noSpool) {
        // handedOut belongs to the job, not to the session, so each block goes to one session
        // only. With three blocks, the fourth request gets 9112 whichever session sends it.
        if (st.handedOut >= st.blocks->rows.size()) return fail(9112, "The export has no more data for this session.");
        index = st.handedOut++;
        rec.block = index + 1;
    } else {
        // Block numbers run from 1 to the number of blocks, so a statement without rows answers
        // 9112 even for block 1.
        if (rec.block == 0 || rec.block > st.blocks->rows.size()) return fail(9112, "The export has no block of that number.");
        index = rec.block - 1;
    }
    m_exportRequests.push_back(rec);
    const auto& block = st.blocks->rows[index];
    // Here the count is the number of rows in this block, whereas the control session's answer
    // counts blocks.
    c.pending.push_back(parcelOf(kSuccess, successBody(static_cast<uint16_t>(rec.statement), block.size(), st.columns, kActivitySelect)));
    for (const auto& run : framedBlock(*st.blocks, index, c.responseLimit)) c.pending.push_back(run);
    c.pending.push_back(parcelOf(kEndStatement, {}));
    c.pending.push_back(parcelOf(kEndRequest, {}));
    return nextMessage(c, 5);
}

std::optional<ExportFault> parseExportFault(const std::string& spec) {
    std::vector<std::string> parts;
    for (size_t at = 0;;) {
        // After two parts the search for colons stops, so the third keeps its own:
        // "control:stall:a:b" gives "control", "stall" and "a:b".
        const size_t colon = parts.size() < 2 ? spec.find(':', at) : std::string::npos;
        parts.push_back(spec.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    if (parts.size() < 2) return std::nullopt;
    ExportFault f;
    if (parts[0] == "blocks") f.where = ExportFault::Where::Blocks;
    else if (parts[0] == "logoff") f.where = ExportFault::Where::Logoff;
    else if (parts[0] == "control") f.where = ExportFault::Where::Control;
    else return std::nullopt;
    if (parts[1] == "stall") f.what = ExportFault::What::Stall;
    else if (parts[1] == "damage") f.what = ExportFault::What::Damage;
    else if (parts[1] == "count" && f.where == ExportFault::Where::Blocks) f.what = ExportFault::What::Count;
    else return std::nullopt;
    const std::string arg = parts.size() > 2 ? parts[2] : "";
    if (f.where == ExportFault::Where::Control) {
        if (arg.empty()) return std::nullopt;
        f.text = arg;
    } else if (!arg.empty()) {
        // "3:2" means session 3 from its second block request on; "3" alone leaves fromRequest at
        // 1.
        const size_t colon = arg.find(':');
        const std::string session = arg.substr(0, colon);
        const std::string from = colon == std::string::npos ? "" : arg.substr(colon + 1);
        // Digits only and at most six of them, so std::stoul can neither throw nor accept a sign.
        // An empty part fails too, which refuses a trailing colon as in "blocks:stall:1:".
        auto number = [](const std::string& t) { return !t.empty() && t.size() <= 6 && t.find_first_not_of("0123456789") == std::string::npos; };
        if (!number(session) || (colon != std::string::npos && (f.where != ExportFault::Where::Blocks || !number(from))))
            return std::nullopt;
        f.session = std::stoul(session);
        if (f.session == 0) return std::nullopt;
        if (!from.empty()) {
            f.fromRequest = std::stoul(from);
            if (f.fromRequest == 0) return std::nullopt;
        }
    }
    return f;
}

namespace {

// Which sessions the fault hits: export sessions are numbered by their first block request.
class FaultTarget {
public:
    explicit FaultTarget(ExportFault f) : fault_(std::move(f)) {}
    const ExportFault& fault() const { return fault_; }

    // Call it once per Start message, since it counts block requests as it goes.
    bool hitsStart(const Session& s, const Bytes& message) {
        const UtilityRole* role = roleOf(s);
        if (!role) return false;
        if (role->connectFunction == 1)
            return fault_.where == ExportFault::Where::Control && fault_.text != "logoff" &&
                   std::search(message.begin(), message.end(), fault_.text.begin(), fault_.text.end()) != message.end();
        if (upperTrimmed(role->partition) != "EXPORT") return false;
        // The conditions run left to right, so requests are counted only for the chosen session.
        // With session 2 and fromRequest 3, that session's first two answers pass and those from
        // the third on are hit.
        return fault_.where == ExportFault::Where::Blocks && ordinal(s) == fault_.session && requestsOf(s) >= fault_.fromRequest;
    }
    bool hitsLogoff(const Session& s) {
        const UtilityRole* role = roleOf(s);
        if (!role) return false;
        if (role->connectFunction == 1) return fault_.where == ExportFault::Where::Control && fault_.text == "logoff";
        if (upperTrimmed(role->partition) != "EXPORT") return false;
        return fault_.where == ExportFault::Where::Logoff && ordinal(s) == fault_.session;
    }

private:
    static const UtilityRole* roleOf(const Session& s) {
        auto it = s.state.find(kUtilityRoleState);
        return it == s.state.end() ? nullptr : std::any_cast<UtilityRole>(&it->second);
    }
    // Counts the session's block requests, this one included.
    size_t requestsOf(const Session& s) {
        std::lock_guard lock(mu_);
        return ++requests_[s.connection];
    }
    size_t ordinal(const Session& s) {
        std::lock_guard lock(mu_);
        // The new number is computed before the insertion, so the first connection gets 1; a
        // connection already known keeps its number.
        auto [it, added] = ordinals_.try_emplace(s.connection, ordinals_.size() + 1);
        (void)added;
        return it->second;
    }

    ExportFault fault_;
    // Guards the two maps, which the threads of several connections reach through the one shared
    // target.
    std::mutex mu_;
    std::map<int, size_t> ordinals_;
    std::map<int, size_t> requests_;
};

// The fault's change to the replies of a message that it hits.
void spoil(Action& a, ExportFault::What what, uint8_t otherKind) {
    if (a.replies.empty()) return;
    if (what == ExportFault::What::Stall) {
        // The action's other fields stay as they are: with no reply to write, the client waits on
        // an open connection.
        a.replies.clear();
        return;
    }
    // The pieces may be shared with the runs framedBlock keeps, so the change is made to a joined
    // copy.
    Bytes first = a.replies.front().joined();
    if (first.size() < kMessageHeader) return;
    if (what == ExportFault::What::Damage) {
        // Byte 2 of the header is the message kind, the same byte Gateway::reply picks its handler
        // by.
        first[2] = otherKind;
    } else {
        // The Success parcel of a block answer: its activity count after the statement number.
        constexpr size_t count = kMessageHeader + 4 + 2;
        // Only an answer that begins with Success has a count here; a Failure answer passes
        // unchanged.
        if (first.size() < count + 4 || ((first[kMessageHeader] << 8) | first[kMessageHeader + 1]) != kSuccess) return;
        // This is the second-highest byte of the count: 5 rows become 0x00FF0005, or 16711685.
        first[count + 1] = 0xFF;
    }
    a.replies.front() = Reply(std::move(first));
}

}  // namespace

void installExportFault(Gateway& gateway, std::shared_ptr<RequestEngine> engine, Handler logoff, ExportFault fault) {
    auto target = std::make_shared<FaultTarget>(std::move(fault));
    gateway.setHandler(kind::Start, [engine, target](Session& s, const Bytes& m) {
        // The engine handles the message before the fault applies, so its job state and request
        // log advance even when the answer is withheld.
        Action a = engine->handle(s, m);
        if (target->hitsStart(s, m)) spoil(a, target->fault().what, kind::Logoff);
        return a;
    });
    gateway.setHandler(kind::Logoff, [logoff, target](Session& s, const Bytes& m) {
        Action a = logoff(s, m);
        if (target->hitsLogoff(s)) spoil(a, target->fault().what, kind::Start);
        return a;
    });
}

}  // namespace vellamar::gateway
