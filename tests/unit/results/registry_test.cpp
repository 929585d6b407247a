// The rows-handle registry and activity type names.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>

#include "driver/requests/activity.hpp"
#include "driver/requests/rows_registry.hpp"

namespace vellamar::driver {
namespace {

// Handle 7 is refused because it is held, 0 although it is free and its object valid, and 8
// because the object is null. The lookups show that a refused insert neither replaces an entry nor
// leaves one behind.
TEST(HandleRegistry, InsertsOnlyIntoFreeHandles) {
    HandleRegistry<int> reg;
    auto a = std::make_shared<int>(1);
    auto b = std::make_shared<int>(2);
    EXPECT_TRUE(reg.insert(7, a));
    EXPECT_FALSE(reg.insert(7, b));  // a second request naming the same handle cannot take it over
    EXPECT_EQ(reg.find(7), a);
    EXPECT_FALSE(reg.insert(0, b));
    EXPECT_FALSE(reg.insert(8, nullptr));
    EXPECT_EQ(reg.find(0), nullptr);
    EXPECT_EQ(reg.find(8), nullptr);
}

TEST(HandleRegistry, RemovesOnlyItsOwnEntry) {
    HandleRegistry<int> reg;
    auto a = std::make_shared<int>(1);
    auto b = std::make_shared<int>(2);
    ASSERT_TRUE(reg.insert(7, a));
    // Removal needs both the handle and the address of the object held there. An owner whose
    // insert was refused can therefore run its usual cleanup without dropping the entry of the one
    // that got the handle.
    EXPECT_FALSE(reg.remove(7, b.get()));
    EXPECT_EQ(reg.find(7), a);
    EXPECT_TRUE(reg.remove(7, a.get()));
    EXPECT_EQ(reg.find(7), nullptr);
    EXPECT_FALSE(reg.remove(7, a.get()));
    // Once free, the handle can be used again.
    EXPECT_TRUE(reg.insert(7, b));
    EXPECT_EQ(reg.size(), 1u);
}

TEST(HandleRegistry, FindsEachEntryWhateverTheOrderOfInsertsAndRemovals) {
    HandleRegistry<int> reg;
    const uint64_t handles[] = {9, 3, 7, 1, 5, 11, 2};
    std::map<uint64_t, std::shared_ptr<int>> objects;
    for (uint64_t h : handles) {
        objects[h] = std::make_shared<int>(static_cast<int>(h));
        ASSERT_TRUE(reg.insert(h, objects[h])) << h;
    }
    for (uint64_t gone : {uint64_t{7}, uint64_t{1}, uint64_t{11}}) {
        ASSERT_TRUE(reg.remove(gone, objects[gone].get())) << gone;
        objects.erase(gone);
    }
    EXPECT_EQ(reg.size(), objects.size());
    // The sweep covers handles still open (2, 3, 5, 9), removed (1, 7, 11) and never inserted, 0
    // and 12 among them.
    for (uint64_t h = 0; h <= 12; ++h) {
        auto it = objects.find(h);
        EXPECT_EQ(reg.find(h), it == objects.end() ? nullptr : it->second) << h;
    }
    EXPECT_FALSE(reg.insert(3, std::make_shared<int>(0)));
    EXPECT_TRUE(reg.insert(7, std::make_shared<int>(7)));
    EXPECT_EQ(*reg.find(7), 7);
}

// Removals from the middle of runs of neighbouring entries (the table wraps around, and grows
// while entries are open), checked against a plain map after every step.
TEST(HandleRegistry, AgreesWithAMapThroughLongRunsOfInsertsAndRemovals) {
    HandleRegistry<int> reg;
    std::map<uint64_t, std::shared_ptr<int>> model;
    // The fixed seed gives the same sequence on every run, so a failing step can be reproduced.
    std::mt19937_64 random(39);
    // Consecutive handles, as requests take them, and handles drawn from a small range, so that
    // many meet at the same slots.
    auto nextHandle = [&, counter = uint64_t{0}](int step) mutable {
        // Neither branch can yield 0, which the registry refuses: the draw spans 1 to 300 and the
        // counter is incremented before use.
        return step % 3 == 0 ? 1 + random() % 300 : ++counter;
    };
    for (int step = 0; step < 20000; ++step) {
        const uint64_t h = nextHandle(step);
        const bool open = model.contains(h);
        // Phases of 2000 steps alternate: steps 0 to 1999 mostly insert, 2000 to 3999 only remove.
        // A handle drawn while open is removed in either phase, and a removing step with an empty
        // model does nothing.
        if (!open && (step / 2000) % 2 == 0) {
            auto object = std::make_shared<int>(step);
            ASSERT_TRUE(reg.insert(h, object)) << h;
            model[h] = object;
        } else if (!model.empty()) {
            // Remove the handle drawn, or else an open one from anywhere in the map.
            auto it = open ? model.find(h) : std::next(model.begin(), static_cast<long>(random() % model.size()));
            // The model's entry is erased only afterwards, since its pointer is what identifies
            // the object to the registry.
            ASSERT_TRUE(reg.remove(it->first, it->second.get())) << it->first;
            model.erase(it);
        }
        ASSERT_EQ(reg.size(), model.size());
        // Sizes are compared at every step, but the full contents only at every 97th, which keeps
        // 20000 steps quick.
        if (step % 97 == 0) {
            for (const auto& [handle, object] : model) ASSERT_EQ(reg.find(handle), object) << handle;
            // Probing to 320 goes past the random range, so absent handles must be missed rather
            // than matched to a neighbour.
            for (uint64_t probe = 1; probe <= 320; ++probe)
                if (!model.contains(probe)) {
                    ASSERT_EQ(reg.find(probe), nullptr) << probe;
                }
        }
    }
}

TEST(HandleRegistry, LookupKeepsTheObjectAlive) {
    HandleRegistry<int> reg;
    auto a = std::make_shared<int>(5);
    // The address is taken before the move empties `a`, because the removal below needs it.
    const int* raw = a.get();
    ASSERT_TRUE(reg.insert(3, std::move(a)));
    auto held = reg.find(3);
    ASSERT_TRUE(reg.remove(3, raw));
    EXPECT_EQ(*held, 5);
}

// The process-wide registry; its objects are never looked into, so stand-ins serve.
std::shared_ptr<VellamarRows> standIn(std::shared_ptr<int> owner) {
    // The aliasing constructor shares ownership of the int but reports its address as a
    // VellamarRows pointer. Releasing the last copy deletes the int, and the result may be
    // compared but never dereferenced.
    return std::shared_ptr<VellamarRows>(owner, reinterpret_cast<VellamarRows*>(owner.get()));
}

TEST(RowsRegistry, RegisterLookUpAndClose) {
    const uint64_t handle = 0xFEED0001;
    auto first = standIn(std::make_shared<int>(1));
    auto second = standIn(std::make_shared<int>(2));
    ASSERT_TRUE(registerRowsHandle(nullptr, handle, first));
    auto taken = registerRowsHandle(nullptr, handle, second);
    ASSERT_FALSE(taken);
    EXPECT_NE(taken.error().text().find("[Vellamar SQL Driver] Rows handle 4276944897 is already in use"),
              std::string::npos);

    testing::internal::CaptureStdout();
    // Log bit 1 makes the lookup write its enter and leave lines to standard output, with the
    // handle in decimal: 0xFEED0001 is 4276944897.
    EXPECT_EQ(VellamarRowsFromHandle(LogBits{1}, handle), first);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("DRVSQL-TRACE"), std::string::npos);
    EXPECT_NE(out.find(" > enter VellamarRowsFromHandle uRowsHandle=4276944897\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" < leave VellamarRowsFromHandle uRowsHandle=4276944897\n"), std::string::npos) << out;

    unregisterRowsHandle(handle, second.get());  // not its entry
    EXPECT_EQ(VellamarRowsFromHandle({}, handle), first);
    // The registry outlives this test, so a handle left in it would make the first registration
    // fail if the test were repeated in the same process.
    unregisterRowsHandle(handle, first.get());
    EXPECT_EQ(VellamarRowsFromHandle({}, handle), nullptr);
    EXPECT_EQ(VellamarRowsFromHandle({}, 0xFEED0002), nullptr);
}

TEST(Activity, Names) {
    // Types 0, 72 and 210 are blank slots inside the table, while 251 and 65535 lie past its end;
    // both kinds give "unknown". The trailing space in "Grant Map " is part of the name compared.
    const std::pair<uint16_t, std::string_view> cases[] = {
        {1, "Select"},    {2, "Insert"},         {196, "RushOutput No Spooling"},
        {234, "Grant Map "}, {250, "Execute Function"}, {0, "unknown"},
        {72, "unknown"},  {210, "unknown"},      {251, "unknown"},
        {65535, "unknown"}, {61, "Set Session/Set Time Zone"}, {214, "Miven SQL Statement"},
    };
    for (auto [type, name] : cases) EXPECT_EQ(activityName(type), name) << type;
    for (uint16_t empty : {0, 72, 73, 81, 82, 88, 89, 102, 108, 203, 210, 211, 212}) EXPECT_TRUE(ACTIVITY[empty].empty());
    size_t named = 0;
    for (auto n : ACTIVITY) named += !n.empty();
    // Types 0 to 250 make 251 slots. With the 13 above known to be blank, a count of 238 proves
    // that no other slot is.
    EXPECT_EQ(named, 251u - 13u);
}

TEST(Activity, CountResult) {
    auto r = makeActivityCountResult(3, 2);
    EXPECT_EQ(r.uActivityCount, 3u);
    EXPECT_EQ(r.uActivityType, 2);
    EXPECT_EQ(r.activityNameText, "Insert");
    // Type 300 is past the table, so the result still carries a name instead of reading out of
    // bounds.
    EXPECT_EQ(makeActivityCountResult(0, 300).activityNameText, "unknown");
}

}  // namespace
}  // namespace vellamar::driver
