/*
 * Counts the jobs that hold a guard and holds the process's end back until that count reaches
 * zero. One mutex covers the count, the ending flag and the callbacks. Once set, the flag stays
 * set, so from then on the count can only fall.
 */
#include "state/write_jobs.hpp"

#include <vector>

namespace pellora::state {

Result<WriteJobs::Guard> WriteJobs::begin() { return begin_stoppable(nullptr); }

Result<WriteJobs::Guard> WriteJobs::begin_stoppable(std::function<void()> stop) {
    std::lock_guard held(mutex_);
    if (ending_) return fail("the launcher is closing, so nothing was written");
    ++running_;
    // Stopper 0 means nothing is kept in stoppers_; real numbers start at 1.
    if (!stop) return Guard(*this, 0);
    const std::uint64_t stopper = next_stopper_++;
    stoppers_.emplace(stopper, std::move(stop));
    return Guard(*this, stopper);
}

bool WriteJobs::end_when_idle(std::function<void()> then) {
    std::vector<std::function<void()>> stops;
    {
        std::lock_guard held(mutex_);
        ending_ = true;
        if (running_ == 0) return true;
        if (!then_) then_ = std::move(then);
        for (auto& [stopper, stop] : stoppers_) stops.push_back(std::move(stop));
        stoppers_.clear();
    }
    // Outside the lock: a stopped job may end, and let go of its guard, before its stop has even returned.
    for (auto& stop : stops) stop();
    return false;
}

void WriteJobs::finished(std::uint64_t stopper) {
    std::function<void()> then;
    {
        std::lock_guard held(mutex_);
        if (stopper != 0) stoppers_.erase(stopper);
        // With two jobs running, the first to finish leaves 1; only the second takes the callback.
        if (--running_ == 0 && ending_) then = std::move(then_);
    }
    if (then) then();
}

}  // namespace pellora::state
