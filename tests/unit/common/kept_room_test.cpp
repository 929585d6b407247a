#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/kept_room.hpp"

namespace vellamar {
namespace {

// Small bounds, so that every limit is reached with a few buffers. A buffer that is not kept is
// freed as it goes: a leak checker sees one that is neither kept nor freed.
using SmallRoom = KeptRoom<CMemory, 100, 1000, 3>;

CMemory allocated(size_t size) { return CMemory(std::malloc(size), size); }

// The rooms a store still keeps, least first.
std::vector<size_t> drained(SmallRoom& kept) {
    std::vector<size_t> left;
    for (CMemory room = kept.take(0); room.get(); room = kept.take(0)) left.push_back(room.capacity());
    return left;
}

TEST(KeptRoom, SizedTakeGetsTheLeastRoomThatFits) {
    struct Case {
        const char* what;
        std::vector<size_t> given;
        size_t least;
        size_t taken;  // 0: none fits
        std::vector<size_t> left;
    };
    const Case cases[] = {
        {"least of those that fit", {300, 200, 500}, 150, 200, {300, 500}},
        {"an exact fit", {300, 200, 500}, 300, 300, {200, 500}},
        {"the last given fits best", {300, 500, 200}, 101, 200, {300, 500}},
        {"none large enough", {300, 200, 500}, 501, 0, {200, 300, 500}},
        {"nothing kept", {}, 1, 0, {}},
        {"no more buffers than the count limit", {200, 300, 400, 100}, 100, 200, {300, 400}},
        {"no more bytes than the byte limit", {600, 500, 300}, 250, 300, {600}},
        {"too little room to keep", {99, 300}, 50, 300, {}},
        {"too much room to keep", {1001, 300}, 400, 0, {300}},
        {"both bounds are kept", {100, 900}, 0, 100, {900}},
        {"the whole byte limit in one", {1000}, 1000, 1000, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SmallRoom kept;
        std::vector<void*> givenAt;
        for (size_t size : c.given) {
            CMemory room = allocated(size);
            givenAt.push_back(room.get());
            kept.give(std::move(room));
        }
        CMemory taken = kept.take(c.least);
        EXPECT_EQ(taken.capacity(), c.taken);
        if (c.taken != 0) {
            // The very buffer given, not room made anew.
            bool given = false;
            for (size_t i = 0; i < c.given.size(); ++i) given |= givenAt[i] == taken.get() && c.given[i] == c.taken;
            EXPECT_TRUE(given);
        } else {
            EXPECT_EQ(taken.get(), nullptr);
        }
        EXPECT_EQ(drained(kept), c.left);
    }
}

TEST(KeptRoom, TakenRoomMakesWayForMore) {
    {
        SmallRoom kept;  // full by bytes: a buffer is kept again once room was taken
        kept.give(allocated(600));
        kept.give(allocated(400));
        kept.give(allocated(300));
        EXPECT_EQ(kept.take(500).capacity(), 600u);
        kept.give(allocated(300));
        EXPECT_EQ(drained(kept), (std::vector<size_t>{300, 400}));
    }
    {
        SmallRoom kept;  // full by count: likewise
        for (size_t size : {100, 150, 200, 250}) kept.give(allocated(size));
        EXPECT_EQ(kept.take(0).capacity(), 100u);
        kept.give(allocated(250));
        EXPECT_EQ(drained(kept), (std::vector<size_t>{150, 200, 250}));
    }
}

TEST(KeptRoom, PlainTakeHandsBackTheLastRoomEmptied) {
    KeptRoom<std::vector<uint8_t>, 16, 64> kept;
    EXPECT_EQ(kept.take().capacity(), 0u);
    std::vector<uint8_t> tooSmall(15, 1), first(20, 2), second(30, 3), tooLarge(65, 4);
    tooSmall.shrink_to_fit();
    first.shrink_to_fit();
    second.shrink_to_fit();
    tooLarge.shrink_to_fit();
    const uint8_t* firstRoom = first.data();
    const uint8_t* secondRoom = second.data();
    for (std::vector<uint8_t>* room : {&tooSmall, &first, &second, &tooLarge}) kept.give(std::move(*room));
    for (const uint8_t* want : {secondRoom, firstRoom}) {
        std::vector<uint8_t> room = kept.take();
        EXPECT_TRUE(room.empty());
        EXPECT_EQ(room.data(), want);
    }
    EXPECT_EQ(kept.take().capacity(), 0u);
}

TEST(CMemory, ReleasedMemoryIsTheCallersAndMovedMemoryFreedOnce) {
    CMemory a = allocated(10);
    void* p = a.get();
    CMemory b(std::move(a));
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_EQ(b.get(), p);
    EXPECT_EQ(b.capacity(), 10u);
    b = allocated(20);  // the first is freed here
    EXPECT_EQ(b.capacity(), 20u);
    void* q = b.release();
    EXPECT_EQ(b.get(), nullptr);
    EXPECT_EQ(b.capacity(), 0u);
    std::free(q);
}

}  // namespace
}  // namespace vellamar
