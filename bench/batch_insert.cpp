// A batch INSERT of 1,000,000 rows of (INTEGER, BIGINT, FLOAT, VARCHAR(20), DATE, DECIMAL(12,2))
// through the by-value family against the emulator program on loopback, which acknowledges each
// segment without storing it (--no-store); and the same rows read from a CSV file.
// VELLAMAR_BENCH_ROWS shrinks the batch for a smoke run. The emulator runs as a process of its
// own (the program next to this one's build folder, or VELLAMAR_GATEWAY), so that the process's
// CPU time is the client's alone: the calling thread and any thread the library starts. Counters:
// rows per second, the client's CPU seconds per million rows and the rows per second of client
// CPU time (decoding the bind buffer or reading the file, typing every row, building the
// segments' messages, sending them and reading the replies), and the client's page faults per
// million rows.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/bench_size.hpp"
#include "bench/bench_support.hpp"
#include "bench/settled_startup.hpp"

using namespace vellamar;
using namespace vellamar::bench;

namespace {

// The big-endian bind buffer of the whole batch, one row after another.
Bytes bindBatch(uint32_t rows) {
    Bytes b;
    b.reserve(size_t{rows} * 80);
    for (uint32_t i = 0; i < rows; ++i) {
        putBenchRow(b, i);
        b.push_back('Z');
    }
    b.push_back('Z');
    return b;
}

std::string writeCsv(uint32_t rows) {
    char path[] = "/tmp/vellamar-bench-XXXXXX.csv";
    int fd = mkstemps(path, 4);
    if (fd < 0) std::abort();
    std::string text = "i,b,f,v,d,m\n";
    for (uint32_t i = 0; i < rows; ++i)
        text += std::to_string(i) + "," + std::to_string(uint64_t{i} * 1000003) + "," + std::to_string(0.25 * i) +
                ",customer-" + std::to_string(100000000 + i) + "," + dateText(i) + "," + decimalText(i) + "\n";
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    ::close(fd);
    return path;
}

double processCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The page faults this process has taken: fresh pages cost the most CPU when other work shares
// the machine.
double processPageFaults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_minflt + u.ru_majflt);
}

std::string gatewayProgram() {
    if (const char* p = std::getenv("VELLAMAR_GATEWAY"); p && *p) return p;
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "vellamar-gateway";
    std::string dir(self, static_cast<size_t>(n));
    dir.resize(dir.rfind('/'));          // .../bench
    dir.resize(dir.rfind('/'));          // the build folder
    return dir + "/testing/gateway/vellamar-gateway";
}

// The emulator program acknowledging INSERTs without storing them, and one connection to it.
struct ProcessServer {
    ProcessServer() {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
        const std::string program = gatewayProgram();
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::close(in[1]);
            ::close(out[0]);
            ::execl(program.c_str(), program.c_str(), "--port", "0", "--address", "127.0.0.1", "--no-store",
                    static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        toGateway = in[1];
        FILE* lines = ::fdopen(out[0], "r");
        unsigned port = 0;
        if (!lines || std::fscanf(lines, "%u", &port) != 1) {
            std::fprintf(stderr, "emulator %s did not start\n", program.c_str());
            std::abort();
        }
        std::fclose(lines);
        settleStartup();
        const std::string params = R"({"host":"127.0.0.1","logmech":"NONE","cop":"false","sslmode":"DISABLE","dbs_port":")" +
                                   std::to_string(port) + "\"}";
        char* err = nullptr;
        createConnection(params, &err, &con);
        if (err) {
            std::fprintf(stderr, "connection failed: %s\n", err);
            std::abort();
        }
    }
    ~ProcessServer() {
        closeConnection(con);
        ::close(toGateway);  // the emulator ends when its standard input closes
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    ProcessServer(const ProcessServer&) = delete;
    ProcessServer& operator=(const ProcessServer&) = delete;

    pid_t pid = -1;
    int toGateway = -1;
    uint64_t con = 0;
};

struct Fixture {
    Fixture() : rows(benchRows(1000000)), batch(bindBatch(rows)), csvPath(writeCsv(rows)) {
        const Bytes none{'Z'};
        char* err = nullptr;
        uint64_t handle = 0;
        createRows(server.con, kBenchTable, none.size(), none.data(), &err, &handle);
        if (err) {
            std::fprintf(stderr, "CREATE TABLE failed: %s\n", err);
            std::abort();
        }
        closeRows(handle);
    }
    ~Fixture() { ::unlink(csvPath.c_str()); }

    uint32_t rows;
    ProcessServer server;
    Bytes batch;
    std::string csvPath;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void run(benchmark::State& state, const std::string& sql, const Bytes& data, uint32_t rowsPerRun) {
    auto& f = fixture();
    uint64_t rows = 0;
    double cpu = 0, faults = 0;
    for (auto _ : state) {
        const double start = processCpuSeconds(), faultsBefore = processPageFaults();
        if (!runRequest(state, f.server.con, sql.c_str(), data)) return;
        cpu += processCpuSeconds() - start;
        faults += processPageFaults() - faultsBefore;
        rows += rowsPerRun;
    }
    state.counters["rows_per_s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
    state.counters["client_cpu_s_per_million_rows"] = rows ? cpu / double(rows) * 1e6 : 0;
    // What the client alone could sustain: rows per second of its own CPU time.
    state.counters["client_rows_per_cpu_s"] = cpu > 0 ? double(rows) / cpu : 0;
    state.counters["client_page_faults_per_million_rows"] = rows ? faults / double(rows) * 1e6 : 0;
}

void BM_BatchInsert(benchmark::State& state) {
    auto& f = fixture();
    run(state, kBenchInsert, f.batch, f.rows);
}

void BM_CsvInsert(benchmark::State& state) {
    auto& f = fixture();
    const Bytes none{'Z'};
    run(state, "{fn vellamar_read_csv(" + f.csvPath + ")}" + kBenchInsert, none, f.rows);
}

}  // namespace

BENCHMARK(BM_BatchInsert)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CsvInsert)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
