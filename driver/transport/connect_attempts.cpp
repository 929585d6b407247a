/*
 * Connects to a database host by trying its addresses and ports, several at a time if allowed, and
 * keeps the first socket that passes all tests. connectToHost builds the list of destinations,
 * AttemptLoop starts the attempts, and each reports to a WorkerThreadList when its connect ends.
 * The connecting thread then joins it and runs the certificate, upgrade and port tests itself, so
 * these never run in parallel within one call. Failed destinations go into a failure table, which
 * later calls consult to skip them for a while.
 */
#include "driver/transport/connect_attempts.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "driver/transport/connect_socket.hpp"

namespace vellamar::driver {

// The table that connectToHost uses when the hooks bring none of their own. Connections of the
// whole process share it, hence the lock in each method.
ConnectFailureTable g_mapConnectFailures;

// Returns a copy of the time, so the caller needs no lock to use it. Whether the entry is still
// recent is for the caller to judge.
std::optional<WallClock::time_point> ConnectFailureTable::get(const std::string& key) const {
    std::lock_guard lock(m_mu);
    auto it = m_map.find(key);
    if (it == m_map.end()) return std::nullopt;
    return it->second;
}

// A newer failure replaces the older one, which restarts the waiting time of that destination.
void ConnectFailureTable::put(const std::string& key, WallClock::time_point t) {
    std::lock_guard lock(m_mu);
    m_map[key] = t;
}

std::string ConnectFailureTable::formatSyncMap() const {
    std::lock_guard lock(m_mu);
    std::string s = "{";
    bool first = true;
    for (const auto& [k, v] : m_map) {
        if (!first) s += ", ";
        first = false;
        s += k + "=" + formatLogTime(v);
    }
    return s + "}";
}

// Destroying a std::thread that is still joinable ends the process, so the thread is joined here
// at the latest. Cancelling first keeps the join from waiting for the full connect timeout.
ConnectThread::~ConnectThread() {
    if (m_death.joinable()) {
        if (m_cancelConnect) m_cancelConnect();
        m_death.join();
    }
}

std::string ConnectThread::fieldsText() const {
    return formatText("{m_sockAddr:%v m_socket:%v m_durElapsedTime:%v m_err:%v m_timeFailure:%v m_sCertStatus:%v}", m_sockAddr,
                    static_cast<const void*>(m_socket.get()), formatDuration(m_durElapsedTime),
                    m_err ? m_err->text() : std::string("<nil>"), formatLogTime(m_timeFailure), m_sCertStatus);
}

// Hands the record over to the connecting thread. The lock also makes the fields written by the
// attempt visible there; after this call the attempt must not touch `t` again.
void WorkerThreadList::reportCompletion(ConnectThread* t) {
    {
        std::lock_guard lock(m_mon);
        m_listCompletedThreads.push_back(t);
    }
    m_cv.notify_all();
}

// A timeout of 0 waits without limit, so it may be used only while an attempt is running or has
// already reported. With a positive timeout the result can be empty.
std::vector<ConnectThread*> WorkerThreadList::waitForThreads(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mon);
    if (timeout.count() > 0) {
        // The condition is tested before waiting, so a report that came earlier is not missed, and
        // a spurious wake-up does not end the wait.
        m_cv.wait_for(lock, timeout, [&] { return !m_listCompletedThreads.empty(); });
    } else {
        m_cv.wait(lock, [&] { return !m_listCompletedThreads.empty(); });
    }
    std::vector<ConnectThread*> out;
    // Takes all finished attempts at once and leaves the list empty, so none is handed out twice.
    out.swap(m_listCompletedThreads);
    return out;
}

// The order matters, since candidateDestinations keeps it and attempts start in it: level 2 tries
// the database port first and HTTPS as the fallback, level 3 the other way round.
std::vector<uint32_t> portsForSSLModeLevel(const TransportParams& p) {
    switch (p.m_nSSLModeLevel) {
        case 1: return {p.M_uDbsPort};
        case 2: return {p.M_uDbsPort, p.M_uHTTPSPort};
        case 3: return {p.M_uHTTPSPort, p.M_uDbsPort};
        default: return {p.M_uHTTPSPort};
    }
}

