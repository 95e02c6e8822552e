#include "runtime/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>

namespace pellora::runtime {

namespace {

// A loop whose shutdown (the destruction of every handler and coroutine still waiting in it) its own thread can
// call, instead of leaving it to whichever thread destroys the loop.
struct Loop : boost::asio::io_context {
    using boost::asio::execution_context::shutdown;
    using boost::asio::io_context::io_context;
};

// The workers' shutdowns one at a time, as when one thread destroyed every loop in turn: what two loops' waiting
// coroutines share is never let go of by two threads at once.
std::mutex shutdown_turn;

}  // namespace

struct Runtime::Worker {
    // One thread runs this loop alone, and at the end destroys what still waits in it: a coroutine that holds a lock
    // file, or anything else bound to the thread it ran on, lets go of it on that thread (a lock file taken on a
    // worker is let go on that worker, never on the thread that ends the runtime).
    Loop loop{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep{loop.get_executor()};
    // Opened once the blocking pool has ended: a job on it may still use what a waiting coroutine holds.
    std::latch ended{1};
    std::thread thread;
};

namespace {

unsigned worker_count(unsigned asked) {
    if (asked) return asked;
    return std::max(2u, std::thread::hardware_concurrency());
}

// The runtime and the worker whose thread this is, if it is one.
thread_local const void* current_runtime = nullptr;
thread_local boost::asio::io_context* current_loop = nullptr;

}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking_threads) : blocking_(std::max(1u, blocking_threads)) {
    const unsigned count = worker_count(workers);
    workers_.reserve(count);
    for (unsigned i = 0; i < count; ++i) workers_.push_back(std::make_unique<Worker>());
    for (auto& worker : workers_) {
        worker->thread = std::thread([this, worker = worker.get()] {
            current_runtime = this;
            current_loop = &worker->loop;
            worker->loop.run();
            worker->ended.wait();
            const std::scoped_lock turn(shutdown_turn);
            worker->loop.shutdown();
        });
    }
}

Runtime::~Runtime() {
    for (auto& worker : workers_) worker->loop.stop();
    blocking_.stop();
    blocking_.join();
    for (auto& worker : workers_) worker->ended.count_down();
    for (auto& worker : workers_) worker->thread.join();
}

boost::asio::any_io_executor Runtime::executor() {
    if (current_runtime == this && current_loop) return current_loop->get_executor();
    const unsigned turn = next_.fetch_add(1, std::memory_order_relaxed);
    return workers_[turn % workers_.size()]->loop.get_executor();
}

std::vector<boost::asio::any_io_executor> Runtime::loops() {
    std::vector<boost::asio::any_io_executor> all;
    for (auto& worker : workers_) all.push_back(worker->loop.get_executor());
    return all;
}

}  // namespace pellora::runtime
