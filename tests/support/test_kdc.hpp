// A throwaway Kerberos realm for tests: its own configuration in a temporary folder, a KDC on a
// loopback port, principals with passwords, a service keytab and private credential caches.
//
// The realm's configuration turns DNS look-ups off and names only 127.0.0.1 as its KDC, so no
// test ever reaches another machine. The KDC is stopped by its process id and the folder removed
// when the object goes away.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace vellamar::testing {

class TestKdc {
public:
    // The realm is running, or null with `why` saying what was missing or failed.
    static std::unique_ptr<TestKdc> start(std::string* why, const std::string& realm = "VELLAMAR.TEST");
    ~TestKdc();
    TestKdc(const TestKdc&) = delete;
    TestKdc& operator=(const TestKdc&) = delete;

    // Points this process (and the programs it starts) at the realm: KRB5_CONFIG,
    // KRB5_KDC_PROFILE, KRB5_KTNAME (the service keytab), a private default KRB5CCNAME, no replay
    // cache. The previous values come back when the object goes away.
    void exportEnvironment();

    bool addUser(const std::string& name, const std::string& password);
    // A service principal with a random key, written to the keytab.
    bool addService(const std::string& name);
    // Obtains a ticket for `user` into the credential cache `ccache` ("FILE:..." path).
    bool kinit(const std::string& user, const std::string& password, const std::string& ccache);

    const std::string& realm() const { return m_realm; }
    const std::string& dir() const { return m_dir; }
    const std::string& keytab() const { return m_keytab; }
    std::string ccachePath(const std::string& name) const { return "FILE:" + m_dir + "/" + name; }
    int port() const { return m_port; }

private:
    TestKdc() = default;
    bool run(const std::string& command, const std::string& input = {});

    std::string m_realm;
    std::string m_dir;
    std::string m_krb5Conf;
    std::string m_kdcConf;
    std::string m_keytab;
    int m_port = 0;
    pid_t m_kdcPid = -1;
    bool m_exported = false;
    struct SavedEnv;
    std::unique_ptr<SavedEnv> m_saved;
};

}  // namespace vellamar::testing
