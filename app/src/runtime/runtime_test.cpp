#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace pellora::runtime {
namespace {

// A value whose release is seen: its going waits for `gate` (when given; ten seconds at most, so that a
// release made on the caller's thread fails the test instead of hanging it), then tells on which thread it went.
class Watched {
public:
    Watched(std::shared_ptr<std::promise<std::thread::id>> gone, std::shared_future<void> gate = {})
        : gone_(std::move(gone)), gate_(std::move(gate)) {}
    Watched(Watched&& other) noexcept : gone_(std::move(other.gone_)), gate_(std::move(other.gate_)) {}
    ~Watched() {
        if (!gone_) return;  // moved from
        if (gate_.valid()) gate_.wait_for(std::chrono::seconds(10));
        gone_->set_value(std::this_thread::get_id());
    }

private:
    std::shared_ptr<std::promise<std::thread::id>> gone_;
    std::shared_future<void> gate_;
};

TEST(Release, ReturnsAtOnceAndTheValueGoesOnAPoolThread) {
    Runtime runtime(1, 2);
    auto gone = std::make_shared<std::promise<std::thread::id>>();
    std::promise<void> open;
    std::future<std::thread::id> went = gone->get_future();

    // The value's going is held until the gate opens: release has returned by then, so it did not wait for it.
    runtime.release(Watched(gone, open.get_future().share()));
    EXPECT_EQ(went.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    open.set_value();
    ASSERT_EQ(went.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(went.get(), std::this_thread::get_id());
}

TEST(Release, WhatIsLetGoOfHasGoneByTheTimeTheRuntimeHas) {
    // Run or still waiting for a pool thread when the runtime stops: either way it is gone with the runtime.
    for (int round = 0; round < 20; ++round) {
        auto gone = std::make_shared<std::promise<std::thread::id>>();
        std::future<std::thread::id> went = gone->get_future();
        {
            Runtime runtime(1, 1);
            runtime.release(Watched(gone));
        }
        EXPECT_EQ(went.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "round " << round;
    }
}

TEST(After, ReturnsAtOnceAndTheJobRunsOnAPoolThread) {
    Runtime runtime(1, 2);
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    std::promise<std::thread::id> ran;
    std::future<std::thread::id> where = ran.get_future();

    // The job waits for the gate (ten seconds at most, so that a job run on the caller's thread fails the test
    // instead of hanging it): after has returned by then, so it did not wait for the job.
    runtime.after([&] {
        gate.wait_for(std::chrono::seconds(10));
        ran.set_value(std::this_thread::get_id());
    });
    EXPECT_EQ(where.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    open.set_value();
    ASSERT_EQ(where.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(where.get(), std::this_thread::get_id());
}

// A coroutine that holds `held` and waits an hour, having told on which thread it runs.
boost::asio::awaitable<void> hold_and_wait(Watched held, std::shared_ptr<std::promise<std::thread::id>> runs_on) {
    const Watched kept = std::move(held);
    runs_on->set_value(std::this_thread::get_id());
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await never.async_wait(boost::asio::use_awaitable);
}

// What a coroutine still waiting at the end holds (a lock file, say) goes on the worker it ran on, as everything it
// did, not on the thread that ends the runtime.
TEST(Runtime, WhatAWaitingCoroutineHoldsGoesOnItsOwnWorkerAtTheEnd) {
    for (const unsigned workers : {1u, 3u}) {
        auto gone = std::make_shared<std::promise<std::thread::id>>();
        auto runs_on = std::make_shared<std::promise<std::thread::id>>();
        std::future<std::thread::id> went = gone->get_future();
        std::future<std::thread::id> ran = runs_on->get_future();
        {
            Runtime runtime(workers, 1);
            for (unsigned turn = 0; turn < workers; ++turn) (void)runtime.executor();  // not always the first
            boost::asio::co_spawn(runtime.executor(), hold_and_wait(Watched(gone), runs_on), boost::asio::detached);
            ASSERT_EQ(ran.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        }
        ASSERT_EQ(went.wait_for(std::chrono::seconds(0)), std::future_status::ready) << workers << " workers";
        const std::thread::id worker = ran.get();
        EXPECT_NE(worker, std::this_thread::get_id());
        EXPECT_EQ(went.get(), worker) << workers << " workers";
    }
}

}  // namespace
}  // namespace pellora::runtime
