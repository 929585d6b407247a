/*
 * Turns the host parameter into the list of addresses to try. discoverCops collects names with
 * their addresses through nameLookup, rotates them by an index remembered per host text, then
 * flattens them and drops repeats. Rotation works on whole names, so the addresses of one name
 * stay together in the resolver's order. The rotation table is process-wide and is read and
 * updated under its mutex, so that successive discoveries of a host start at successive names.
 */
#include "driver/transport/discovery.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>

#include "common/log.hpp"

namespace vellamar::driver {

std::map<std::string, int64_t> g_mapHostNameRotations;
std::mutex g_mutexHostNameRotations;

namespace {

// n must be above 0, since it is the divisor. The mutex is needed because one generator serves all
// threads.
int64_t defaultRandomIndex(int64_t n) {
    static std::mutex mu;
    static std::mt19937_64 gen{std::random_device{}()};
    std::lock_guard lock(mu);
    return static_cast<int64_t>(gen() % static_cast<uint64_t>(n));
}

std::string listText(const std::vector<lookupResult>& list) {
    std::string s = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) s += " ";
        s += list[i].displayText();
    }
    return s + "]";
}

}  // namespace

Result<std::vector<std::string>> systemResolve(const std::string& hostName) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(hostName.c_str(), nullptr, &hints, &list);
    if (rc != 0) return fail(Error::fromText("lookup " + hostName + ": " + gai_strerror(rc)));
    std::vector<std::string> out;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        char buf[NI_MAXHOST];
        if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) continue;
        std::string a = buf;
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    ::freeaddrinfo(list);
    // Also covers a list whose entries all failed conversion, so success never means an empty
    // list.
    if (out.empty()) return fail(Error::fromText("lookup " + hostName + ": no such host"));
    return out;
}

std::string lookupResult::displayText() const {
    std::string s = "{" + m_sHostName + " [";
    for (size_t i = 0; i < m_asAddresses.size(); ++i) {
        if (i) s += " ";
        s += m_asAddresses[i];
    }
    return s + "]}";
}

nameLookup::Outcome nameLookup::getAddresses() {
    if (!m_bLookupDone) {
        m_bLookupDone = true;
        auto start = std::chrono::steady_clock::now();
        Result<std::vector<std::string>> r;
        if (isIPAddressText(m_sHostName)) {
            r = std::vector<std::string>{m_sHostName};  // a literal address answers itself, no query
        } else {
            r = m_resolver(m_sHostName);
            // An empty answer becomes an error because discoverCops calls front() on the addresses
            // of a successful outcome.
            if (r && r->empty()) r = fail(Error::fromText("lookup " + m_sHostName + ": no such host"));
        }
        if (m_log.timing()) {
            std::string outcome = r ? formatText("%v address(es) %v", r->size(), *r) : formatText("error %v", r.error());
            timingLog(formatText("Hostname lookup for %v took %v and returned %v", m_sHostName, formatElapsed(start), outcome));
        }
        if (r) {
            m_aAddresses = std::move(*r);
        } else {
            m_err = makeDriverError(m_con, r.error(), formatText("Hostname lookup failed for %v", m_sHostName));
        }
    }
    return Outcome{m_sHostName, m_aAddresses, m_err};
}

Result<std::vector<nameAddress>> discoverCops(const ErrorOrigin* con, const TransportParams& params,
                                              const DiscoveryHooks& hooks) {
    const LogBits log = params.log();
    const std::string debugText = con ? con->debugText() : std::string();
    auto leave = traceEnterLeave(log.trace(), "discoverCops", [&debugText] { return debugText; });
    // nameLookup keeps only a reference to the resolver, so this local has to outlive each lookUp
    // call.
    const Resolver resolver = hooks.resolver ? hooks.resolver : Resolver(&systemResolve);
    const std::string& host = params.M_sHostName;

    std::vector<lookupResult> results;
    auto lookUp = [&](const std::string& name) { return nameLookup(con, log, name, resolver).getAddresses(); };

    if (isIPAddressText(host)) {
        auto o = lookUp(host);
        if (o.err) return fail(*o.err);
        results.push_back({o.hostName, o.addresses});
    } else if (params.M_bCop) {
        const size_t dot = host.find('.');
        const std::string base = host.substr(0, dot);
        // The domain keeps its dot: "db.lab" gives base "db" and domain ".lab", so number 1 is
        // "dbcop1.lab". Without a dot the whole host is the base.
        const std::string domain = dot == std::string::npos ? std::string() : host.substr(dot);
        std::string lastFirstAddress;
        if (params.M_bCopLast) {
            // A failed coplast look-up ends discovery with an error, whereas a failed numbered
            // name only ends the counting.
            auto o = lookUp(base + "coplast" + domain);
            if (o.err) return fail(*o.err);
            lastFirstAddress = o.addresses.front();
        }
        for (int n = 1;; ++n) {
            if (n > kMaxCopNames)
                return fail(makeDriverError(con, std::nullopt,
                                            formatText("COP discovery for %v stopped after %v names: the name service answers every COP name",
                                                     host, kMaxCopNames)));
            auto o = lookUp(base + "cop" + std::to_string(n) + domain);
            // The first failing number ends the list: if cop3 fails, cop4 is not tried. If cop1
            // fails, results stays empty and the plain host is looked up below.
            if (o.err) break;
            results.push_back({o.hostName, o.addresses});
            if (params.M_bCopLast && o.addresses.front() == lastFirstAddress) {
                if (log.timing()) timingLog(formatText("discoverCops: Reached last cop %v", lastFirstAddress));
                break;
            }
        }
    }
    if (results.empty()) {
        auto o = lookUp(host);
        if (o.err) return fail(*o.err);
        results.push_back({o.hostName, o.addresses});
    }

    if (results.size() >= 2) {
        const int64_t n = static_cast<int64_t>(results.size());
        int64_t r = hooks.randomIndex ? hooks.randomIndex(n) : defaultRandomIndex(n);
        // Folds an injected index into 0 to n - 1, negatives too: -1 with n = 3 gives 2.
        r = ((r % n) + n) % n;
        {
            std::lock_guard lock(g_mutexHostNameRotations);
            auto it = g_mapHostNameRotations.find(host);
            // A stored index overrides the drawn one, which counts only while the host has no
            // entry. The modulo also covers a name count that shrank: stored 4 with n = 3 gives 5
            // % 3 = 2.
            if (it != g_mapHostNameRotations.end()) r = (it->second + 1) % n;
            g_mapHostNameRotations[host] = r;
        }
        if (log.debug()) debugLog(formatText("discoverCops: original %v", listText(results)));
        // Rotates to the left: with r = 1, cop1 cop2 cop3 becomes cop2 cop3 cop1.
        std::rotate(results.begin(), results.begin() + r, results.end());
        if (log.debug()) debugLog(formatText("discoverCops: rotated %v %v", r, listText(results)));
    }

    std::vector<nameAddress> out;
    // An address shared by several names stays under the name that comes first after rotation, and
    // is listed once.
    std::set<std::string> seen;
    for (const auto& res : results)
        for (const auto& a : res.m_asAddresses)
            if (seen.insert(a).second) out.push_back({res.m_sHostName, a});
    return out;
}

}  // namespace vellamar::driver
