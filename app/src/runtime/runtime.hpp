#pragma once
// The asynchronous runtime of the command tasks: a few worker threads that run the tasks, and a separate
// pool for blocking jobs (key derivation, sealing and opening files, scans, installs), so that a long job
// never holds up the other tasks.
//
//   boost::asio::awaitable<Outcome> body(…) {
//       auto key = co_await caller.runtime.blocking([&] { return derive_key(…); });
//       …
//   }
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace pellora::runtime {

class Runtime {
public:
    // Zero workers: one per processor, at least two.
    explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 16);
    // Stops both pools and joins their threads; tasks still pending are destroyed without resuming.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::any_io_executor executor() { return workers_.get_executor(); }

    // Runs the job on the blocking pool and resumes the awaiting task on a worker with the job's result; an
    // exception the job throws comes out of the co_await.
    template <class Job>
    boost::asio::awaitable<std::invoke_result_t<Job>> blocking(Job job) {
        using Value = std::invoke_result_t<Job>;
        co_return co_await boost::asio::co_spawn(
            blocking_.get_executor(),
            [job = std::move(job)]() mutable -> boost::asio::awaitable<Value> { co_return job(); },
            boost::asio::use_awaitable);
    }

private:
    boost::asio::thread_pool workers_;
    boost::asio::thread_pool blocking_;
};

}  // namespace pellora::runtime
