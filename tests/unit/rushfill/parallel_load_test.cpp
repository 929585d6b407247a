// A load over four RushFill sessions driven through the exported functions against the emulator in
// this process, with messages small enough that every session needs several passes: every row
// arrives once, each session's rows in dealing order, and no session's next message goes out before
// every session's answer to the pass before was read. Built under ThreadSanitizer, it checks the
// threads that log the sessions on, pack and type their rows, and write and send their messages
// side by side.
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

// Rows (k, "name-k") for k from `first` on, as a big-endian tagged batch; row `nullAt` (counted in
// the batch from 1) binds NULL for its name.
Bytes batchOf(uint32_t first, uint32_t rows, uint32_t nullAt = 0) {
    Bytes b;
    for (uint32_t k = first; k < first + rows; ++k) {
        b.push_back('I');
        putBE(b, k, 4);
        if (k - first + 1 == nullAt) {
            b.push_back('N');
        } else {
            const std::string name = "name-" + std::to_string(k);
            b.push_back('S');
            putBE(b, name.size(), 8);
            b.insert(b.end(), name.begin(), name.end());
        }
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

void run(uint64_t con, const std::string& sql, const Bytes& batch = Bytes{'Z'}, bool littleEndian = false) {
    char* err = nullptr;
    uint64_t rows = 0;
    capi::createRows(0, con, sql.c_str(), batch.size(), batch.data(), &err, &rows, littleEndian);
    ASSERT_EQ(takeError(err), "") << sql;
    capi::closeRows(0, rows, &err);
    EXPECT_EQ(takeError(err), "");
}

// The emulator in this process, storing what a load sends, and a connection to it whose messages
// are small enough that a load of a few thousand rows needs several passes.
struct LoadEmulator {
    LoadEmulator(gateway::LogonScript script, bool protect, bool traced = false, const char* maxMessageBody = "20000")
        : e(std::move(script)) {
        gateway::ConfigScript config;
        config.reportsTLS = false;
        config.statementInfoSupport = true;
        config.mechanismParcels = {gateway::vx2MechanismParcel()};
        e.gateway->setConfig(config);
        engine->setUtilitySessions(&e.record->utilitySessions());
        gateway::installRequestEngine(*e.gateway, engine);
        capi::launchStartup();
        capi::awaitStartup();
        auto params = e.guestParams();
        params["logmech"] = "VX2";
        params["max_message_body"] = maxMessageBody;
        if (protect) params["encryptdata"] = "true";
        if (traced) params["log"] = "1";
        char* err = nullptr;
        capi::createConnection(0, "20.0.13", params.dump().c_str(), &err, &con);
        EXPECT_EQ(takeError(err), "");
    }
    bool connected() const { return con != 0; }

    testing::LogonEmulator e;
    std::shared_ptr<gateway::RequestEngine> engine = std::make_shared<gateway::RequestEngine>();
    uint64_t con = 0;
};

// Two executions of one load, the second going on with the session after the one that took the
// first execution's last row. A batch whose rows all bind the first row's types is packed and
// typed by each session on its own thread (names of growing length only widen the VARCHAR); one
// with a NULL is typed whole first. Either way every session sends its own rows in dealing order;
// sessions that protect their messages wrap each one as it was written.
TEST(ParallelLoad, FourSessionsSendEveryRowOnceInPassesThatWaitForEveryAnswer) {
    struct Case {
        const char* table;
        uint32_t nullAt;  // in the first batch; 0 for none
        bool protect;
    } cases[] = {{"in_parts", 0, false}, {"typed_whole", 5000, false}, {"protected", 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        LoadEmulator load({}, c.protect);
        ASSERT_TRUE(load.connected());
        auto& [e, engine, con] = load;
        ASSERT_FALSE(engine->execute(std::string("CREATE TABLE ") + c.table + " (i INTEGER, v VARCHAR(20))").failure);
        char* err = nullptr;

        constexpr uint32_t kFirstRows = 8001, kSecondRows = 7999;
        constexpr size_t kSessions = 4;
        const std::string insert =
            std::string("{fn vellamar_require_rushfill}{fn vellamar_sessions(4)}INSERT INTO ") + c.table + " VALUES (?, ?)";
        run(con, "{fn vellamar_nativesql}{fn vellamar_autocommit_off}");
        run(con, insert, batchOf(1, kFirstRows, c.nullAt));
        const size_t firstMessages = engine->loadMessages().size();
        run(con, insert, batchOf(kFirstRows + 1, kSecondRows));
        run(con, "{fn vellamar_commit}");
        capi::closeConnection(0, con, &err);
        EXPECT_EQ(takeError(err), "");

        const auto messages = engine->loadMessages();
        std::map<int, std::vector<int32_t>> bySession;
        std::map<int, size_t> sent;
        size_t lastPass = 0;
        for (size_t m = 0; m < messages.size(); ++m) {
            if (m == firstMessages) {
                sent.clear();
                lastPass = 0;
            }
            // Messages arrive pass by pass: a session's n-th never before another's (n-1)-th.
            const size_t pass = ++sent[messages[m].connection];
            EXPECT_GE(pass, lastPass) << "connection " << messages[m].connection;
            lastPass = std::max(lastPass, pass);
            auto& got = bySession[messages[m].connection];
            got.insert(got.end(), messages[m].rowNumbers.begin(), messages[m].rowNumbers.end());
        }
        ASSERT_EQ(bySession.size(), kSessions);
        constexpr uint8_t kStart = 5, kProtected = 0x80;
        size_t protectedStarts = 0;
        for (const Bytes& m : e.gateway->received()) protectedStarts += m.size() > 2 && m[2] == kStart && (m[1] & kProtected) ? 1 : 0;
        if (c.protect)
            EXPECT_GE(protectedStarts, messages.size());
        else
            EXPECT_EQ(protectedStarts, 0u);
        EXPECT_GT(lastPass, 2u) << "the messages were meant to need several passes";
        // The sessions reached the emulator in the order they are numbered in, and row k went to
        // session (k - 1) mod 4 in both executions.
        size_t s = 0;
        for (const auto& [connection, numbers] : bySession) {
            std::vector<int32_t> dealt;
            for (int32_t k = int32_t(s) + 1; k <= int32_t(kFirstRows + kSecondRows); k += int32_t(kSessions)) dealt.push_back(k);
            EXPECT_EQ(numbers, dealt) << "session " << s;
            ++s;
        }
        const auto stored = engine->execute(std::string("UPDATE ") + c.table + " SET i = i WHERE v = 'name-' || i");
        EXPECT_FALSE(stored.failure);
        EXPECT_EQ(stored.activityCount, kFirstRows + kSecondRows - (c.nullAt ? 1 : 0));
    }
}

// Rows of an INTEGER, a BIGINT, a FLOAT, a text of growing length, a DATE text and a DECIMAL text,
// from `first` on, as a tagged batch in either byte order (a little-endian host writes its BIGINT
// as decimal text).
Bytes sixKindsBatch(uint32_t first, uint32_t rows, bool littleEndian = false) {
    Bytes b;
    auto put = [&b, littleEndian](uint64_t v, size_t n) {
        for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * (littleEndian ? i : n - 1 - i))));
    };
    auto text = [&](char tag, const std::string& s) {
        b.push_back(static_cast<uint8_t>(tag));
        put(s.size(), 8);
        b.insert(b.end(), s.begin(), s.end());
    };
    for (uint32_t k = first; k < first + rows; ++k) {
        b.push_back('I');
        put(k, 4);
        if (littleEndian) {
            text('L', "-" + std::to_string(uint64_t{k} * 1000003));
        } else {
            b.push_back('L');
            put(uint64_t{k} * 1000003, 8);
        }
        double f = -0.25 * k;
        uint64_t bits;
        std::memcpy(&bits, &f, 8);
        b.push_back('D');
        put(bits, 8);
        text('S', "name-" + std::to_string(k));
        text('U', "2024-0" + std::to_string(1 + k % 9) + "-1" + std::to_string(k % 10));
        // Now and then a number text of more than 18 digits that still packs as a small number.
        text('M', (k % 2 ? "-" : "") + std::string(k % 7 == 0 ? "0000000000000000" : "") + std::to_string(k % 100000) + "." +
                      std::to_string(10 + k % 90));
        b.push_back('Z');
    }
    b.push_back('Z');
    return b;
}

