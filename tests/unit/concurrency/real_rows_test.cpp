// The real library, loaded as a host loads it, against the emulator program: several host threads
// fetch, read metadata, close rows, cancel and close the connection on the same handles at once.
// Built and run under ThreadSanitizer by the test script, where it covers the driver's rows
// state that the exported layer reads from other threads.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "capi/vellamarsql.h"

// Drives a library opened with dlopen against a separate server process, both named by environment
// variables; without them the tests skip. GatewayProgram starts the process and learns its port,
// which then goes into the JSON connection parameters. Library holds the looked-up functions and
// hands returned memory back through the library's own free call. The first test races threads
// over shared handles and judges the race by how many closes succeed, since the other answers
// depend on timing. The second calls the library from one host thread and checks exact row counts
// and file contents.
extern char** environ;

namespace {

// The exports the test calls, looked up in the loaded library.
struct Library {
    void* handle = nullptr;
    // The types come from the header through decltype, which evaluates nothing, so the test needs
    // no link-time reference to the library and a changed signature reaches these fields by
    // itself.
    decltype(&::libCreateConnection) createConnection = nullptr;
    decltype(&::libCloseConnection) closeConnection = nullptr;
    decltype(&::libCancelRequest) cancelRequest = nullptr;
    decltype(&::libCreateRows) createRows = nullptr;
    decltype(&::libResultMetaData) resultMetaData = nullptr;
    decltype(&::libResultPOSIXlt) resultPOSIXlt = nullptr;
    decltype(&::libFetchRow) fetchRow = nullptr;
    decltype(&::libNextResult) nextResult = nullptr;
    decltype(&::libCloseRows) closeRows = nullptr;
    decltype(&::libFreePointer) freePointer = nullptr;

    bool load(const char* path) {
        // RTLD_NOW resolves the library's function references here, so an unresolved symbol fails
        // the load instead of surfacing in the middle of a threaded run. RTLD_LOCAL keeps its
        // symbols out of later look-ups by other objects.
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!handle) return false;
        // The generic parameter lets one lambda fill fields of different function types: the cast
        // target is deduced from the field passed in.
        auto find = [this](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
            return fn != nullptr;
        };
        // The chain stops at the first name that is not found, so the dlerror text printed by the
        // caller is about that name.
        return find(createConnection, "libCreateConnection") && find(closeConnection, "libCloseConnection") &&
               find(cancelRequest, "libCancelRequest") && find(createRows, "libCreateRows") &&
               find(resultMetaData, "libResultMetaData") && find(resultPOSIXlt, "libResultPOSIXlt") &&
               find(fetchRow, "libFetchRow") && find(nextResult, "libNextResult") && find(closeRows, "libCloseRows") &&
               find(freePointer, "libFreePointer");
    }
    // Frees an error or output text; true when there was one.
    bool take(char*& text) {
        if (!text) return false;
        // The text came from the library, so it goes back through the library's free call and not
        // through the test's own allocator.
        freePointer(0, text);
        // Cleared so that the same variable can go straight into the next call, and a second take
        // returns false instead of freeing twice.
        text = nullptr;
        return true;
    }
};

