#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "common/kept_block.hpp"

namespace vellamar {
namespace {

struct Request {
    explicit Request(int n) : number(n), text("request " + std::to_string(n)) {}
    int number;
    std::string text;
};

std::shared_ptr<Request> made(int n) { return std::allocate_shared<Request>(KeptBlockAllocator<Request>(), n); }

// A request after request on one thread takes back the room the last one gave; two alive at once
// each have room of their own, and the one let go while the room is kept goes to the allocator.
TEST(KeptBlock, ARequestTakesTheRoomTheLastOneGaveBack) {
    const void* first = nullptr;
    {
        auto r = made(1);
        first = r.get();
    }
    for (int n = 2; n < 5; ++n) {
        auto r = made(n);
        EXPECT_EQ(r.get(), first);
        EXPECT_EQ(r->text, "request " + std::to_string(n));
    }
    auto a = made(10);
    auto b = made(11);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(a->number, 10);
    EXPECT_EQ(b->number, 11);
}

// Room goes to the thread that lets it go, and is taken there.
TEST(KeptBlock, RoomLetGoOnAnotherThreadIsKeptThere) {
    auto r = made(1);
    const void* room = r.get();
    std::thread([&] {
        r.reset();
        auto again = made(2);
        EXPECT_EQ(again.get(), room);
        EXPECT_EQ(again->number, 2);
    }).join();
}

struct Rows final : KeptBlockNew<Rows> {
    explicit Rows(int n) : number(n) {}
    int number;
};

TEST(KeptBlock, AClassMadeWithNewTakesBackItsRoom) {
    auto first = std::make_unique<Rows>(1);
    const void* room = first.get();
    first.reset();
    auto second = std::make_unique<Rows>(2);
    EXPECT_EQ(second.get(), room);
    EXPECT_EQ(second->number, 2);
}

// A thread's kept room is given back when the thread ends (the leak check of the sanitizer build
// sees it otherwise), and a block let go after that, by an object of the thread that ends later,
// goes straight to the allocator.
TEST(KeptBlock, AThreadGivesItsRoomBackWhenItEnds) {
    struct Holder {
        std::shared_ptr<Request> held;
    };
    for (int round = 0; round < 3; ++round) {
        std::thread([] {
            // Made before the thread keeps any room: it ends after the kept room is given back.
            thread_local Holder early;
            made(1).reset();
            early.held = made(2);
            auto kept = made(3);
            EXPECT_EQ(kept->number, 3);
        }).join();
    }
}

}  // namespace
}  // namespace vellamar