namespace {

std::string debugTextOf(const ErrorOrigin* con) { return con ? con->debugText() : std::string(); }

const char* kindOf(const socketAddress& a) { return a.m_bUseHTTPS ? "HTTPS" : "Vellamar"; }

WallClock::time_point nowOf(const ConnectHooks& hooks) { return hooks.now ? hooks.now() : WallClock::now(); }

// One attempt, on its own thread or on the connecting one. It sets either the socket or the error
// with its time, then reports as its last act.
void runAttempt(const ErrorOrigin* con, const TransportParams& params, uint32_t timeoutMs, WorkerThreadList& list,
                ConnectThread* t, Context ctx, std::function<WallClock::time_point()> clock) {
    const LogBits log = params.log();
    {
        // The leave line reads the thread's record, which belongs to the list once reported.
        auto leave = traceEnterLeave(log.trace(), "ConnectThread.run",
                                     [con, t] { return formatText("%v thread=%+v", debugTextOf(con), t->fieldsText()); });
        // The duration uses the steady clock, which does not jump. The failure time uses the wall
        // clock, because candidateDestinations compares it with the wall clock later.
        auto start = std::chrono::steady_clock::now();
        auto sock = connectSocket(params, timeoutMs, ctx, t->m_sockAddr);
        t->m_durElapsedTime = std::chrono::steady_clock::now() - start;
        if (sock) {
            t->m_socket = std::move(*sock);
        } else {
            t->m_err = sock.error();
            t->m_timeFailure = clock ? clock() : WallClock::now();
        }
    }
    list.reportCompletion(t);
}

}  // namespace

// Tests a connected socket further on the connecting thread. A false result goes with an error in
// `t`, which takeFinished relies on to count and record the failure.
bool isUsableSocket(const ErrorOrigin* con, const TransportParams& params, const Context& logonCtx, ConnectThread& t,
                    const ConnectHooks& hooks) {
    const LogBits log = params.log();
    auto leave = traceEnterLeave(log.trace(), "isUsableSocket",
                                 [&] { return formatText("%v thread=%+v", debugTextOf(con), t.fieldsText()); });
    if (t.m_err) return false;
    auto failWith = [&](Error e) {
        // The first error stays: one that a hook has already stored in `t` is not overwritten, nor
        // is its time.
        if (!t.m_err) {
            t.m_err = std::move(e);
            t.m_timeFailure = nowOf(hooks);
        }
        return false;
    };
    const bool tls = t.m_sockAddr.m_bUseHTTPS;
    if (tls) {
        if (hooks.checkCert) {
            // The certificate is judged before the upgrade, so a refused server gets no upgrade
            // request.
            if (auto st = hooks.checkCert(t); !st) return failWith(st.error());
        }
        if (auto st = webSocketUpgrade(con, log, *t.m_socket, t.m_sockAddr, logonCtx, params.M_uConnectTimeoutMs, hooks.random); !st)
            return failWith(st.error());
    }
    const int level = params.m_nSSLModeLevel;
    if (log.debug())
        debugLog(formatText("Connection to %v m_nSSLModeLevel=%v bTLSSocket=%v", t.m_sockAddr, level, tls));
    // Only levels 2 and 3 have two ports to choose from; at the other levels there is no preferred
    // port to ask about.
    if (level != 2 && level != 3) return true;
    if (!hooks.configExchange) return true;

    auto offers = hooks.configExchange(*t.m_socket, logonCtx);
    if (!offers) return failWith(offers.error());
    if (log.debug())
        debugLog(formatText("Connection to %v m_nSSLModeLevel=%v bTLSSocket=%v isLegacyPortAvailable=%v isHTTPSPortAvailable=%v",
                          t.m_sockAddr, level, tls, offers->isLegacyPortAvailable, offers->isHTTPSPortAvailable));
    // At level 2 a TLS socket is the fallback. It is refused if the database says that its own
    // port is open, because then the failure to reach that port is the real problem to report.
    if (level == 2 && tls && offers->isLegacyPortAvailable)
        return failWith(makeDriverError(con, std::nullopt,
                                        formatText("sslmode=ALLOW cannot use HTTPS port %v connection because the database has Vellamar "
                                                 "port connections enabled, but a connection cannot be made on Vellamar port %v",
                                                 params.M_uHTTPSPort, params.M_uDbsPort)));
    // The mirror case: at level 3 a socket without TLS is kept only if the database does not offer
    // HTTPS.
    if (level == 3 && !tls && offers->isHTTPSPortAvailable)
        return failWith(makeDriverError(con, std::nullopt,
                                        formatText("sslmode=PREFER cannot use Vellamar port %v connection because the database has HTTPS "
                                                 "connections enabled, but a connection cannot be made on HTTPS port %v",
                                                 params.M_uDbsPort, params.M_uHTTPSPort)));
    return true;
}

