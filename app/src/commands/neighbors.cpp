#include "commands/neighbors.hpp"

#include "discovery/scan.hpp"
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
    auto held = state.last_scan.lock();
    if (!held) return held.failure();
    **held = std::move(copy);
    return ok();
}

boost::asio::awaitable<Outcome> neighbors(const Caller& caller, state::AppState& state) {
    const std::filesystem::path known_units = state.facts.data_folder / "known_units";
    discovery::Neighbours found = co_await scan_as_job(caller.runtime, known_units);
    discovery::Neighbours copy = found;
    if (auto kept = keep_last_scan(state, std::move(copy)); !kept) co_return kept.failure();
    co_return JsonText{discovery::neighbours_json(found)};
}

}  // namespace pellora::commands
