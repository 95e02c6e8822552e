#include "discovery/scan.hpp"

#include <future>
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

Neighbours scan_neighbours(const std::filesystem::path& known_units, int receive_buffer) {
    const ScanPlan plan = plan_scan(list_adapter_addresses());

    std::vector<std::thread> started;
    std::vector<std::future<std::vector<Unit>>> v4;
    std::vector<std::future<std::optional<std::vector<Unit>>>> v6;
    try {
        for (const LocalV4& local : plan.v4) {
            Ipv4Job job;
            job.local = local.address;
            job.receive_buffer = receive_buffer;
            v4.push_back(start_thread<std::vector<Unit>>(started, [job] { return scan_ipv4(job); }));
        }
        for (const LocalV6& local : plan.v6) {
            Ipv6Job job;
            job.link_local = local.address;
            job.scope = local.scope;
            job.receive_buffer = receive_buffer;
            v6.push_back(start_thread<std::optional<std::vector<Unit>>>(started, [job] { return scan_ipv6(job); }));
        }
    } catch (...) {
        for (auto& thread : started) thread.detach();
        throw;
    }

    // Every thread runs before the first wait; the waits go in start order so the result never depends on
    // which thread finished first.
    std::vector<V4Outcome> v4_outcomes;
    for (auto& future : v4) v4_outcomes.push_back(outcome_of(future));
    std::vector<V6Outcome> v6_outcomes;
    for (auto& future : v6) v6_outcomes.push_back(outcome_of(future));
    for (auto& thread : started) thread.join();

    return finish_scan(plan, std::move(v4_outcomes), std::move(v6_outcomes), trust::read_known_units(known_units));
}

}  // namespace pellora::discovery
