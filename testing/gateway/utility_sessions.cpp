/*
 * Registers the control sessions of bulk loads with the sessions that join them, and decides which
 * connection a scripted load fault hits. A caller reads the Connect body, then opens a control
 * session or joins one by its number, and holds the returned lease for as long as the session
 * lives. Dropping the lease marks the entry ended but keeps it, so the registry still shows
 * finished jobs. The fault queries look through the same entries, and all of this state sits
 * behind one mutex.
 */
#include "testing/gateway/utility_sessions.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <sstream>

#include "common/bytes.hpp"

namespace vellamar::gateway {

std::optional<ConnectFields> readConnectFields(std::span<const uint8_t> body) {
    // The fields read take 22 bytes: 16 of partition, 4 of sequence number and 2 of function. A
    // body must still have 24, and the last two are not looked at.
    if (body.size() < 24) return std::nullopt;
    ConnectFields f;
    f.partition.assign(body.begin(), body.begin() + 16);
    while (!f.partition.empty() && f.partition.back() == ' ') f.partition.pop_back();
    ByteReader r(body.subspan(16));
    auto lsn = r.u32();
    auto function = r.u16();
    if (!lsn || !function) return std::nullopt;
    f.logonSequenceNumber = *lsn;
    f.connectFunction = *function;
    return f;
}

namespace {

// Runs `onEnd` once, when the last copy of the lease goes.
UtilitySessions::Lease leaseEndingWith(std::function<void()> onEnd) {
    // Copying is deleted so that a second object cannot run `fn` again; lease copies share this
    // one object.
    struct Ending {
        explicit Ending(std::function<void()> f) : fn(std::move(f)) {}
        Ending(const Ending&) = delete;
        Ending& operator=(const Ending&) = delete;
        ~Ending() { fn(); }
        std::function<void()> fn;
    };
    // The shared pointer remembers how to destroy an `Ending` even when held as
    // `shared_ptr<void>`, so the destructor still runs.
    return std::make_shared<Ending>(std::move(onEnd));
}

}  // namespace

UtilitySessions::Lease UtilitySessions::openControl(int connection, uint32_t sessionNumber, uint32_t& lsn) {
    {
        std::lock_guard lock(m_state->mu);
        // After 4294967295 the counter wraps to 0, and the second increment moves it on to 1.
        if (++m_state->last == 0) ++m_state->last;
        lsn = m_state->last;
        m_state->controls[lsn] = Control{connection, sessionNumber, false, {}};
    }
    // `lsn` is the caller's variable, so its value is copied for later. The callback takes the
    // mutex itself, so a lease must not be dropped by a thread that holds it.
    return leaseEndingWith([weak = std::weak_ptr<State>(m_state), number = lsn] {
        auto st = weak.lock();
        if (!st) return;
        std::lock_guard lock(st->mu);
        if (auto it = st->controls.find(number); it != st->controls.end()) it->second.ended = true;
    });
}

bool iequalsAscii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

UtilitySessions::Lease UtilitySessions::join(uint32_t lsn, int connection, uint32_t sessionNumber, std::string partition,
                                             std::optional<size_t> most, bool* full) {
    size_t index = 0;
    {
        std::lock_guard lock(m_state->mu);
        auto it = m_state->controls.find(lsn);
        // Ended members still count, so a logoff frees no place. The limit is tested before the
        // control session is looked at: with `most` 0, even an unknown number reports full.
        if (most) {
            size_t joined = 0;
            if (it != m_state->controls.end())
                for (const auto& m : it->second.members) joined += iequalsAscii(m.partition, partition) ? 1 : 0;
            if (joined >= *most) {
                if (full) *full = true;
                return nullptr;
            }
        }
        if (it == m_state->controls.end() || it->second.ended) return nullptr;
        // Members are only ever appended, so this index keeps naming the same member when the
        // lease ends.
        index = it->second.members.size();
        it->second.members.push_back(Member{connection, sessionNumber, std::move(partition), false});
    }
    return leaseEndingWith([weak = std::weak_ptr<State>(m_state), lsn, index] {
        auto st = weak.lock();
        if (!st) return;
        std::lock_guard lock(st->mu);
        if (auto it = st->controls.find(lsn); it != st->controls.end() && index < it->second.members.size())
            it->second.members[index].ended = true;
    });
}

// Returns a copy, which later joins and endings do not change.
std::optional<UtilitySessions::Control> UtilitySessions::control(uint32_t lsn) const {
    std::lock_guard lock(m_state->mu);
    auto it = m_state->controls.find(lsn);
    if (it == m_state->controls.end()) return std::nullopt;
    return it->second;
}

std::map<uint32_t, UtilitySessions::Control> UtilitySessions::controls() const {
    std::lock_guard lock(m_state->mu);
    return m_state->controls;
}

// An empty outer optional means the line is malformed; an outer one holding an empty inner one
// means "clear the fault".
std::optional<std::optional<LoadFault>> parseLoadFault(const std::string& line) {
    std::istringstream in(line);
    std::string word, target, what;
    in >> word >> target;
    if (word != "loadfault" || target.empty()) return std::nullopt;
    if (target == "none") return std::optional<LoadFault>{};
    LoadFault f;
    const auto colon = target.find(':');
    // Without a colon this takes the whole target and the number stays 1; "sql:2" gives role "sql"
    // and number 2.
    const std::string role = target.substr(0, colon);
    if (role == "control") f.role = LoadRole::Control;
    else if (role == "sql") f.role = LoadRole::Sql;
    else if (role == "rushfill") f.role = LoadRole::RushFill;
    else return std::nullopt;
    if (colon != std::string::npos) f.number = std::stoi(target.substr(colon + 1));
    in >> what;
    if (what == "stall") f.kind = LoadFault::Kind::Stall;
    else if (what == "logoff") f.kind = LoadFault::Kind::StallLogoff;
    else if (what == "count") f.kind = LoadFault::Kind::Count;
    else return std::nullopt;
    for (std::string kv; in >> kv;) {
        if (kv.starts_with("after=")) f.after = std::stoi(kv.substr(6));
        else if (kv.starts_with("count=")) f.count = std::stoull(kv.substr(6));
        else return std::nullopt;
    }
    if (f.number < 1) return std::nullopt;
    return std::optional<LoadFault>(f);
}

void UtilitySessions::setLoadFault(std::optional<LoadFault> fault) {
    std::lock_guard lock(m_state->mu);
    // A new fault starts with no connection taken and no requests counted, whatever the previous
    // one had reached.
    m_state->fault = fault;
    m_state->faulted = 0;
    m_state->requests = 0;
}

bool UtilitySessions::targeted(const State& st, int connection) {
    if (!st.fault) return false;
    // Once a connection has taken the fault, it alone matches, so later jobs are left untouched.
    if (st.faulted != 0) return st.faulted == connection;
    const LoadFault& f = *st.fault;
    for (const auto& [lsn, control] : st.controls) {
        if (f.role == LoadRole::Control) {
            if (control.connection == connection) return true;
            continue;
        }
        // Counting restarts for each job and includes ended members. With partitions sql,
        // rushfill, sql, `Sql` number 2 is the third member.
        int seen = 0;
        for (const Member& m : control.members) {
            const bool rushfill = iequalsAscii(m.partition, "rushfill");
            if (rushfill != (f.role == LoadRole::RushFill)) continue;
            if (++seen == f.number) {
                if (m.connection == connection) return true;
                break;
            }
        }
    }
    return false;
}

bool UtilitySessions::loadFaultStalls(int connection, bool logoff) const {
    std::lock_guard lock(m_state->mu);
    State& st = *m_state;
    if (!targeted(st, connection) || st.fault->kind == LoadFault::Kind::Count) return false;
    // The connection takes the fault at its first query, even if the stall begins later.
    st.faulted = connection;
    if (st.fault->kind == LoadFault::Kind::StallLogoff) return logoff;
    // A stall that has begun goes on; until then the connection's messages are counted.
    if (st.requests > st.fault->after || logoff) return st.requests > st.fault->after;
    // With `after` 2, the first two requests give 1 and 2 and are answered; the third gives 3 and
    // stalls. The count then stays at 3.
    return ++st.requests > st.fault->after;
}

std::optional<uint64_t> UtilitySessions::loadFaultCount(int connection) const {
    std::lock_guard lock(m_state->mu);
    State& st = *m_state;
    // The kind is tested before the fault is taken, so asking for a count never claims a stall
    // fault.
    if (!targeted(st, connection) || st.fault->kind != LoadFault::Kind::Count) return std::nullopt;
    st.faulted = connection;
    return st.fault->count;
}

}  // namespace vellamar::gateway
