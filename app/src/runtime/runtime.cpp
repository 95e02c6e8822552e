#include "runtime/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <optional>
#include <thread>

namespace pellora::runtime {

struct Runtime::Worker {
    // One thread runs this loop alone.
    boost::asio::io_context loop{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep{loop.get_executor()};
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
        worker->thread = std::thread([this, loop = &worker->loop] {
            current_runtime = this;
            current_loop = loop;
            loop->run();
        });
    }
}

Runtime::~Runtime() {
    for (auto& worker : workers_) worker->loop.stop();
    blocking_.stop();
    for (auto& worker : workers_) worker->thread.join();
    blocking_.join();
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
