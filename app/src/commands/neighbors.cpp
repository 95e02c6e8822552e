#include "commands/neighbors.hpp"

#include "discovery/scan.hpp"
#include "heap_tuning.hpp"
#include "runtime/runtime.hpp"

namespace pellora::commands {

boost::asio::awaitable<discovery::Neighbours> scan_as_job(runtime::Runtime& runtime,
                                                          const std::filesystem::path& known_units) {
    // Named locals rather than temporaries inside the co_await: GCC 12 may destroy such temporaries twice.
    const std::filesystem::path path = known_units;
    auto job = [&path] { return discovery::scan_neighbours(path); };
    discovery::Neighbours found = co_await runtime.blocking(job);
    co_return found;
}

Result<void> keep_last_scan(state::AppState& state, discovery::Neighbours copy) {
    {
        auto held = state.last_scan.lock();
        if (!held) return held.failure();
        // The record it replaces goes after the lock is let go, so that a look-up waits for no freeing.
        std::swap(**held, copy);
    }
    return ok();
}

boost::asio::awaitable<Outcome> neighbors(const Caller& caller, state::AppState& state) {
    const std::filesystem::path known_units = state.facts.data_folder / "known_units";
    discovery::Neighbours found = co_await scan_as_job(caller.runtime, known_units);
    // The answer is written first, so that the record itself becomes the last scan: a copy of a flooded scan's
    // record would hold as much again as the record, for no use.
    std::string answer = discovery::neighbours_json(found);
    if (auto kept = keep_last_scan(state, std::move(found)); !kept) co_return kept.failure();
    // After the answer, not before it: walking the heaps for their freed pages took 0.8 to 1.7 s after a flooded
    // scan on a busy PC (ten adapters of four addresses, full replies, load 30), as long again as the scan. What
    // the answer's copies on their way to the page leave is given back after them (the bridge does so after an
    // answer of megabytes).
    caller.runtime.after([] { heap::give_back_freed(); });
    co_return JsonText{std::move(answer)};
}

}  // namespace pellora::commands
