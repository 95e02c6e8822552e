#pragma once
// PoisonLock<T>: a part of the shared state behind a waiting lock that remembers a failed holder.
//
// A holder that leaves by an exception (something unexpected unwound through it) marks the lock for the life
// of the process. Commands take the lock through the "busy" rule: wait while another thread holds it, and
// refuse with "busy" when the mark is set. Code outside the commands (store reload, window events) skips its
// work on a marked lock instead.
//
//   sync::PoisonLock<settings::Settings> settings;
//   auto held = settings.lock();                 // waits; fails with "busy" when marked
//   if (!held) return held.failure();
//   (*held)->update_url = "…";                   // or: settings::Settings& s = **held;
//
//   if (auto held = settings.lock_unless_poisoned()) { … }   // std::optional: empty when marked
//
// A Held keeps the lock until it is destroyed (or released with reset()).
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "result/result.hpp"

namespace pellora::sync {

inline constexpr std::string_view busy = "busy";

template <class T>
class PoisonLock {
public:
    class Held {
    public:
        Held(Held&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              guard_(std::move(other.guard_)),
              exceptions_at_start_(other.exceptions_at_start_) {}
        Held& operator=(Held&&) = delete;
        Held(const Held&) = delete;
        ~Held() { reset(); }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

        // Gives the lock back before the end of the scope.
        void reset() {
            if (!owner_) return;
            // More exceptions in flight than when the lock was taken: this holder is leaving by one.
            if (std::uncaught_exceptions() > exceptions_at_start_) owner_->poisoned_.store(true);
            guard_.unlock();
            owner_ = nullptr;
        }

    private:
        friend class PoisonLock;
        Held(PoisonLock* owner, std::unique_lock<std::mutex> guard)
            : owner_(owner), guard_(std::move(guard)), exceptions_at_start_(std::uncaught_exceptions()) {}

        PoisonLock* owner_;
        std::unique_lock<std::mutex> guard_;
        int exceptions_at_start_;
    };

    PoisonLock() = default;
    template <class... Args>
    explicit PoisonLock(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
    PoisonLock(const PoisonLock&) = delete;
    PoisonLock& operator=(const PoisonLock&) = delete;

    // The "busy" rule: waits for the lock; when it carries the mark, lets it go at once and refuses.
    Result<Held> lock() {
        std::unique_lock<std::mutex> guard(mutex_);
        if (poisoned_.load()) return fail(busy);
        return Held(this, std::move(guard));
    }

    // For work that is skipped rather than refused on a marked lock.
    std::optional<Held> lock_unless_poisoned() {
        std::unique_lock<std::mutex> guard(mutex_);
        if (poisoned_.load()) return std::nullopt;
        return Held(this, std::move(guard));
    }

    bool poisoned() const { return poisoned_.load(); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace pellora::sync
