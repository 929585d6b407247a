/*
 * Runs a private Kerberos realm on loopback for as long as one object lives. Starting it makes a
 * temporary folder, writes the client and KDC configuration there, creates the database, then
 * forks the KDC and waits until its TCP port answers. Principals, keytab entries and tickets are
 * made by running the Kerberos command-line tools against that configuration, so start must have
 * succeeded first. Exporting the environment points the current process at the same realm.
 * Destruction stops the KDC, puts the environment back and deletes the folder.
 */
#include "tests/support/test_kdc.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace vellamar::testing {

namespace {

constexpr const char* kKdcProgram = "/usr/sbin/krb5kdc";
constexpr const char* kKdbUtil = "/usr/sbin/kdb5_util";
constexpr const char* kKadminLocal = "/usr/sbin/kadmin.local";
constexpr const char* kKinit = "/usr/bin/kinit";

// A port that was free a moment ago on the loopback address, for both UDP and TCP.
int freeLoopbackPort() {
    // Port 0 in the bind lets the kernel pick a TCP port; the UDP bind then tries the same number
    // while the TCP socket still holds it. If UDP is taken, another attempt draws a new port, up
    // to 20 times; 0 means none was found.
    for (int attempt = 0; attempt < 20; ++attempt) {
        int t = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (t < 0) return 0;
        if (bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(t, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            close(t);
            continue;
        }
        int u = socket(AF_INET, SOCK_DGRAM, 0);
        bool udpFree = u >= 0 && bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (u >= 0) close(u);
        // Both sockets are closed before the number is returned, because the KDC has to bind it
        // itself.
        close(t);
        if (udpFree) return ntohs(a.sin_port);
    }
    return 0;
}

// A completed TCP connect is the sign of readiness, as the KDC is configured to listen on TCP as
// well as UDP.
bool listening(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    return static_cast<bool>(f);
}

}  // namespace

// An empty optional records that a variable was not set, so restoring removes it instead of
// leaving it set to an empty string.
struct TestKdc::SavedEnv {
    std::vector<std::pair<std::string, std::optional<std::string>>> values;
};

std::unique_ptr<TestKdc> TestKdc::start(std::string* why, const std::string& realm) {
    auto fail = [why](std::string text) -> std::unique_ptr<TestKdc> {
        if (why) *why = std::move(text);
        return nullptr;
    };
    // Missing programs are reported before anything is created on disk.
    for (const char* program : {kKdcProgram, kKdbUtil, kKadminLocal, kKinit})
        if (access(program, X_OK) != 0) return fail(std::string(program) + " is not installed");

    // From here on, each failing return destroys this object, and its destructor cleans up
    // whatever was made so far.
    std::unique_ptr<TestKdc> kdc(new TestKdc());
    kdc->m_realm = realm;
    char pattern[] = "/tmp/vellamar-kdc-XXXXXX";
    if (!mkdtemp(pattern)) return fail("cannot make a temporary folder");
    kdc->m_dir = pattern;
    kdc->m_krb5Conf = kdc->m_dir + "/krb5.conf";
    kdc->m_kdcConf = kdc->m_dir + "/kdc.conf";
    kdc->m_keytab = kdc->m_dir + "/service.keytab";
    kdc->m_port = freeLoopbackPort();
    if (kdc->m_port == 0) return fail("no free loopback port");

    const std::string port = std::to_string(kdc->m_port);
    const std::string& d = kdc->m_dir;
    // DNS lookups and name canonicalisation are off, so names resolve to this realm without
    // outside servers. A UDP preference limit of 1 makes clients try TCP first for practically
    // every message.
    const std::string krb5conf =
        "[libdefaults]\n"
        "  default_realm = " + realm + "\n"
        "  dns_lookup_kdc = false\n"
        "  dns_lookup_realm = false\n"
        "  dns_canonicalize_hostname = false\n"
        "  rdns = false\n"
        "  udp_preference_limit = 1\n"
        "  default_ccache_name = FILE:" + d + "/default.ccache\n"
        "  default_keytab_name = FILE:" + d + "/service.keytab\n"
        "[realms]\n"
        "  " + realm + " = {\n"
        "    kdc = 127.0.0.1:" + port + "\n"
        "    admin_server = 127.0.0.1:" + port + "\n"
        "  }\n";
    const std::string kdcconf =
        "[kdcdefaults]\n"
        "  kdc_listen = 127.0.0.1:" + port + "\n"
        "  kdc_tcp_listen = 127.0.0.1:" + port + "\n"
        "[realms]\n"
        "  " + realm + " = {\n"
        "    database_name = " + d + "/principal\n"
        "    key_stash_file = " + d + "/stash\n"
        "    acl_file = " + d + "/kadm5.acl\n"
        "    kdc_listen = 127.0.0.1:" + port + "\n"
        "    kdc_tcp_listen = 127.0.0.1:" + port + "\n"
        "  }\n"
        "[logging]\n"
        "  kdc = FILE:" + d + "/kdc.log\n";
    if (!writeFile(kdc->m_krb5Conf, krb5conf) || !writeFile(kdc->m_kdcConf, kdcconf) ||
        !writeFile(d + "/kadm5.acl", ""))
        return fail("cannot write the realm's configuration");
    // The -s option stashes the master key in a file, which lets the KDC start without prompting
    // for it.
    if (!kdc->run(std::string(kKdbUtil) + " create -s -r " + realm + " -P test-master-key"))
        return fail("kdb5_util create failed");

    pid_t pid = fork();
    if (pid < 0) return fail("fork failed");
    if (pid == 0) {
        // A test program that dies without its clean-up still takes its KDC with it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would ever come; being
        // reparented to process 1 reveals that.
        if (getppid() == 1) _exit(127);
        setenv("KRB5_CONFIG", kdc->m_krb5Conf.c_str(), 1);
        setenv("KRB5_KDC_PROFILE", kdc->m_kdcConf.c_str(), 1);
        // With -n the KDC stays in the foreground, so the forked pid remains the server's own and
        // can be waited for and signalled.
        execl(kKdcProgram, kKdcProgram, "-n", "-r", realm.c_str(), "-P", (d + "/kdc.pid").c_str(),
              static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the destructors and exit handlers copied from
        // the parent.
        _exit(127);
    }
    // Stored before the wait, so that a timeout below still has the destructor stop the process.
    kdc->m_kdcPid = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!listening(kdc->m_port)) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // waitpid has already reaped the child, and its pid may be reused; clearing it keeps
            // the destructor from signalling another process.
            kdc->m_kdcPid = -1;
            return fail("krb5kdc exited at start");
        }
        if (std::chrono::steady_clock::now() > deadline) return fail("krb5kdc did not start listening");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return kdc;
}

