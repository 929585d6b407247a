// The threads that write and send a load's messages side by side: each chosen session runs its task
// once per round on a thread of its own (session 0 on the caller's), the round ends only when the
// slowest task has, and no thread outlives the crew.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/bulk/session_crew.hpp"

namespace vellamar::driver {
namespace {

// The process's threads by id. Threads of the library's own (its start-up work, runs from earlier
// tests) may end while a test runs, so a crew's threads are told apart by id, never by count.
std::set<std::string> threadsOfProcess() {
    std::set<std::string> ids;
    DIR* d = opendir("/proc/self/task");
    if (!d) return ids;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ids.insert(e->d_name);
    closedir(d);
    return ids;
}

size_t startedSince(const std::set<std::string>& before) {
    size_t n = 0;
    for (const std::string& id : threadsOfProcess())
        if (!before.count(id)) ++n;
    return n;
}

TEST(SessionCrew, EachChosenSessionRunsOnceOnItsOwnThreadAndTheRoundWaitsForAll) {
    constexpr size_t kSessions = 4;
    SessionCrew crew(kSessions);
    const std::vector<std::vector<bool>> masks = {
        {true, true, true, true}, {false, true, false, true}, {true, false, false, false}, {false, false, true, false}};
    for (int round = 0; round < 40; ++round) {
        const auto& chosen = masks[size_t(round) % masks.size()];
        std::vector<int> runs(kSessions, 0);
        std::vector<std::thread::id> ran(kSessions);
        crew.runEach(chosen, [&](size_t s) {
            // The last chosen session is slow: the round must still wait for what it writes.
            if (s == 3) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ++runs[s];
            ran[s] = std::this_thread::get_id();
        });
        std::set<std::thread::id> distinct;
        for (size_t s = 0; s < kSessions; ++s) {
            EXPECT_EQ(runs[s], chosen[s] ? 1 : 0) << "round " << round << " session " << s;
            if (chosen[s]) distinct.insert(ran[s]);
        }
        EXPECT_EQ(distinct.size(), size_t(std::count(chosen.begin(), chosen.end(), true))) << "round " << round;
        if (chosen[0]) {
            EXPECT_EQ(ran[0], std::this_thread::get_id());
        }
    }
}

TEST(SessionCrew, ATaskThatFailsEndsOnlyItselfAndIsReportedWithItsCauseOnAnyThread) {
    SessionCrew crew(3);
    for (size_t failing = 0; failing < 3; ++failing) {
        std::vector<int> done(3, 0);
        const std::vector<Status> outcomes = crew.runEach({true, true, true}, [&](size_t s) -> Status {
            if (s == failing) return fail(Error::fromText("session " + std::to_string(s) + " lost its socket"));
            done[s] = 1;
            return {};
        });
        ASSERT_EQ(outcomes.size(), 3u);
        for (size_t s = 0; s < 3; ++s) {
            EXPECT_EQ(done[s], s == failing ? 0 : 1) << "failing " << failing << " session " << s;
            EXPECT_EQ(outcomes[s].has_value(), s != failing) << "failing " << failing << " session " << s;
        }
        EXPECT_EQ(outcomes[failing].error().text(), "session " + std::to_string(failing) + " lost its socket");
    }
    // A session not chosen reports nothing, and the next round forgets the last one's failures.
    const std::vector<Status> quiet = crew.runEach({false, true, false}, [](size_t) -> Status { return {}; });
    for (const Status& st : quiet) EXPECT_TRUE(st.has_value());
}

TEST(SessionCrew, ThreadsEndWithTheCrewWhateverRoundsRan) {
    const std::set<std::string> before = threadsOfProcess();
    ASSERT_FALSE(before.empty());
    for (size_t sessions : {1u, 2u, 4u, 8u}) {
        {
            SessionCrew crew(sessions);
            EXPECT_EQ(startedSince(before), sessions - 1) << sessions << " sessions";
            if (sessions > 2) crew.runEach(std::vector<bool>(sessions, true), [](size_t) {});
        }
        EXPECT_EQ(startedSince(before), 0u) << "after a crew of " << sessions;
    }
}

}  // namespace
}  // namespace vellamar::driver
