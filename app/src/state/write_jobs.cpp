#include "state/write_jobs.hpp"

namespace pellora::state {

Result<WriteJobs::Guard> WriteJobs::begin() {
    std::lock_guard held(mutex_);
    if (ending_) return fail("the launcher is closing, so nothing was written");
    ++running_;
    return Guard(*this);
}

bool WriteJobs::end_when_idle(std::function<void()> then) {
    std::lock_guard held(mutex_);
    ending_ = true;
    if (running_ == 0) return true;
    if (!then_) then_ = std::move(then);
    return false;
}

void WriteJobs::finished() {
    std::function<void()> then;
    {
        std::lock_guard held(mutex_);
        if (--running_ == 0 && ending_) then = std::move(then_);
    }
    if (then) then();
}

}  // namespace pellora::state