namespace {

// Every address with every port in order, less the destinations that failed within the TTL and the
// ones already listed.
std::vector<socketAddress> candidateDestinations(const TransportParams& params, const std::vector<nameAddress>& addresses,
                                                 const std::vector<uint32_t>& ports, const ConnectFailureTable& failures,
                                                 const ConnectHooks& hooks) {
    const LogBits log = params.log();
    std::vector<socketAddress> candidates;
    const auto ttl = std::chrono::seconds(params.M_uConnectFailureTTL);
    const auto now = nowOf(hooks);
    // Ports vary fastest: addresses A and B with ports 1 and 2 give A:1, A:2, B:1, B:2.
    for (const auto& na : addresses) {
        for (uint32_t port : ports) {
            socketAddress dest = makeDatabaseSocketAddress(na, port, params.M_sHostName, params.M_uHTTPSPort);
            // The blocked time includes its start and excludes its end. With a TTL of 10 seconds,
            // a failure at 12:00:00 blocks up to 12:00:09.999 and not at 12:00:10. A TTL of 0
            // blocks nothing, and neither does a failure time later than `now`, as after the clock
            // was set back.
            if (auto t = failures.get(dest.m_sAddressAndPort); t && *t <= now && now < *t + ttl) {
                if (log.timing())
                    timingLog(formatText("Fail-fast connection attempt skipped due to failure at %v, %v will become usable at %v",
                                       formatLogTime(*t), dest.m_sAddressAndPort, formatLogTime(*t + ttl)));
                continue;
            }
            bool dup = std::any_of(candidates.begin(), candidates.end(),
                                   [&](const socketAddress& c) { return c.m_sAddressAndPort == dest.m_sAddressAndPort; });
            if (!dup) candidates.push_back(std::move(dest));
        }
    }
    if (log.debug()) {
        std::vector<std::string> texts;
        for (const auto& c : candidates) texts.push_back(c.String());
        debugLog(formatText("setSockAddrs=%v", texts));
    }
    return candidates;
}

// The attempts of one connectToHost, owned by the connecting thread. The worker list is declared
// before the attempts: an attempt's task reports to it until the attempt is joined.
class AttemptLoop {
public:
    AttemptLoop(const ErrorOrigin* con, const TransportParams& params, const Context& logonCtx, const ConnectHooks& hooks,
                ConnectFailureTable& failures, const std::vector<socketAddress>& candidates, ConnectOutcome& outcome)
        : m_con(con),
          m_params(params),
          m_logonCtx(logonCtx),
          m_hooks(hooks),
          m_failures(failures),
          m_candidates(candidates),
          m_outcome(outcome),
          m_log(params.log()),
          // A limit of 0 could never start an attempt and would wait forever: it counts as 1.
          m_limit(std::max<uint32_t>(params.M_uLCCLimit, 1)) {}

    // Starts attempts and takes the finished ones until one is chosen or none is left.
    void run() {
        for (;;) {
            // Past this line there is an attempt running or one that may start, because the limit
            // is at least 1. The unlimited wait below therefore has a report to wait for.
            if (m_chosen || (m_next == m_candidates.size() && m_alive.empty())) break;
            if (mayStartMore()) startNext();
            // While more may start, the wait lasts one interval at most and the next round adds an
            // attempt: with a limit of 3, attempts start at 0, 1 and 2 intervals if none finishes.
            // An interval of 0 means waiting until one finishes.
            auto done = m_workers.waitForThreads(mayStartMore() ? std::chrono::milliseconds(m_params.M_uLCCIntervalMs)
                                                                : std::chrono::milliseconds(0));
            // Several may have finished together. After one is chosen, takeFinished closes the
            // others untested.
            for (ConnectThread* raw : done) takeFinished(raw);
        }
    }