// The emulator program on a loopback port of its choosing; stopped by closing its standard input.
class GatewayProgram {
public:
    // Port 0 leaves the choice to the system, so parallel runs do not collide. The program reports
    // the port as the first line of its standard output, which start waits for; false means there
    // is no usable port.
    bool start(const char* program, const std::vector<std::string>& more = {}) {
        int in[2], out[2];
        // Close-on-exec matters for stopping: if the child inherited the write end of its own
        // input pipe, closing the parent's end would never give it end of file. The dup2 actions
        // below make copies without that flag, so descriptors 0 and 1 do survive the exec.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args{program, "--port", "0", "--address", "127.0.0.1"};
        args.insert(args.end(), more.begin(), more.end());
        // Holds pointers into the strings of args, so it is filled only after args has its final
        // size; a later insert could move the strings. The null entry ends the list.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&m_pid, program, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // Stored before the result is checked, so the destructor closes it on the failing paths
        // too. The child's ends were closed in the parent just above; holding out[1] open would
        // hide the child's exit from the reader.
        m_stdin = in[1];
        if (rc != 0) {
            // The pid is unspecified after a failed spawn; -1 keeps the destructor from waiting
            // for or killing some other process.
            m_pid = -1;
            ::close(out[0]);
            return false;
        }
        // An emulator that never names its port fails the test instead of holding it forever.
        pollfd ready{out[0], POLLIN, 0};
        // A result of 1 can also mean that the child exited and the pipe hung up. That case passes
        // here and fails at fgets, which then finds end of file.
        if (::poll(&ready, 1, 30000) != 1) {
            ::close(out[0]);
            return false;
        }
        // The stream takes over out[0], so from here fclose in the destructor closes it.
        m_stdout = fdopen(out[0], "r");
        char line[64] = {};
        if (!m_stdout || !fgets(line, sizeof line, m_stdout)) return false;
        // Text that does not start with a number gives 0, which the next line reports as failure.
        m_port = std::atoi(line);
        return m_port > 0;
    }
    ~GatewayProgram() {
        // Must come before the wait, because end of file on its input is what tells the program to
        // stop.
        if (m_stdin >= 0) ::close(m_stdin);
        if (m_pid > 0) {
            int status = 0;
            // Up to 100 checks 50 ms apart, so about five seconds for an orderly exit.
            for (int i = 0; i < 100 && waitpid(m_pid, &status, WNOHANG) == 0; ++i) usleep(50 * 1000);
            // If the loop already reaped the child, this call returns -1 and not 0, so a pid that
            // is no longer ours is not killed.
            if (waitpid(m_pid, &status, WNOHANG) == 0) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
            }
        }
        if (m_stdout) fclose(m_stdout);
    }
    int port() const { return m_port; }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    FILE* m_stdout = nullptr;
    int m_port = 0;
};

constexpr int kConnections = 2;
constexpr int kThreadsPerConnection = 4;
constexpr int kRounds = 12;

