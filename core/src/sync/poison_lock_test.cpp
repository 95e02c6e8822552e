/*
 * Checks which ways of leaving a held lock mark it, and what later takers then get. The mark
 * depends on the count of exceptions in flight, compared between taking and release; waiting alone
 * must not bring a refusal.
 */
#include "sync/poison_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using pellora::sync::PoisonLock;

TEST(PoisonLock, HolderLeavingByExceptionMarksTheLockForGood) {
    PoisonLock<std::vector<int>> part;
    {
        auto held = part.lock();
        ASSERT_TRUE(held);
        (*held)->push_back(1);
    }
    EXPECT_FALSE(part.poisoned());

    // The count is 0 when the lock is taken and 1 while the throw unwinds, so the holder's
    // destructor sets the mark.
    EXPECT_THROW(
        {
            auto held = part.lock();
            (*held)->push_back(2);
            throw std::runtime_error("unexpected");
        },
        std::runtime_error);
    EXPECT_TRUE(part.poisoned());

    // Repeated because a refusal must also give the mutex back for the next round to get its
    // answer.
    for (int i = 0; i < 3; ++i) {
        auto again = part.lock();
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), "busy");
    }
    EXPECT_FALSE(part.lock_unless_poisoned().has_value());
}

TEST(PoisonLock, TakingALockWhileAnExceptionIsInFlightIsNoFailure) {
    // A lock taken and given back inside a destructor that runs during unwinding left normally.
    PoisonLock<int> part;
    struct TakesOnUnwind {
        PoisonLock<int>& part;
        // The count is already 1 at taking and still 1 at release, so no mark is set.
        ~TakesOnUnwind() {
            auto held = part.lock();
            if (held) **held += 1;
        }
    };
    try {
        TakesOnUnwind taker{part};
        throw std::runtime_error("elsewhere");
    } catch (const std::runtime_error&) {}
    EXPECT_FALSE(part.poisoned());
    auto held = part.lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(**held, 1);
}

TEST(PoisonLock, AHeldLockMakesOthersWaitRatherThanRefuse) {
    PoisonLock<std::string> part;
    auto held = part.lock();
    ASSERT_TRUE(held);
    std::string seen;
    std::thread other([&] {
        auto mine = part.lock();
        ASSERT_TRUE(mine) << "a merely held lock gave: " << mine.error();
        seen = **mine;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    **held = "written by the first holder";
    // Must come before join(), since the other thread can't finish while this lock is held.
    held->reset();
    other.join();
    EXPECT_EQ(seen, "written by the first holder");
}

}  // namespace
