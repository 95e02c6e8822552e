#pragma once
// Taking a store of the shared state for a command body: its lock held, and either the store or the sentence that
// refuses the call. A store that has not been read since start is a refusal for a body that needs it, and simply
// absent for a body that can do without it.
//
//   auto book = read_store(state.book, book_unread);
//   if (!book) return book.failure();            // "busy", or the sentence given
//   save_entry(*book, entry, reading);  book->entries;
//
//   auto pins = store_if_read(state.pins);
//   if (!pins) return pins.failure();            // "busy" only
//   if (!pins.read()) return ok();               // nothing to change in a store never read
//   auto file = trust::hold_pins_file(pins->path);   // its lock file, before the first write
//   trust::update_pins_held<void>(*pins, *file, …);
//
// The lock is held until the value is destroyed.
#include <optional>
#include <string_view>
#include <utility>

#include "result/result.hpp"
#include "sync/poison_lock.hpp"

namespace pellora::commands {

// The sentences of a store that could not be read at start.
inline constexpr std::string_view book_unread = "the address book could not be read at start";
inline constexpr std::string_view book_unread_see_about = "the address book could not be read at start - see About";
inline constexpr std::string_view pins_unread = "the pin store could not be read at start";
inline constexpr std::string_view pins_unread_see_about = "the pin store could not be read at start - see About";

template <class T>
class HeldStore {
public:
    using Lock = typename sync::PoisonLock<std::optional<T>>::Held;

    HeldStore(Failure refusal) : refusal_(std::move(refusal)) {}
    explicit HeldStore(Lock lock) : lock_(std::move(lock)) {}

    // False when the call is refused; failure() is then the sentence.
    explicit operator bool() const { return lock_.has_value(); }
    Failure failure() const { return *refusal_; }

    // Whether the store has been read since start; only then may it be reached.
    bool read() const { return lock_ && (*lock_)->has_value(); }
    T& operator*() const { return ***lock_; }
    T* operator->() const { return &***lock_; }

private:
    std::optional<Lock> lock_;
    std::optional<Failure> refusal_;
};

// The store, or the refusal: "busy", or `unread` when it has not been read since start.
template <class T>
HeldStore<T> read_store(sync::PoisonLock<std::optional<T>>& slot, std::string_view unread) {
    auto lock = slot.lock();
    if (!lock) return lock.failure();
    if (!**lock) return fail(unread);
    return HeldStore<T>(std::move(*lock));
}

// The store when it has been read (read() tells), or "busy".
template <class T>
HeldStore<T> store_if_read(sync::PoisonLock<std::optional<T>>& slot) {
    auto lock = slot.lock();
    if (!lock) return lock.failure();
    return HeldStore<T>(std::move(*lock));
}

}  // namespace pellora::commands
