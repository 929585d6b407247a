// Helpers shared by the certificate tests.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "testing/gateway/gateway.hpp"
#include "tests/support/test_pki.hpp"

namespace vellamar::testing {

// An error text without its stack lines, which depend on the build.
inline std::string withoutStack(std::string_view text) {
    std::string out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.starts_with(" at ")) {
            if (!out.empty() || start > 0) out += '\n';
            out += line;
        }
        start = end + 1;
    }
    return out;
}

// Local times in texts are compared in UTC.
inline void useUtc() {
    setenv("TZ", "UTC", 1);
    tzset();
}

// A fresh folder (named after `prefix` and the process) holding what a TLS gateway and its clients
// read: root.pem (the trusted root), other.pem (a root that signed none of the chain), chain.pem
// and key.pem (the server's chain and key).
inline std::filesystem::path writeTlsGatewayFiles(const std::string& prefix, const Issued& root,
                                                  const Issued& otherRoot, const std::string& chainPem,
                                                  const Issued& server) {
    auto dir = std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    TestPki::writeFile(dir / "root.pem", root.pem());
    TestPki::writeFile(dir / "other.pem", otherRoot.pem());
    TestPki::writeFile(dir / "chain.pem", chainPem);
    TestPki::writeFile(dir / "key.pem", server.keyPem());
    return dir;
}

// Options of a TLS gateway serving the chain and key written by writeTlsGatewayFiles.
inline gateway::GatewayOptions tlsGatewayOptions(const std::filesystem::path& dir) {
    gateway::GatewayOptions o;
    o.tls = true;
    o.certFile = (dir / "chain.pem").string();
    o.keyFile = (dir / "key.pem").string();
    return o;
}

}  // namespace vellamar::testing
