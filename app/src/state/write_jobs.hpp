#pragma once
// The writes under way in this process (an import apply, an update install, a vault created or unlocked, an
// export written), so that the end of the process waits for them: a job cut in half by the process ending
// leaves entries without their passwords, or no working executable at all.
//
//   auto writing = state.write_jobs.begin();
//   if (!writing) co_return writing.failure();   // the process is ending: nothing is started
//   … the job's writes; the guard lets go when the job ends, on every path …
//
// A job that has nothing half done yet (a release still being fetched) is stopped by the end instead of
// waited out: begin_stoppable names how, and the job then ends soon, writing nothing; it takes a plain guard
// before its first write that must not be cut in half.
//
// The end of the process asks end_when_idle: at once when nothing is under way (as fast as a plain exit),
// else when the last job lets go.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "result/result.hpp"

namespace pellora::state {

class WriteJobs {
public:
    // Held by a write job from its start to its end.
    class Guard {
    public:
        Guard(WriteJobs& jobs, std::uint64_t stopper) : jobs_(&jobs), stopper_(stopper) {}
        Guard(Guard&& other) noexcept
            : jobs_(std::exchange(other.jobs_, nullptr)), stopper_(std::exchange(other.stopper_, 0)) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard() {
            if (jobs_) jobs_->finished(stopper_);
        }

    private:
        WriteJobs* jobs_;
        std::uint64_t stopper_;  // 0: none
    };

    // A guard for a job about to start; refused once the process has begun to end, so that nothing starts that
    // the end would cut in half.
    Result<Guard> begin();
    // The same for a job that the end stops rather than waits out: `stop` is called once, from the thread that
    // ends the process, when the end comes while the guard is held. The end still waits for the guard.
    Result<Guard> begin_stoppable(std::function<void()> stop);

    // The process is to end, and no write job starts from now on. True when none is under way: the caller ends
    // the process now. Else false: the stoppable jobs are stopped, and `then` runs once the last job has ended,
    // on that job's thread; a later call meanwhile changes nothing (a second close does not force the end).
    bool end_when_idle(std::function<void()> then);

private:
    void finished(std::uint64_t stopper);

    std::mutex mutex_;
    unsigned running_ = 0;
    bool ending_ = false;
    std::function<void()> then_;
    std::uint64_t next_stopper_ = 1;
    std::map<std::uint64_t, std::function<void()>> stoppers_;
};

}  // namespace pellora::state