TEST(RealRows, FetchMetadataCloseCancelAndCloseConnectionAtOnce) {
    const char* libPath = std::getenv("VELLAMAR_LIB");
    const char* gatewayPath = std::getenv("VELLAMAR_GATEWAY");
    if (!libPath || !gatewayPath) GTEST_SKIP() << "needs VELLAMAR_LIB and VELLAMAR_GATEWAY";
    GatewayProgram gateway;
    ASSERT_TRUE(gateway.start(gatewayPath));
    Library lib;
    ASSERT_TRUE(lib.load(libPath)) << dlerror();

    std::string params = "{\"host\":\"127.0.0.1\",\"logmech\":\"NONE\",\"cop\":\"false\",\"sslmode\":\"DISABLE\","
                         "\"connect_timeout\":\"5000\",\"dbs_port\":\"" +
                         std::to_string(gateway.port()) + "\"}";
    std::vector<uint64_t> conns;
    for (int i = 0; i < kConnections; ++i) {
        char* error = nullptr;
        uint64_t handle = 0;
        lib.createConnection(0, const_cast<char*>("20.0.13"), params.data(), &error, &handle);
        ASSERT_EQ(error, nullptr) << error;
        conns.push_back(handle);
    }
    {
        // The set-up works: one request and its rows, one thread.
        char* error = nullptr;
        uint64_t rows = 0;
        lib.createRows(0, conns[0], const_cast<char*>("SELECT * FROM demo"), 1, const_cast<char*>("Z"), &error, &rows);
        ASSERT_EQ(error, nullptr) << error;
        int32_t size = 0;
        void* values = nullptr;
        lib.fetchRow(0, rows, &error, &size, &values);
        ASSERT_EQ(error, nullptr) << error;
        EXPECT_NE(values, nullptr);
        if (values) lib.freePointer(0, values);
        lib.closeRows(0, rows, &error);
        EXPECT_EQ(error, nullptr) << error;
        lib.take(error);
    }

    // Per connection: the rows handle its threads work on (0 while none).
    std::vector<std::atomic<uint64_t>> current(kConnections);
    std::atomic<int> connectionCloses{0};
    // Counts 2 * 4 = 8 threads; none makes a library call until all have arrived, so short calls
    // still overlap.
    std::barrier sync(kConnections * kThreadsPerConnection);
    std::vector<std::thread> threads;
    for (int c = 0; c < kConnections; ++c) {
        for (int t = 0; t < kThreadsPerConnection; ++t) {
            // c and t are copied because the loops change them while the threads run. The rest is
            // captured by reference and outlives the threads, which are joined below.
            threads.emplace_back([&, c, t] {
                const uint64_t conn = conns[static_cast<size_t>(c)];
                char* error = nullptr;
                sync.arrive_and_wait();
                for (int round = 0; round < kRounds; ++round) {
                    if (t == 0) {
                        // The request thread: a new result for its siblings to work on.
                        uint64_t rows = 0;
                        lib.createRows(0, conn, const_cast<char*>("SELECT * FROM demo"), 1, const_cast<char*>("Z"), &error,
                                       &rows);
                        lib.take(error);
                        // Replaces the previous handle without closing it, so siblings may still
                        // be working on the old result while the new one appears.
                        current[static_cast<size_t>(c)].store(rows);
                        continue;
                    }
                    // May be 0 before the first request is done, or a handle a sibling has already
                    // closed. Errors are therefore expected below, and are freed without being
                    // checked.
                    const uint64_t rows = current[static_cast<size_t>(c)].load();
                    // Threads 1 to 3 make different calls in the same round: round 0 gives cases
                    // 1, 2 and 3, round 1 gives 2, 3 and 0. Over 12 rounds each of them runs each
                    // case three times.
                    switch ((t + round) % 4) {
                        case 0: {
                            int32_t size = 0;
                            void* values = nullptr;
                            lib.fetchRow(0, rows, &error, &size, &values);
                            lib.take(error);
                            if (values) lib.freePointer(0, values);
                            break;
                        }
                        case 1: {
                            uint64_t count = 0;
                            uint16_t type = 0;
                            char* name = nullptr;
                            int32_t size = 0;
                            void* meta = nullptr;
                            lib.resultMetaData(0, rows, &error, &count, &type, &name, &size, &meta);
                            lib.take(error);
                            lib.take(name);
                            if (meta) lib.freePointer(0, meta);
                            int32_t posixlt = 0;
                            lib.resultPOSIXlt(0, rows, &error, &posixlt);
                            lib.take(error);
                            break;
                        }
                        case 2: {
                            char avail = 0;
                            lib.nextResult(0, rows, &error, &avail);
                            lib.take(error);
                            // Closes the result while siblings may be fetching or reading metadata
                            // through the same handle.
                            lib.closeRows(0, rows, &error);
                            lib.take(error);
                            break;
                        }
                        default:
                            // Takes the connection and not the rows, so it can land while thread 0
                            // is waiting in createRows.
                            lib.cancelRequest(0, conn, &error);
                            lib.take(error);
                    }
                }
                // Every thread of the connection tries to close it while its siblings may still be
                // working on it: exactly one close succeeds.
                lib.closeConnection(0, conn, &error);
                // take returns false when there was no error text, so this counts successful
                // closes.
                if (!lib.take(error)) connectionCloses.fetch_add(1);
            });
        }
    }
    for (auto& th : threads) th.join();
    // Eight threads try to close, four per connection, and two closes succeed.
    EXPECT_EQ(connectionCloses.load(), kConnections);
}

