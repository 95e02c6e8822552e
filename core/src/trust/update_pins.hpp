#pragma once
// Every change to the pin store file: under its lock file, read the file again, change, write it whole. The
// re-read lets changes made meanwhile by other processes sharing the data folder survive.
#include "pin/pin_file.hpp"
#include "pin/pins.hpp"
#include "result/result.hpp"
#include "said/said.hpp"
#include "store/lock_file.hpp"

#include <utility>

namespace pellora::trust {

// `change` is given the store's pins as read now and answers a Result; a refusal returns before anything is
// written. The caller holds the application's lock of the store. Failures are the lock file's, the read's
// and the write's sentences; after a failed write the held pins keep the change until the next reload.
template <class T, class Change>
Result<T> update_pins_locked(pin::PinStore& store, Change change) {
    auto lock = store::lock_store_file(store.path, said::keys_busy);
    if (!lock) return lock.failure();
    auto read = pin::read_pins(store.path, store.legacy_path, {});
    if (!read) return read.failure();
    store.pins = std::move(read->pins);
    Result<T> changed = change(store.pins);
    if (!changed) return changed;
    if (auto written = write_pins(store); !written) return written.failure();
    return changed;
}

}  // namespace pellora::trust
