// The emulator's gathered send: pieces that stay where they lie must arrive back to back and whole,
// empty ones among them, and also when there are more of them than one send takes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <span>
#include <thread>
#include <vector>

#include "testing/gateway/net.hpp"

namespace vellamar::gateway {
namespace {

Bytes receiveAll(int fd) {
    Bytes got;
    uint8_t buf[1500];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.insert(got.end(), buf, buf + n);
    return got;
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
        std::vector<Bytes> pieces;
        Bytes want;
        uint8_t next = 1;
        for (size_t size : c.sizes) {
            Bytes p(size);
            for (auto& b : p) b = next = static_cast<uint8_t>(next * 7 + 3);
            want.insert(want.end(), p.begin(), p.end());
            pieces.push_back(std::move(p));
        }
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        Bytes got;
        std::thread reader([&] { got = receiveAll(fds[1]); });
        Conn conn{fds[0], nullptr};
        std::vector<std::span<const uint8_t>> spans(pieces.begin(), pieces.end());
        EXPECT_TRUE(conn.writeAll(spans));
        conn.close();
        reader.join();
        ::close(fds[1]);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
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