// The data messages a load sent, each without its header (which names its session), in an order
// of their own: the sessions' messages arrive interleaved as they happen to.
std::vector<Bytes> dataMessageBodies(const std::vector<Bytes>& received) {
    constexpr size_t kHeader = 52;
    constexpr uint8_t kStart = 5, kDataFlavor = 68;
    std::vector<Bytes> bodies;
    for (const Bytes& m : received)
        if (m.size() > kHeader + 2 && m[2] == kStart && (m[kHeader] & 0x7F) == 0 && m[kHeader + 1] == kDataFlavor)
            bodies.emplace_back(m.begin() + kHeader, m.end());
    std::sort(bodies.begin(), bodies.end());
    return bodies;
}

// A batch whose every row binds the first row's kinds of value is packed by each session as it
// writes its messages; the same batch in a traced request is typed whole before any is sent. Both
// go out byte for byte alike: over several passes of small messages, across the chunks a session
// packs at once, with chunks written straight into messages that have room for them and apart where
// a message fills up, and from a host of either byte order.
TEST(ParallelLoad, RowsPackedAsTheyAreSentGoOutAsTheSameRowsTypedWhole) {
    struct Case {
        const char* name;
        const char* maxMessageBody;
        uint32_t rows;
        bool littleEndian;
        size_t leastMessages;  // fewer than these, and the case shows nothing of passes
    } cases[] = {
        {"small messages", "20000", 6001, false, 8},
        {"chunks straight into messages", "150000", 12001, false, 7},
        {"little-endian host", "150000", 12001, true, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes batch = sixKindsBatch(1, c.rows, c.littleEndian);
        std::vector<Bytes> sent[2];
        for (bool traced : {false, true}) {
            SCOPED_TRACE(traced ? "typed whole" : "packed as sent");
            LoadEmulator load({}, false, traced, c.maxMessageBody);
            ASSERT_TRUE(load.connected());
            auto& [e, engine, con] = load;
            ASSERT_FALSE(
                engine->execute("CREATE TABLE six (i INTEGER, b BIGINT, f FLOAT, v VARCHAR(20), d DATE, m DECIMAL(12,2))").failure);
            run(con, "{fn vellamar_require_rushfill}{fn vellamar_sessions(4)}INSERT INTO six VALUES (?, ?, ?, ?, ?, ?)", batch,
                c.littleEndian);
            char* err = nullptr;
            capi::closeConnection(0, con, &err);
            EXPECT_EQ(takeError(err), "");
            EXPECT_EQ(engine->execute("UPDATE six SET i = i").activityCount, c.rows);
            sent[traced] = dataMessageBodies(e.gateway->received());
            EXPECT_GT(sent[traced].size(), c.leastMessages) << "the rows were meant to need several passes";
        }
        EXPECT_TRUE(sent[0] == sent[1]);
    }
}

// A RushFill session that cannot log on fails the load with the server's refusal, after every thread of the job has ended and every
// session it opened has logged off; nothing is loaded, and the connection serves the next request.
TEST(ParallelLoad, ASessionRefusedWhileTheRowsArePackedFailsTheLoad) {
    gateway::LogonScript script;
    script.refuseRushFillSession = 3;
    LoadEmulator load(std::move(script), false);
    ASSERT_TRUE(load.connected());
    auto& [e, engine, con] = load;
    ASSERT_FALSE(engine->execute("CREATE TABLE refused (i INTEGER, v VARCHAR(20))").failure);
    run(con, "{fn vellamar_nativesql}{fn vellamar_autocommit_off}");

    const Bytes batch = batchOf(1, 8001);
    char* err = nullptr;
    uint64_t rows = 0;
    capi::createRows(0, con, "{fn vellamar_require_rushfill}{fn vellamar_sessions(4)}INSERT INTO refused VALUES (?, ?)",
                     batch.size(), batch.data(), &err, &rows, false);
    const std::string failure = takeError(err);
    EXPECT_NE(failure.find("[Error 8024] All virtual circuits are currently in use."), std::string::npos) << failure;
    EXPECT_TRUE(engine->loadMessages().empty());

    const auto controls = e.record->utilitySessions().controls();
    ASSERT_EQ(controls.size(), 1u);
    const auto& control = controls.begin()->second;
    EXPECT_TRUE(control.ended);
    ASSERT_EQ(control.members.size(), 3u) << "the SQL session and the two RushFill sessions before the refused one";
    for (const auto& m : control.members) EXPECT_TRUE(m.ended) << m.partition;

    run(con, "INSERT INTO refused VALUES (1, 'one')", Bytes{'Z'});
    run(con, "{fn vellamar_commit}");
    EXPECT_EQ(engine->execute("UPDATE refused SET i = i").activityCount, 1u);
    capi::closeConnection(0, con, &err);
    EXPECT_EQ(takeError(err), "");
}

// A batch's rows are read from the host's buffer where it lies, so none of the library's work on
// them may go on once the call has returned: the buffer is written over and freed at once (under
// AddressSanitizer any later read of it fails the test), and the rows the database took must
// still be the rows of the batch. The same for an ordinary batch typed in parts or whole, a load
// that packs each session's rows on its thread, one that falls back to typing whole, and a load
// that fails while its rows are packed.
TEST(ParallelLoad, NoRowIsReadFromTheHostBufferOnceTheCallReturns) {
    struct Case {
        const char* table;
        const char* escapes;
        uint32_t nullAt;
        size_t refuseSession;  // 0: every session logs on
    } cases[] = {
        {"batch_in_parts", "", 0, 0},
        {"batch_whole", "", 777, 0},
        {"load_in_parts", "{fn vellamar_require_rushfill}{fn vellamar_sessions(4)}", 0, 0},
        {"load_whole", "{fn vellamar_try_rushfill}{fn vellamar_sessions(4)}", 777, 0},
        {"load_refused", "{fn vellamar_require_rushfill}{fn vellamar_sessions(4)}", 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        gateway::LogonScript script;
        script.refuseRushFillSession = c.refuseSession;
        LoadEmulator load(std::move(script), false);
        ASSERT_TRUE(load.connected());
        auto& [e, engine, con] = load;
        ASSERT_FALSE(engine->execute(std::string("CREATE TABLE ") + c.table + " (i INTEGER, v VARCHAR(20))").failure);
        run(con, "{fn vellamar_nativesql}{fn vellamar_autocommit_off}");

        constexpr uint32_t kRows = 6001;
        const Bytes batch = batchOf(1, kRows, c.nullAt);
        auto host = std::make_unique<uint8_t[]>(batch.size());
        std::memcpy(host.get(), batch.data(), batch.size());
        char* err = nullptr;
        uint64_t rows = 0;
        capi::createRows(0, con, (std::string(c.escapes) + "INSERT INTO " + c.table + " VALUES (?, ?)").c_str(), batch.size(),
                         host.get(), &err, &rows, false);
        std::memset(host.get(), 'Q', batch.size());
        host.reset();
        const std::string failure = takeError(err);
        if (c.refuseSession) {
            EXPECT_NE(failure.find("[Error 8024]"), std::string::npos) << failure;
        } else {
            EXPECT_EQ(failure, "");
            capi::closeRows(0, rows, &err);
            EXPECT_EQ(takeError(err), "");
        }
        run(con, "{fn vellamar_commit}");
        const auto stored = engine->execute(std::string("UPDATE ") + c.table + " SET i = i WHERE v = 'name-' || i");
        EXPECT_FALSE(stored.failure);
        EXPECT_EQ(stored.activityCount, c.refuseSession ? 0u : kRows - (c.nullAt ? 1 : 0));
        capi::closeConnection(0, con, &err);
        EXPECT_EQ(takeError(err), "");
    }
}

}  // namespace
}  // namespace vellamar
