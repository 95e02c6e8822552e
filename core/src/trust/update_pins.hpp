#pragma once
// Every change to the pin store file: under its lock file, read the file again, change, write it whole. The
// re-read lets changes made meanwhile by other processes sharing the data folder survive.
#include "pin/pin_file.hpp"
#include "pin/pins.hpp"
#include "result/result.hpp"
#include "said/said.hpp"
#include "store/lock_file.hpp"

#include <filesystem>
#include <utility>

namespace pellora::trust {

// pins-by-device.json.lock taken now, for a command that takes every lock file it writes under before its first
// write and changes the pins later with update_pins_held. The lock file's refusals (said::keys_busy past the wait).
inline Result<store::LockFile> hold_pins_file(const std::filesystem::path& pins_path) {
    return store::lock_store_file(pins_path, said::keys_busy);
}

// `change` is given the store's pins as read now, under the lock file the caller took with hold_pins_file, and
// answers a Result; a refusal returns before anything is written. The caller holds the application's lock of
// the store. Failures are the read's and the write's sentences; after a refusal the held pins are the file's as
// read, so that no connection is judged by a key the file does not hold.
template <class T, class Change>
Result<T> update_pins_held(pin::PinStore& store, const store::LockFile&, Change change) {
    auto read = pin::read_pins(store.path, store.legacy_path, {});
    if (!read) return read.failure();
    store.pins = read->pins;
    Result<T> changed = change(store.pins);
    if (!changed) {
        store.pins = std::move(read->pins);
        return changed;
    }
    if (auto written = write_pins(store); !written) {
        store.pins = std::move(read->pins);
        return written.failure();
    }
    return changed;
}

}  // namespace pellora::trust
