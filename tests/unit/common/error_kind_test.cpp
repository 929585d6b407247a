#include <gtest/gtest.h>

#include <chrono>

#include "common/context.hpp"
#include "common/error.hpp"

namespace vellamar {
namespace {

// The kind is what code tests: a text that merely reads like one kind is none, marking keeps the
// kind, and wrapping makes a new error of its own.
TEST(ErrorKinds, KindNotText) {
    Error eof = Error::ofKind(ErrorKind::EndOfData, "EOF");
    EXPECT_TRUE(eof.is(ErrorKind::EndOfData));
    EXPECT_EQ(eof.text(), "EOF");
    EXPECT_EQ(Error::fromText("EOF").kind(), ErrorKind::Other);
    EXPECT_FALSE(isContextCanceled(Error::fromText("context canceled")));
    EXPECT_FALSE(isDeadlineExceeded(Error::fromText("context deadline exceeded")));

    Error gone = Error::ofKind(ErrorKind::PeerGone, "EOF").withBadConnectionMark();
    EXPECT_TRUE(gone.is(ErrorKind::PeerGone));
    EXPECT_TRUE(gone.isBadConnection());
    EXPECT_EQ(gone.text(), "EOF\ndriver: bad connection");
    EXPECT_EQ(formatError(gone, "wrapped").kind(), ErrorKind::Other);
    // A failure of another connection, told on one that stays: the text and kind stay, the mark's
    // effect goes.
    Error told = gone.withoutBadConnectionEffect();
    EXPECT_TRUE(told.is(ErrorKind::PeerGone));
    EXPECT_FALSE(told.isBadConnection());
    EXPECT_EQ(told.text(), gone.text());

    auto [ctx, cancel] = Context::withCancel(Context::background());
    cancel();
    ASSERT_TRUE(ctx.err());
    EXPECT_TRUE(isContextCanceled(*ctx.err()));
    EXPECT_EQ(ctx.err()->text(), "context canceled");
    auto [late, release] = Context::withTimeout(Context::background(), std::chrono::milliseconds(-1));
    ASSERT_TRUE(late.err());
    EXPECT_TRUE(isDeadlineExceeded(*late.err()));
    EXPECT_EQ(late.err()->text(), "context deadline exceeded");
    release();
}

}  // namespace
}  // namespace vellamar
