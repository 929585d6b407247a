// A load over four RushFill sessions driven through the exported functions against the emulator in
// this process, with messages small enough that every session needs several passes: every row
// arrives once, each session's rows in dealing order, and no session's next message goes out before
// every session's answer to the pass before was read. Built under ThreadSanitizer, it checks the
// threads that write and send the sessions' messages side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "capi/operations.hpp"
#include "capi/startup.hpp"
#include "support/logon_emulator.hpp"
#include "testing/gateway/bulk_loading.hpp"
#include "testing/gateway/request_engine.hpp"

namespace vellamar {
namespace {

void putBE(Bytes& out, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * (n - 1 - i))));
}

// Rows (k, "name-k") for k from 1, as a big-endian tagged batch.
Bytes batchOf(uint32_t rows) {
    Bytes b;
    for (uint32_t k = 1; k <= rows; ++k) {
        b.push_back('I');
        putBE(b, k, 4);
        const std::string name = "name-" + std::to_string(k);
        b.push_back('S');
        putBE(b, name.size(), 8);
        b.insert(b.end(), name.begin(), name.end());
        b.push_back('Z');
    }
    b.push_back('Z');
    return b;
}

std::string takeError(char*& err) {
    if (!err) return {};
    std::string text = err;
    capi::freePointer(0, err);
    err = nullptr;
    return text;
}

TEST(ParallelLoad, FourSessionsSendEveryRowOnceInPassesThatWaitForEveryAnswer) {
    testing::LogonEmulator e;
    gateway::ConfigScript config;
    config.reportsTLS = false;
    config.statementInfoSupport = true;
    config.mechanismParcels = {gateway::vx2MechanismParcel()};
    e.gateway->setConfig(config);
    auto engine = std::make_shared<gateway::RequestEngine>();
    engine->setUtilitySessions(&e.record->utilitySessions());
    gateway::installRequestEngine(*e.gateway, engine);
    ASSERT_FALSE(engine->execute("CREATE TABLE passes (i INTEGER, v VARCHAR(20))").failure);

    capi::launchStartup();
    capi::awaitStartup();
    auto params = e.guestParams();
    params["logmech"] = "VX2";
    params["max_message_body"] = "20000";
    char* err = nullptr;
    uint64_t con = 0;
    capi::createConnection(0, "20.0.13", params.dump().c_str(), &err, &con);
    ASSERT_EQ(takeError(err), "");

    constexpr uint32_t kRows = 8000;
    constexpr size_t kSessions = 4;
    const Bytes batch = batchOf(kRows);
    uint64_t rows = 0;
    capi::createRows(0, con, "{fn vellamar_require_rushfill}{fn vellamar_sessions(4)}INSERT INTO passes VALUES (?, ?)",
                     batch.size(), batch.data(), &err, &rows, false);
    EXPECT_EQ(takeError(err), "");
    capi::closeRows(0, rows, &err);
    EXPECT_EQ(takeError(err), "");
    capi::closeConnection(0, con, &err);
    EXPECT_EQ(takeError(err), "");

    const auto messages = engine->loadMessages();
    std::map<int, std::vector<int32_t>> bySession;
    std::map<int, size_t> sent;
    size_t lastPass = 0;
    for (const auto& m : messages) {
        // Messages arrive pass by pass: a session's n-th never before another's (n-1)-th.
        const size_t pass = ++sent[m.connection];
        EXPECT_GE(pass, lastPass) << "connection " << m.connection;
        lastPass = std::max(lastPass, pass);
        auto& got = bySession[m.connection];
        got.insert(got.end(), m.rowNumbers.begin(), m.rowNumbers.end());
    }
    ASSERT_EQ(bySession.size(), kSessions);
    EXPECT_GT(lastPass, 2u) << "the messages were meant to need several passes";
    size_t s = 0;
    for (const auto& [connection, numbers] : bySession) {
        std::vector<int32_t> dealt;
        for (int32_t k = int32_t(s) + 1; k <= int32_t(kRows); k += int32_t(kSessions)) dealt.push_back(k);
        EXPECT_EQ(numbers, dealt) << "session " << s;
        ++s;
    }
    const auto stored = engine->execute("UPDATE passes SET i = i WHERE v = 'name-' || i");
    EXPECT_FALSE(stored.failure);
    EXPECT_EQ(stored.activityCount, kRows);
}

}  // namespace
}  // namespace vellamar
