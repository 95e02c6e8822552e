#pragma once
// A change of the pin store in the one lock order of the process: pins-by-device.json.lock first, then the pin
// store's lock (state.pins). The store's lock is never held while the lock file is waited for, so a save that
// holds the lock file across its other steps and then takes the store's lock never waits for a command that holds
// the store's lock and waits for the file.
//
//   auto forgotten = change_pins<bool>(state, fail(pins_unread), [&](pin::Pins& p) -> Result<bool> { … });
#include <filesystem>
#include <utility>

#include "commands/stores.hpp"
#include "result/result.hpp"
#include "state/app_state.hpp"
#include "trust/update_pins.hpp"

namespace pellora::commands {

// pins-by-device.json.lock, taken with no in-process lock held: none when the pin store has not been read since
// start (a change then leaves the pins alone). The store's lock is taken only for a look at its path.
inline Result<std::optional<store::LockFile>> hold_pins_file(state::AppState& state) {
    std::filesystem::path path;
    {
        auto store = store_if_read(state.pins);
        if (!store) return store.failure();
        if (!store.read()) return std::optional<store::LockFile>();
        path = store->path;
    }
    auto held = trust::hold_pins_file(path);
    if (!held) return held.failure();
    return std::optional<store::LockFile>(std::move(*held));
}

// `change` given the pins as read again under pins-by-device.json.lock, with the store's lock taken after the
// file's; `when_unread` when the pin store has not been read since start. The failures are update_pins_held's and
// the lock file's.
template <class T, class Change>
Result<T> change_pins(state::AppState& state, Result<T> when_unread, Change change) {
    auto lock = hold_pins_file(state);
    if (!lock) return lock.failure();
    if (!*lock) return when_unread;
    auto store = store_if_read(state.pins);
    if (!store) return store.failure();
    if (!store.read()) return when_unread;
    return trust::update_pins_held<T>(*store, **lock, std::move(change));
}

}  // namespace pellora::commands
