#include "discovery/scan.hpp"

#include <algorithm>
#include <future>
#include <memory>
#include <thread>

#include "discovery/adapter_scan.hpp"
#include "discovery/scan_plan.hpp"

namespace pellora::discovery {
namespace {

// A scan thread's result travels through its promise alone, so a thread left running after a failed start
// touches nothing of the scan that gave up on it.
template <class Result, class Work>
std::future<Result> start_thread(std::vector<std::thread>& started, Work work) {
    std::promise<Result> promise;
    auto future = promise.get_future();
    started.emplace_back([promise = std::move(promise), work = std::move(work)]() mutable {
        try {
            promise.set_value(work());
        } catch (...) { promise.set_exception(std::current_exception()); }
    });
    return future;
}

template <class Result>
std::optional<Result> outcome_of(std::future<Result>& future) {
    try {
        return future.get();
    } catch (...) {
        return std::nullopt;  // a fault inside one thread only leaves its devices out
    }
}

}  // namespace

Neighbours scan_neighbours(const std::filesystem::path& known_units, int receive_buffer,
                           std::chrono::milliseconds listening) {
    const ScanPlan plan = plan_scan(list_adapter_addresses());
    // The threads merge what they hear into their rooms as they hear it; each thread holds the rooms with it, so
    // one left running after a failed start touches nothing the scan still uses.
    const auto rooms = std::make_shared<ScanRooms>();
    // One deadline for the whole scan: a thread that starts late (a PC of hundreds of adapters starts hundreds of
    // them, each making its sockets) listens until then only, so the scan lasts its window however many adapters
    // there are.
    const auto deadline = Clock::now() + listening;
    const auto left = [deadline] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    };

    std::vector<std::thread> started;
    std::vector<std::future<bool>> v4;
    std::vector<std::future<bool>> v6;
    try {
        std::size_t rank = 0;
        for (const LocalV4& local : plan.v4) {
            Ipv4Job job;
            job.local = local.address;
            job.receive_buffer = receive_buffer;
            v4.push_back(start_thread<bool>(started, [job, rooms, room = local.room, rank, left]() mutable {
                job.read_limit = left();
                scan_ipv4(job, [&](Unit unit) { rooms->merge(std::move(unit), room, rank); });
                return true;
            }));
            ++rank;
        }
        for (const LocalV6& local : plan.v6) {
            Ipv6Job job;
            job.link_local = local.address;
            job.scope = local.scope;
            job.receive_buffer = receive_buffer;
            v6.push_back(start_thread<bool>(started, [job, rooms, room = local.room, rank, left]() mutable {
                job.read_limit = left();
                return scan_ipv6(job, [&](Unit unit) { rooms->merge(std::move(unit), room, rank); });
            }));
            ++rank;
        }
    } catch (...) {
        for (auto& thread : started) thread.detach();
        throw;
    }

    // Every thread runs before the first wait. A thread that faulted keeps what it merged before.
    for (auto& future : v4) outcome_of(future);
    std::vector<bool> held;
    for (auto& future : v6) held.push_back(outcome_of(future) == std::optional<bool>(false));
    for (auto& thread : started) thread.join();

    return finish_rooms(plan, *rooms, held, trust::read_known_units(known_units));
}

}  // namespace pellora::discovery
