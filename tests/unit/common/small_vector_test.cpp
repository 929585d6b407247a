#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "common/small_vector.hpp"

namespace vellamar {
namespace {

struct Item {
    size_t at = 0;
    bool marked = false;
};

using Items = SmallVector<Item, 4>;

Items counted(size_t count) {
    Items items;
    for (size_t i = 0; i < count; ++i) items.push_back(Item{i * 10, i % 2 == 1});
    return items;
}

std::vector<size_t> positions(const Items& items) {
    std::vector<size_t> out;
    for (const Item& i : items.items()) out.push_back(i.at);
    return out;
}

// The room is left unwritten: whatever is copied, moved or assigned carries the items that were
// put there and nothing of the room past them, in the room and once on the heap alike.
TEST(SmallVector, CopiesMovesAndAssignmentsCarryTheItemsInTheRoomAndOnTheHeap) {
    for (size_t count : {size_t{0}, size_t{1}, size_t{4}, size_t{5}, size_t{9}}) {
        const Items source = counted(count);
        const std::vector<size_t> want = positions(source);
        ASSERT_EQ(want.size(), count);

        Items copy(source);
        EXPECT_EQ(positions(copy), want) << count;
        Items moved(std::move(copy));
        EXPECT_EQ(positions(moved), want) << count;
        EXPECT_TRUE(copy.empty()) << count;

        Items assigned = counted(7);
        assigned = source;
        EXPECT_EQ(positions(assigned), want) << count;
        Items moveAssigned = counted(2);
        moveAssigned = std::move(assigned);
        EXPECT_EQ(positions(moveAssigned), want) << count;
        EXPECT_TRUE(assigned.empty()) << count;

        // Still a list of its own: an item added goes after the ones it holds.
        moveAssigned.push_back(Item{999, true});
        ASSERT_EQ(moveAssigned.size(), count + 1);
        EXPECT_EQ(moveAssigned.items().back().at, 999u);
        EXPECT_EQ(positions(source), want) << "the source keeps its items";
    }
}

TEST(SmallVector, AssignReplacesWhatItHeldFromTheRoomOrTheHeap) {
    SmallVector<char, 8> text;
    for (std::string_view s : {std::string_view("short"), std::string_view("longer than the room"),
                               std::string_view("tiny"), std::string_view("")}) {
        text.assign(std::span(s.data(), s.size()));
        EXPECT_EQ(std::string_view(text.data(), text.size()), s);
    }
}

}  // namespace
}  // namespace vellamar
