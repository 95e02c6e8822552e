#pragma once
// The writes under way in this process (an import apply, an update install, a vault created or unlocked, an
// export written), so that the end of the process waits for them: a job cut in half by the process ending
// leaves entries without their passwords, or no working executable at all.
//
//   auto writing = state.write_jobs.begin();
//   if (!writing) co_return writing.failure();   // the process is ending: nothing is started
//   … the job's writes; the guard lets go when the job ends, on every path …
//
// The end of the process asks end_when_idle: at once when nothing is under way (as fast as a plain exit),
// else when the last job lets go.
#include <functional>
#include <mutex>
#include <utility>

#include "result/result.hpp"

namespace pellora::state {

class WriteJobs {
public:
    // Held by a write job from its start to its end.
    class Guard {
    public:
        explicit Guard(WriteJobs& jobs) : jobs_(&jobs) {}
        Guard(Guard&& other) noexcept : jobs_(std::exchange(other.jobs_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard() {
            if (jobs_) jobs_->finished();
        }

    private:
        WriteJobs* jobs_;
    };

    // A guard for a job about to start; refused once the process has begun to end, so that nothing starts that
    // the end would cut in half.
    Result<Guard> begin();

    // The process is to end, and no write job starts from now on. True when none is under way: the caller ends
    // the process now. Else false, and `then` runs once the last job has ended, on that job's thread; a later
    // call meanwhile changes nothing (a second close does not force the end).
    bool end_when_idle(std::function<void()> then);

private:
    void finished();

    std::mutex mutex_;
    unsigned running_ = 0;
    bool ending_ = false;
    std::function<void()> then_;
};

}  // namespace pellora::state