TestKdc::~TestKdc() {
    if (m_kdcPid > 0) {
        kill(m_kdcPid, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Zero means the KDC is still running. After five seconds SIGKILL replaces SIGTERM, and
        // the blocking waitpid reaps the process.
        while (waitpid(m_kdcPid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(m_kdcPid, SIGKILL);
                waitpid(m_kdcPid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (m_saved) {
        for (const auto& [name, value] : m_saved->values) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
    }
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ec;
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
}

void TestKdc::exportEnvironment() {
    const std::pair<const char*, std::string> values[] = {
        {"KRB5_CONFIG", m_krb5Conf},
        {"KRB5_KDC_PROFILE", m_kdcConf},
        {"KRB5_KTNAME", "FILE:" + m_keytab},
        {"KRB5CCNAME", "FILE:" + m_dir + "/default.ccache"},
        {"KRB5RCACHETYPE", "none"},
    };
    // Only the first call saves the old values; a later one would record this realm's own settings
    // as the originals.
    if (!m_saved) {
        m_saved = std::make_unique<SavedEnv>();
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            m_saved->values.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
    }
    for (const auto& [name, value] : values) setenv(name, value.c_str(), 1);
    m_exported = true;
}

bool TestKdc::run(const std::string& command, const std::string& input) {
    // The assignments before the command apply to that command alone, so the tools find this realm
    // even if exportEnvironment was never called. Their output collects in commands.log.
    const std::string full = "KRB5_CONFIG='" + m_krb5Conf + "' KRB5_KDC_PROFILE='" + m_kdcConf + "' " + command +
                             " >>'" + m_dir + "/commands.log' 2>&1";
    FILE* p = popen(full.c_str(), "w");
    if (!p) return false;
    if (!input.empty()) fwrite(input.data(), 1, input.size(), p);
    // pclose closes the command's standard input, then waits for it to end. Exit status 0 gives
    // true; a status of 1, death by a signal or a failed wait gives false.
    int status = pclose(p);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool TestKdc::addUser(const std::string& name, const std::string& password) {
    return run(std::string(kKadminLocal) + " -r " + m_realm + " -q 'addprinc -pw " + password + " " + name + "'");
}

bool TestKdc::addService(const std::string& name) {
    // The principal must exist before ktadd can export it. ktadd gives it a fresh random key and
    // writes that to the keytab named in the configuration and the exported environment.
    return run(std::string(kKadminLocal) + " -r " + m_realm + " -q 'addprinc -randkey " + name + "'") &&
           run(std::string(kKadminLocal) + " -r " + m_realm + " -q 'ktadd -k " + m_keytab + " " + name + "'");
}

bool TestKdc::kinit(const std::string& user, const std::string& password, const std::string& ccache) {
    // kinit takes the password as a line from standard input, hence the newline.
    return run(std::string(kKinit) + " -c " + ccache + " " + user, password + "\n");
}

}  // namespace vellamar::testing
