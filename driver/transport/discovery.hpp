// Address discovery: the `host` parameter and its COP names turned into the ordered list of
// addresses that the connect attempts try, with round-robin rotation across connections.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "driver/core/errors.hpp"
#include "driver/transport/socket_address.hpp"
#include "driver/transport/transport_params.hpp"

namespace vellamar::driver {

// Addresses of one name in the resolver's order, or the resolver's own error.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& hostName)>;

// The platform's resolver (getaddrinfo). Never used by tests: they inject their own.
Result<std::vector<std::string>> systemResolve(const std::string& hostName);

// A draw from 0 to n - 1 for the first rotation index of a host text.
using RandomIndexFn = std::function<int64_t(int64_t n)>;

// One lazy look-up of one name; the first call decides the outcome for good.
class nameLookup {
public:
    nameLookup(const ErrorOrigin* con, LogBits log, std::string hostName, const Resolver& resolver)
        : m_con(con), m_log(log), m_sHostName(std::move(hostName)), m_resolver(resolver) {}

    struct Outcome {
        std::string hostName;
        std::vector<std::string> addresses;
        std::optional<Error> err;
    };
    Outcome getAddresses();

private:
    const ErrorOrigin* m_con;
    LogBits m_log;
    std::string m_sHostName;
    const Resolver& m_resolver;
    bool m_bLookupDone = false;
    std::vector<std::string> m_aAddresses;
    std::optional<Error> m_err;
};

struct lookupResult {
    std::string m_sHostName;
    std::vector<std::string> m_asAddresses;
    std::string displayText() const;
};

// Upper bound of COP names: a name service that answers every name (a wildcard record) would
// otherwise keep discovery looking up names without end.
inline constexpr int kMaxCopNames = 1024;

struct DiscoveryHooks {
    Resolver resolver;           // none: the platform's resolver
    RandomIndexFn randomIndex;   // none: the process's general-purpose generator
};

// The ordered, duplicate-free address list for `params.M_sHostName` (never empty on success).
Result<std::vector<nameAddress>> discoverCops(const ErrorOrigin* con, const TransportParams& params,
                                              const DiscoveryHooks& hooks = {});

// The process-wide rotation table: host text -> the rotation index its last discovery used.
extern std::map<std::string, int64_t> g_mapHostNameRotations;
extern std::mutex g_mutexHostNameRotations;

}  // namespace vellamar::driver
