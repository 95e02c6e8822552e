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

}  // namespace
}  // namespace pellora::state