// A bulk export reads each export session's blocks on a thread of its own while the host thread
// reads the rows of the blocks before them. The whole export, one left after a few rows, and one
// left open when its connection closes: every thread the export started is done and joined by then.
TEST(RealRows, BulkExportReadsBlocksBesideTheHostThread) {
    const char* libPath = std::getenv("VELLAMAR_LIB");
    const char* gatewayPath = std::getenv("VELLAMAR_GATEWAY");
    if (!libPath || !gatewayPath) GTEST_SKIP() << "needs VELLAMAR_LIB and VELLAMAR_GATEWAY";
    GatewayProgram gateway;
    ASSERT_TRUE(gateway.start(gatewayPath, {"--export-block-rows", "50"}));
    Library lib;
    ASSERT_TRUE(lib.load(libPath)) << dlerror();

    constexpr int kRows = 1000;
    // The lambdas that return a value use EXPECT, since a failing ASSERT returns without a value
    // and would not compile in them.
    auto connect = [&](const std::string& sessions) {
        std::string params = "{\"host\":\"127.0.0.1\",\"logmech\":\"VX2\",\"user\":\"guest\",\"password\":\"please\","
                             "\"sessions\":\"" + sessions + "\",\"cop\":\"false\",\"sslmode\":\"DISABLE\","
                             "\"connect_timeout\":\"5000\",\"dbs_port\":\"" + std::to_string(gateway.port()) + "\"}";
        char* error = nullptr;
        uint64_t handle = 0;
        lib.createConnection(0, const_cast<char*>("20.0.13"), params.data(), &error, &handle);
        EXPECT_EQ(error, nullptr) << error;
        lib.take(error);
        return handle;
    };
    // sql is taken by value because the call wants a writable char pointer, which the copy
    // provides.
    auto run = [&](uint64_t conn, std::string sql) {
        char* error = nullptr;
        uint64_t rows = 0;
        lib.createRows(0, conn, sql.data(), 1, const_cast<char*>("Z"), &error, &rows);
        EXPECT_EQ(error, nullptr) << sql << ": " << (error ? error : "");
        lib.take(error);
        return rows;
    };
    // Returns the number of rows read, stopping at `most` or at the first call that yields no
    // values, which marks the end.
    auto fetch = [&](uint64_t rows, int most) {
        int got = 0;
        for (; got < most; ++got) {
            char* error = nullptr;
            int32_t size = 0;
            void* values = nullptr;
            lib.fetchRow(0, rows, &error, &size, &values);
            EXPECT_EQ(error, nullptr) << error;
            lib.take(error);
            if (!values) break;
            lib.freePointer(0, values);
        }
        return got;
    };
    auto closeRows = [&](uint64_t rows) {
        char* error = nullptr;
        lib.closeRows(0, rows, &error);
        EXPECT_EQ(error, nullptr) << error;
        lib.take(error);
    };

    const uint64_t setup = connect("1");
    closeRows(run(setup, "CREATE TABLE wide (i INTEGER, v VARCHAR(20))"));
    // Ten statements of 100 rows each; the second begins (100,'row 100'),(101,'row 101').
    for (int at = 0; at < kRows; at += 100) {
        std::string insert = "INSERT INTO wide VALUES ";
        for (int k = at; k < at + 100; ++k) insert += (k > at ? ",(" : "(") + std::to_string(k) + ",'row " + std::to_string(k) + "')";
        closeRows(run(setup, insert));
    }
    const std::string exportText = "{fn vellamar_require_rushoutput}SELECT i, v FROM wide ORDER BY i";
    // The same three exports run with one session and with four, on a new connection each time
    // because the last step closes it.
    for (const char* sessions : {"1", "4"}) {
        const uint64_t conn = connect(sessions);
        const uint64_t whole = run(conn, exportText);
        // Asks for 1001 rows and expects 1000, so the end of the result is reached and an extra
        // row would show.
        EXPECT_EQ(fetch(whole, kRows + 1), kRows) << sessions;
        closeRows(whole);
        const uint64_t early = run(conn, exportText);
        EXPECT_EQ(fetch(early, 3), 3) << sessions;
        closeRows(early);
        // Left open: closing the connection ends the export and its sessions.
        const uint64_t open = run(conn, exportText);
        // With 50 rows to a block, 75 rows stop in the middle of the second block, leaving the
        // export unfinished when the connection closes.
        EXPECT_EQ(fetch(open, 75), 75) << sessions;
        char* error = nullptr;
        lib.closeConnection(0, conn, &error);
        EXPECT_EQ(error, nullptr) << error;
        lib.take(error);
    }

    // To a file, the sessions' readers render the blocks beside the thread that writes them.
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("vm-real-rows-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string plain = (folder / "plain.csv").string(), out = (folder / "out.csv").string();
    const uint64_t conn = connect("4");
    // The same query without the export prefix writes the reference file that the four-session
    // export must match.
    closeRows(run(conn, "{fn vellamar_write_csv(" + plain + ")}SELECT i, v FROM wide ORDER BY i"));
    closeRows(run(conn, "{fn vellamar_require_rushoutput}{fn vellamar_write_csv(" + out + ")}SELECT i, v FROM wide ORDER BY i"));
    auto contents = [](const std::string& path) {
        // Binary mode, so the comparison below is byte for byte.
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(contents(out), contents(plain));
    // Two missing or empty files would also compare equal, so the size is checked too. The
    // shortest row, 0,row 0 with its line end, already takes 8 bytes and most are longer, so 1000
    // rows exceed 8000.
    EXPECT_GT(contents(plain).size(), size_t{kRows} * 8);
    std::filesystem::remove_all(folder);
    char* error = nullptr;
    lib.closeConnection(0, conn, &error);
    EXPECT_EQ(error, nullptr) << error;
    lib.take(error);
    lib.closeConnection(0, setup, &error);
    lib.take(error);
}

}  // namespace