    // Cancels the attempts still running and closes what they opened.
    void discardAlive() {
        // All are cancelled before the first join, so that they wind down side by side instead of
        // one after the other.
        for (auto& t : m_alive) t->m_cancelConnect();
        for (auto& t : m_alive) {
            auto waitStart = std::chrono::steady_clock::now();
            // The join must come before the socket is looked at, since the attempt's thread may
            // still be setting it. Failures of these attempts are not recorded, so a cancelled
            // destination is not skipped next time.
            if (t->m_death.joinable()) t->m_death.join();
            if (t->m_socket) (void)t->m_socket->close();
            if (m_log.timing())
                timingLog(formatText("Discarded connection attempt to %v, waiting for thread took %v", t->m_sockAddr,
                                   formatElapsed(waitStart)));
        }
        m_alive.clear();
    }

    ConnectThread* chosen() const { return m_chosen.get(); }
    const std::optional<Error>& lastError() const { return m_lastErr; }

private:
    bool mayStartMore() const { return m_alive.size() < m_limit && m_next < m_candidates.size(); }

    void startNext() {
        ++m_outcome.m_nConnectAttempts;
        const socketAddress& dest = m_candidates[m_next++];
        if (m_log.timing())
            timingLog(formatText("Attempting %v connection %v to %v", kindOf(dest), m_outcome.m_nConnectAttempts, dest.m_sAddressAndPort));
        auto t = std::make_unique<ConnectThread>();
        t->m_sockAddr = dest;
        // Each attempt gets a context of its own, so discardAlive can cancel it without touching
        // the logon context.
        auto [ctx, cancel] = Context::withCancel(Context::background());
        t->m_cancelConnect = cancel;
        ConnectThread* raw = t.get();
        // An attempt that nothing could run beside (the last candidate, or a limit of one)
        // runs on this thread: a task of its own would only cost a thread start per session.
        const bool alone = m_alive.empty() && (m_limit == 1 || m_next == m_candidates.size());
        // The list owns the record from here on. `raw` stays valid when the unique_ptr moves,
        // because the record itself does not.
        m_alive.push_back(std::move(t));
        if (alone) {
            // Has reported by the time it returns, so the wait that follows in run() ends at once.
            runAttempt(m_con, m_params, m_params.M_uConnectTimeoutMs, m_workers, raw, ctx, m_hooks.now);
        } else {
            // std::thread copies its arguments, hence the reference wrappers. The parameters and
            // the worker list must outlive the thread, which the joins ensure.
            raw->m_death = std::thread(runAttempt, m_con, std::cref(m_params), m_params.M_uConnectTimeoutMs, std::ref(m_workers),
                                       raw, ctx, m_hooks.now);
        }
    }

    // Joins a finished attempt, tests its socket while none is chosen, and keeps or closes it.
    void takeFinished(ConnectThread* raw) {
        // The search succeeds because an attempt reports once and leaves the list only here or in
        // discardAlive, after run() has ended.
        auto it = std::find_if(m_alive.begin(), m_alive.end(), [&](const auto& p) { return p.get() == raw; });
        std::unique_ptr<ConnectThread> t = std::move(*it);
        m_alive.erase(it);
        auto waitStart = std::chrono::steady_clock::now();
        // Reporting was the attempt's last act, so this join is short. It must come before the
        // tests below change the record.
        if (t->m_death.joinable()) t->m_death.join();
        if (m_log.timing())
            timingLog(formatText("%v connection attempt to %v with timeout %v ms took %v and %v, waiting for thread took %v",
                               kindOf(t->m_sockAddr), t->m_sockAddr, m_params.M_uConnectTimeoutMs, formatDuration(t->m_durElapsedTime),
                               t->m_err ? "failed" : m_chosen ? "succeeded but was discarded" : "succeeded", formatElapsed(waitStart)));
        bool isChosen = false;
        if (!m_chosen && isUsableSocket(m_con, m_params, m_logonCtx, *t, m_hooks)) isChosen = true;
        // Looked at after isUsableSocket, which can add an error. A refused certificate or upgrade
        // is thus recorded like a failed connect and blocks the destination for the TTL.
        if (t->m_err) {
            ++m_outcome.m_nConnectFailures;
            m_failures.put(t->m_sockAddr.m_sAddressAndPort, t->m_timeFailure);
            m_lastErr = t->m_err;
            if (t->m_socket) (void)t->m_socket->close();
        } else if (!isChosen && t->m_socket) {
            (void)t->m_socket->close();
        }
        if (isChosen) {
            m_chosen = std::move(t);
        } else {
            m_finished.push_back(std::move(t));
        }
    }

