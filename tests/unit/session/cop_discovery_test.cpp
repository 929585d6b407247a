// COP discovery through the platform's real resolver, inside a private mount namespace whose
// hosts file names the COPs and whose name service never leaves the hosts file: no query can
// reach another machine. Skipped where a private mount namespace cannot be made.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "driver/requests/logon.hpp"
#include "session_support.hpp"

namespace vellamar::driver {
namespace {

namespace gw = vellamar::gateway;

constexpr int kSkip = 77;

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    return static_cast<bool>(f);
}

bool bindOver(const std::string& file, const char* target) { return ::mount(file.c_str(), target, nullptr, MS_BIND, nullptr) == 0; }

// Runs in the child: the namespace, two gateways on two loopback addresses and two connections.
int runInPrivateNamespace(const std::string& dir) {
    if (::unshare(CLONE_NEWNS) != 0) return kSkip;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kSkip;
    const std::string hosts = dir + "/hosts", resolv = dir + "/resolv.conf", nss = dir + "/nsswitch.conf";
    if (!writeFile(hosts, "127.0.0.1 localhost\n127.0.0.1 salesdbcop1\n127.0.0.2 salesdbcop2\n") ||
        !writeFile(resolv, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n") || !writeFile(nss, "hosts: files\n"))
        return 2;
    if (!bindOver(hosts, "/etc/hosts") || !bindOver(resolv, "/etc/resolv.conf") || !bindOver(nss, "/etc/nsswitch.conf")) return kSkip;

    std::string error;
    gw::GatewayOptions o;
    o.address = "127.0.0.1";
    auto first = gw::Gateway::start(o, error);
    if (!first) return 3;
    o.address = "127.0.0.2";
    o.port = first->port();
    auto second = gw::Gateway::start(o, error);
    if (!second) return kSkip;  // the port happens to be taken on the second address

    nlohmann::json j = {{"host", "salesdb"}, {"logmech", "NONE"}, {"sslmode", "DISABLE"},
                        {"dbs_port", std::to_string(first->port())}, {"https_port", std::to_string(first->port() + 1)}};
    auto params = ParseConParams(j.dump());
    if (!params) return 4;
    LogonHooks hooks;
    hooks.makeSecurity = [](security::VxgssLogger&) { return std::make_shared<testing::WrapDouble>(); };
    std::vector<std::string> chosen;
    for (int i = 0; i < 2; ++i) {
        NewConnection made = newVellamarConnection(*params, hooks);
        if (made.err) {
            std::fprintf(stderr, "%s\n", made.err->text().c_str());
            return 5;
        }
        chosen.push_back(made.con->m_sConnectedHostName);
        made.con->channel().alwaysCloseSocket(nullptr);
    }
    // Both COP names were found, and successive connections start at successive COPs.
    bool ok = chosen[0] != chosen[1] && (chosen[0] == "salesdbcop1" || chosen[0] == "salesdbcop2") &&
              (chosen[1] == "salesdbcop1" || chosen[1] == "salesdbcop2");
    if (!ok) std::fprintf(stderr, "chosen %s then %s\n", chosen[0].c_str(), chosen[1].c_str());
    first->stop();
    second->stop();
    return ok ? 0 : 6;
}

TEST(CopDiscovery, RealResolverInAPrivateMountNamespace) {
    char dirTemplate[] = "/tmp/vellamar-cop-XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(runInPrivateNamespace(dir));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    for (const char* f : {"/hosts", "/resolv.conf", "/nsswitch.conf"}) std::remove((dir + f).c_str());
    ::rmdir(dir.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "a private mount namespace cannot be made here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vellamar::driver
