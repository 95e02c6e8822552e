#include "state/write_jobs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace pellora::state {
namespace {

TEST(WriteJobs, NothingUnderWayEndsAtOnce) {
    WriteJobs jobs;
    int ended = 0;
    EXPECT_TRUE(jobs.end_when_idle([&] { ++ended; }));
    // The caller ends the process itself; the callback is for a later end.
    EXPECT_EQ(ended, 0);
    // From then on nothing starts, and the refusal says why.
    auto late = jobs.begin();
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), "the launcher is closing, so nothing was written");
}

TEST(WriteJobs, TheEndWaitsForTheLastJobAndASecondCloseDoesNotForceIt) {
    WriteJobs jobs;
    auto first = jobs.begin();
    auto second = jobs.begin();
    ASSERT_TRUE(first.ok() && second.ok());
    int ended = 0;
    EXPECT_FALSE(jobs.end_when_idle([&] { ++ended; }));
    EXPECT_FALSE(jobs.begin().ok());
    // A second close while they run: still waiting, and its own callback does not replace the first.
    EXPECT_FALSE(jobs.end_when_idle([&] { ended += 100; }));

    std::optional<WriteJobs::Guard> one(std::move(*first));
    one.reset();
    EXPECT_EQ(ended, 0);
    // The last job ends on a thread of its own: the end comes from there, once.
    std::thread([guard = std::move(*second)] {}).join();
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(jobs.end_when_idle([&] { ended += 100; }));
    EXPECT_EQ(ended, 1);
}

TEST(WriteJobs, JobsComeAndGoWhileNoEndIsAsked) {
    WriteJobs jobs;
    for (int i = 0; i < 3; ++i) {
        auto guard = jobs.begin();
        EXPECT_TRUE(guard.ok());
    }
    EXPECT_TRUE(jobs.end_when_idle([] {}));
}

// A job that has nothing half done is stopped by the end, once, and the end still waits for it to let go; a
// plain job beside it is waited out, and a stoppable job that ended before the end is never stopped.
TEST(WriteJobs, TheEndStopsStoppableJobsOnceAndWaitsForThemToLetGo) {
    WriteJobs jobs;
    int early_stops = 0;
    std::optional<WriteJobs::Guard> early(*jobs.begin_stoppable([&] { ++early_stops; }));
    early.reset();
    int stops = 0;
    std::optional<WriteJobs::Guard> fetching(*jobs.begin_stoppable([&] { ++stops; }));
    std::optional<WriteJobs::Guard> swapping(*jobs.begin());
    int ended = 0;
    EXPECT_FALSE(jobs.end_when_idle([&] { ++ended; }));
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(jobs.end_when_idle([&] { ended += 100; }));
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(jobs.begin_stoppable([&] { ++stops; }).ok());
    fetching.reset();
    EXPECT_EQ(ended, 0);
    swapping.reset();
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(early_stops, 0);
}

}  // namespace
}  // namespace pellora::state