    const ErrorOrigin* m_con;
    const TransportParams& m_params;
    const Context& m_logonCtx;
    const ConnectHooks& m_hooks;
    ConnectFailureTable& m_failures;
    const std::vector<socketAddress>& m_candidates;
    ConnectOutcome& m_outcome;
    const LogBits m_log;
    const size_t m_limit;
    // Declared before the attempts, and so destroyed after them: an attempt that is still running
    // can report until its destructor has joined it.
    WorkerThreadList m_workers;
    std::vector<std::unique_ptr<ConnectThread>> m_alive;
    std::vector<std::unique_ptr<ConnectThread>> m_finished;
    std::unique_ptr<ConnectThread> m_chosen;
    // The error of the attempt taken last, which need not be the destination tried last.
    std::optional<Error> m_lastErr;
    size_t m_next = 0;
};

}  // namespace

// Runs the whole search and fills `outcome` with the socket and its figures, or returns the error.
Status connectToHost(const ErrorOrigin* con, const TransportParams& params, const Context& logonCtx,
                         const std::vector<nameAddress>& addresses, ConnectOutcome& outcome, const ConnectHooks& hooks) {
    const LogBits log = params.log();
    const std::string debugText = debugTextOf(con);
    auto leave = traceEnterLeave(log.trace(), "connectToHost", [&debugText] { return debugText; });
    ConnectFailureTable& failures = hooks.failures ? *hooks.failures : g_mapConnectFailures;

    // Ports that the caller has already set are kept, and the chosen ones stay in `outcome` for
    // its later use.
    if (outcome.m_auPorts.empty()) outcome.m_auPorts = portsForSSLModeLevel(params);
    if (log.debug()) {
        debugLog(formatText("connectToHost: m_nSSLModeLevel=%v len(m_auPorts)=%v m_auPorts=%v", params.m_nSSLModeLevel,
                          outcome.m_auPorts.size(), outcome.m_auPorts));
        debugLog(formatText("Before connect loop: g_mapConnectFailures=%v", failures.formatSyncMap()));
    }
    const std::vector<socketAddress> candidates = candidateDestinations(params, addresses, outcome.m_auPorts, failures, hooks);

    outcome.m_nConnectAttempts = 0;
    const auto loopStart = std::chrono::steady_clock::now();
    AttemptLoop attempts(con, params, logonCtx, hooks, failures, candidates, outcome);
    attempts.run();
    // Runs before the total time is taken, which therefore includes waiting for the cancelled
    // attempts.
    attempts.discardAlive();

    outcome.m_durConnectTotalTime = std::chrono::steady_clock::now() - loopStart;
    if (log.timing()) timingLog(formatText("%v connection total time %v", params.M_sHostName, formatDuration(outcome.m_durConnectTotalTime)));
    if (ConnectThread* chosen = attempts.chosen()) {
        // The record belongs to `attempts` and goes with it at return, so the socket is moved out
        // first.
        outcome.m_socket = std::move(chosen->m_socket);
        outcome.m_sCertStatus = chosen->m_sCertStatus;
        outcome.m_durConnectTime = chosen->m_durElapsedTime;
        outcome.m_sConnectedHostName = chosen->m_sockAddr.m_sResolvedHostName;
        return {};
    }
    // Without a chosen attempt, a missing error means that no attempt was made at all, as an
    // attempt that is taken and not chosen leaves one.
    if (attempts.lastError())
        return fail(makeDriverError(con, attempts.lastError(), formatText("Failed to connect to %v", params.M_sHostName)));
    return fail(makeDriverError(con, std::nullopt,
                           formatText("Failed to connect to %v because all IP addresses for this database have had recent connection "
                                    "failures within the Connect Failure Time-to-Live of %v seconds",
                                    params.M_sHostName, params.M_uConnectFailureTTL)));
}

}  // namespace vellamar::driver
