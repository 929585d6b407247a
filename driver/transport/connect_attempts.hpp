// Parallel connect attempts with fail-fast, and the usable-socket test of a finished attempt.
//
// Attempts only open sockets. One that may run beside others runs on a task of its own; one that
// nothing could run beside runs on the connecting thread. The connecting thread takes finished
// attempts from a completion queue one at a time and tests each. The first socket that passes wins; every
// other socket is closed, every attempt task has ended before `connectToHost` returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "driver/core/errors.hpp"
#include "driver/transport/socket.hpp"
#include "driver/transport/socket_address.hpp"
#include "driver/transport/transport_params.hpp"
#include "driver/transport/websocket.hpp"

namespace vellamar::driver {

using WallClock = std::chrono::system_clock;

// Address and port text -> time of the most recent failed attempt; shared by every connection.
class ConnectFailureTable {
public:
    std::optional<WallClock::time_point> get(const std::string& addressAndPort) const;
    void put(const std::string& addressAndPort, WallClock::time_point t);
    // "{key=value, ...}" for the DEBUG line; order unspecified.
    std::string formatSyncMap() const;

private:
    mutable std::mutex m_mu;
    std::map<std::string, WallClock::time_point> m_map;
};

extern ConnectFailureTable g_mapConnectFailures;

struct ConnectThread {
    socketAddress m_sockAddr;
    std::unique_ptr<Socket> m_socket;
    std::thread m_death;  // joined = the task has ended; none for an attempt run by the connecting thread
    std::function<void()> m_cancelConnect;
    std::chrono::nanoseconds m_durElapsedTime{0};
    std::optional<Error> m_err;
    WallClock::time_point m_timeFailure{};
    std::string m_sCertStatus;

    ~ConnectThread();
    std::string fieldsText() const;  // the record with its field names, for TRACE lines
};

// The completion queue between attempt tasks and the connecting thread. Completions are never
// lost: the wait releases the lock and starts waiting as one step.
class WorkerThreadList {
public:
    void reportCompletion(ConnectThread* t);
    // Waits until at least one attempt has completed, or the time-out (0 = none) has passed;
    // takes every completed attempt.
    std::vector<ConnectThread*> waitForThreads(std::chrono::milliseconds timeout);

private:
    std::mutex m_mon;
    std::condition_variable m_cv;
    std::vector<ConnectThread*> m_listCompletedThreads;
};

// The gateway's port offers as the config exchange reports them.
struct PortOffers {
    bool isLegacyPortAvailable = true;
    bool isHTTPSPortAvailable = true;
};

// What the usable-socket test needs from the layers above the transport.
struct ConnectHooks {
    // Certificate check of a TLS attempt: sets the attempt's status text; an error fails it.
    // None: no check.
    std::function<Status(ConnectThread&)> checkCert;
    // Config exchange on the attempt's socket at sslmode ALLOW and PREFER. None: no exchange,
    // the socket is accepted.
    std::function<Result<PortOffers>(Socket&, const Context&)> configExchange;
    std::function<WallClock::time_point()> now;  // clock of the fail-fast table
    RandomBytesFn random;                        // WebSocket keys
    ConnectFailureTable* failures = nullptr;     // none: g_mapConnectFailures
};

struct ConnectOutcome {
    std::unique_ptr<Socket> m_socket;
    std::string m_sCertStatus;
    std::string m_sConnectedHostName;
    std::chrono::nanoseconds m_durConnectTime{0};
    std::chrono::nanoseconds m_durConnectTotalTime{0};
    int m_nConnectAttempts = 0;
    int m_nConnectFailures = 0;
    std::vector<uint32_t> m_auPorts;
};

// Ports to try for every address, by the TLS mode level.
std::vector<uint32_t> portsForSSLModeLevel(const TransportParams& params);

bool isUsableSocket(const ErrorOrigin* con, const TransportParams& params, const Context& logonCtx, ConnectThread& t,
                    const ConnectHooks& hooks);

// `outcome` collects the counters and times on failure too.
Status connectToHost(const ErrorOrigin* con, const TransportParams& params, const Context& logonCtx,
                         const std::vector<nameAddress>& addresses, ConnectOutcome& outcome,
                         const ConnectHooks& hooks = {});

}  // namespace vellamar::driver
