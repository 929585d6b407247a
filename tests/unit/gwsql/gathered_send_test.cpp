// The emulator's gathered send: pieces that stay where they lie must arrive back to back and whole,
// empty ones among them, also when there are more of them than one send takes, and also when the
// kernel takes only part of them and the rest must follow from inside a piece.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "testing/gateway/net.hpp"

namespace vellamar::gateway {
namespace {

// Pieces of the given sizes holding one stream of bytes with no short period, so that a piece
// sent twice, skipped or resumed from the wrong offset cannot look like the right bytes.
struct Stream {
    explicit Stream(const std::vector<size_t>& sizes) {
        uint32_t state = 1;
        for (size_t size : sizes) {
            Bytes p(size);
            for (auto& b : p) b = static_cast<uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
            whole.insert(whole.end(), p.begin(), p.end());
            pieces.push_back(std::move(p));
        }
        spans.assign(pieces.begin(), pieces.end());
    }
    std::vector<Bytes> pieces;
    std::vector<std::span<const uint8_t>> spans;
    Bytes whole;
};

// Appends to `got` the next `count` bytes, or all up to the end of the stream.
void receive(int fd, Bytes& got, size_t count = SIZE_MAX) {
    uint8_t buf[1500];
    for (ssize_t n; count > 0 && (n = ::recv(fd, buf, std::min(sizeof buf, count), 0)) > 0; count -= static_cast<size_t>(n))
        got.insert(got.end(), buf, buf + n);
}

void expectSameStream(const Bytes& got, const Bytes& want) {
    ASSERT_EQ(got.size(), want.size());
    const auto at = std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
    EXPECT_TRUE(got == want) << "first wrong byte at offset " << at;
}

TEST(GatheredSend, PiecesArriveWholeAndInOrder) {
    struct Case {
        const char* what;
        std::vector<size_t> sizes;
    };
    std::vector<size_t> many(IOV_MAX + 300, 3);
    many[17] = 0;
    const Case cases[] = {
        {"a header and one block far beyond the socket buffer", {52, 700000}},
        {"empty pieces among full ones", {0, 52, 0, 9000, 0, 1}},
        {"more pieces than one send takes", many},
        {"headers between blocks of odd sizes", {52, 4093, 52, 65000, 52, 131071, 11}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Stream stream(c.sizes);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        Bytes got;
        std::thread reader([&] { receive(fds[1], got); });
        Conn conn{fds[0], nullptr};
        EXPECT_TRUE(conn.writeAll(stream.spans));
        conn.close();
        reader.join();
        ::close(fds[1]);
        expectSameStream(got, stream.whole);
    }
}

std::atomic<int> interrupts{0};
void countInterrupt(int) { interrupts.fetch_add(1); }

// Where a thread of this process sleeps: the number of the system call, or -1 while it runs (or
// when the kernel does not tell).
long sleepingIn(pid_t thread) {
    std::ifstream f("/proc/self/task/" + std::to_string(thread) + "/syscall");
    std::string first;
    if (!(f >> first) || first.empty() || first.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stol(first);
}

// A blocking send waits for room rather than coming back short, however slowly the peer reads; the
// kernel cuts a gathered send short only when a signal arrives after part of it went out. So the
// reader here lets the writer fill the small socket buffer until it sleeps inside sendmsg with part
// of its pieces taken, interrupts it there, then takes what the buffer held, round after round:
// each round leaves the next send to resume wherever inside whichever piece the kernel stopped.
TEST(GatheredSend, ShortSendsResumeInsideThePieceWhereTheKernelStopped) {
    // A thread reading its own entry sees the read it is in.
    if (sleepingIn(static_cast<pid_t>(::gettid())) < 0) GTEST_SKIP() << "the kernel does not tell in which system call a thread sleeps";
    struct Case {
        const char* what;
        std::vector<size_t> sizes;
    };
    std::vector<size_t> small;
    for (int i = 0; i < 40; ++i) small.insert(small.end(), {0, 52, 1, 300, 4093, 13});
    const Case cases[] = {
        {"blocks larger than the buffer behind short headers", {52, 20000, 52, 33333, 7, 52, 65000, 52, 9001}},
        {"pieces smaller than one round, empty ones among them", small},
        {"more pieces than one send takes", std::vector<size_t>(IOV_MAX + 300, 97)},
    };
    struct Restore {
        struct sigaction before {};
        ~Restore() { ::sigaction(SIGUSR1, &before, nullptr); }
    } restore;
    struct sigaction count {};
    count.sa_handler = countInterrupt;
    sigemptyset(&count.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &count, &restore.before), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Stream stream(c.sizes);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // Small, so that every case takes many rounds.
        const int sendBuffer = 4096;
        ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
        std::atomic<pid_t> writerId{0};
        std::atomic<bool> finished{false};
        bool sent = false;
        std::thread writer([&] {
            writerId = static_cast<pid_t>(::gettid());
            Conn conn{fds[0], nullptr};
            sent = conn.writeAll(stream.spans);
            conn.close();
            finished = true;
        });
        while (writerId == 0) std::this_thread::yield();
        Bytes got;
        int rounds = 0;
        // More than was sent means the writer repeats itself and may never finish: stop it.
        while (!finished && got.size() <= stream.whole.size()) {
            if (sleepingIn(writerId) != SYS_sendmsg) {
                std::this_thread::yield();
                continue;
            }
            const int seen = interrupts;
            if (::pthread_kill(writer.native_handle(), SIGUSR1) != 0) {
                ADD_FAILURE() << "cannot signal the writer";
                break;
            }
            while (interrupts == seen) std::this_thread::yield();
            ++rounds;
            // Only what the buffer holds now: taking more as it comes would let the writer go on
            // without sleeping, and so without being cut short.
            int queued = 0;
            ::ioctl(fds[1], FIONREAD, &queued);
            receive(fds[1], got, static_cast<size_t>(queued));
        }
        if (finished) receive(fds[1], got);
        ::shutdown(fds[1], SHUT_RDWR);
        writer.join();
        ::close(fds[1]);
        EXPECT_TRUE(sent);
        EXPECT_GT(rounds, 0) << "the writer was never interrupted inside a send";
        expectSameStream(got, stream.whole);
    }
}

TEST(GatheredSend, PeerGoneIsAFailedWrite) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    Conn conn{fds[0], nullptr};
    const Bytes block(100000, 0x5A);
    const std::span<const uint8_t> pieces[] = {block, block};
    EXPECT_FALSE(conn.writeAll(std::span<const std::span<const uint8_t>>(pieces)));
    conn.close();
}

}  // namespace
}  // namespace vellamar::gateway
