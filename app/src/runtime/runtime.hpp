#pragma once
// The asynchronous runtime of the command tasks: a few worker threads that run the tasks, and a separate
// pool for blocking jobs (key derivation, sealing and opening files, scans, installs), so that a long job
// never holds up the other tasks.
//
// Each worker runs an event loop of its own, and a task stays on the worker it started on: its sockets,
// timers and the local proxy it starts complete where the task waits for them, with no hand-off to another
// thread on every step (on a shared loop each completion woke another thread). New tasks go to the workers
// in turn.
//
//   boost::asio::awaitable<Outcome> body(…) {
//       auto key = co_await caller.runtime.blocking([&] { return derive_key(…); });
//       …
//   }
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace pellora::runtime {

class Runtime {
public:
    // Zero workers: one per processor, at least two.
    explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 16);
    // Stops the workers and the blocking pool and joins their threads; tasks still pending are destroyed
    // without resuming.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Asked on one of this runtime's workers, that worker's executor, so that what a task starts stays with
    // it; asked anywhere else, the next worker's in turn.
    boost::asio::any_io_executor executor();
    // Every worker's executor, for work that spreads its own tasks over the workers (the local proxy serves
    // each connection of a router window on the next one).
    std::vector<boost::asio::any_io_executor> loops();

    // Runs the job on the blocking pool and resumes the awaiting task on its worker with the job's result;
    // an exception the job throws comes out of the co_await.
    template <class Job>
    boost::asio::awaitable<std::invoke_result_t<Job>> blocking(Job job) {
        using Value = std::invoke_result_t<Job>;
        co_return co_await boost::asio::co_spawn(
            blocking_.get_executor(),
            [job = std::move(job)]() mutable -> boost::asio::awaitable<Value> { co_return job(); },
            boost::asio::use_awaitable);
    }

    // Runs the job on the blocking pool and goes on without waiting for it: work a task's answer need not wait
    // for (giving the heaps' freed pages back after a scan).
    template <class Job>
    void after(Job job) {
        boost::asio::post(blocking_, std::move(job));
    }

    // Lets go of `value` on the blocking pool, so that a task's answer does not wait for the release of what
    // it no longer needs (an import's thousands of passwords, each wiped before its memory goes back).
    template <class Value>
    void release(Value value) {
        boost::asio::post(blocking_, [value = std::move(value)]() mutable { Value gone = std::move(value); });
    }

private:
    struct Worker;
    // Declared before the blocking pool: jobs still pending there are destroyed first, while the workers
    // their tasks would have resumed on still exist.
    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<unsigned> next_{0};
    boost::asio::thread_pool blocking_;
};

}  // namespace pellora::runtime
