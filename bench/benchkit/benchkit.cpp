/*
 * Times pieces of work and prints the results as an aligned table. Each work runs once untimed,
 * then repeatedly under a steady clock, and its samples are reduced to count, mean, minimum and
 * median. Several works can be timed in alternating rounds, so that a drift in the machine's load
 * touches them alike. A report gathers formatted rows and writes nothing until it is printed.
 */
#include "benchkit/benchkit.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>

namespace benchkit {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_of(const std::function<void()>& work) {
    const auto before = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - before).count();
}

// Needs at least one sample. The median resists outliers: 1, 2, 3 and 10 give (2 + 3) / 2 = 2.5,
// while their mean is 4.
Stats stats_of(std::vector<double> times) {
    Stats s;
    s.runs = static_cast<int>(times.size());
    s.mean = std::accumulate(times.begin(), times.end(), 0.0) / s.runs;
    std::sort(times.begin(), times.end());
    s.min = times.front();
    s.median = s.runs % 2 ? times[s.runs / 2] : (times[s.runs / 2 - 1] + times[s.runs / 2]) / 2;
    return s;
}

}  // namespace

Stats measure(const std::function<void()>& work, int min_runs, double min_seconds, int max_runs) {
    // This warm-up run is not recorded, so first-use costs such as cold caches stay out of the
    // samples.
    work();
    std::vector<double> times;
    const auto start = Clock::now();
    while (static_cast<int>(times.size()) < max_runs) {
        times.push_back(seconds_of(work));
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        // Both minimums must be met, unless max_runs ends the loop first. With min_runs 10 and
        // min_seconds 1, work of 0.3 s passes one second at run 4 but still goes on to run 10.
        if (static_cast<int>(times.size()) >= min_runs && elapsed >= min_seconds) break;
    }
    return stats_of(std::move(times));
}

std::vector<Stats> measure_in_turn(const std::vector<std::function<void()>>& works, int min_runs, double min_seconds,
                                   int max_runs, const std::function<void()>& settle) {
    auto settled = [&] {
        // Calling an empty std::function would throw, so settle is optional here.
        if (settle) settle();
    };
    for (const auto& work : works) {
        work();
        settled();
    }
    std::vector<std::vector<double>> times(works.size());
    const auto start = Clock::now();
    for (int round = 0; round < max_runs; ++round) {
        for (std::size_t i = 0; i < works.size(); ++i) {
            times[i].push_back(seconds_of(works[i]));
            // Runs outside the timed call: its duration is in no sample, though it counts towards
            // the elapsed time below.
            settled();
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        // Checked only after a full round, so every work has the same number of samples.
        if (round + 1 >= min_runs && elapsed >= min_seconds) break;
    }
    std::vector<Stats> stats;
    for (auto& each : times) stats.push_back(stats_of(std::move(each)));
    return stats;
}

std::pair<Stats, Stats> measure_in_turn(const std::function<void()>& a, const std::function<void()>& b, int min_runs,
                                        double min_seconds, int max_runs, const std::function<void()>& settle) {
    auto stats = measure_in_turn({a, b}, min_runs, min_seconds, max_runs, settle);
    return {stats[0], stats[1]};
}

std::string format_seconds(double seconds) {
    char buf[64];
    if (seconds >= 1)
        std::snprintf(buf, sizeof buf, "%.2f s", seconds);
    else if (seconds >= 1e-3)
        std::snprintf(buf, sizeof buf, "%.2f ms", seconds * 1e3);
    else
        std::snprintf(buf, sizeof buf, "%.1f us", seconds * 1e6);
    return buf;
}

namespace {

std::string runs_detail(const Stats& s) {
    return "median of " + std::to_string(s.runs) + " runs, min " + format_seconds(s.min);
}

}  // namespace

void Report::throughput(const std::string& name, const Stats& stats, std::size_t bytes_per_run) {
    char buf[64];
    // Decimal megabytes: 5,000,000 bytes at a median of 0.02 s give 250.0 MB/s.
    std::snprintf(buf, sizeof buf, "%.1f MB/s", static_cast<double>(bytes_per_run) / stats.median / 1e6);
    rows_.push_back({name, buf, format_seconds(stats.median) + " per run, " + runs_detail(stats)});
}

void Report::time(const std::string& name, const Stats& stats) {
    rows_.push_back({name, format_seconds(stats.median), runs_detail(stats)});
}

// Divides a by b, so medians of 0.3 s and 0.2 s print as 1.50x, and above 1 means a is slower.
void Report::ratio(const std::string& name, const Stats& a, const Stats& b, const std::string& note) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2fx", a.median / b.median);
    rows_.push_back({name, buf, note});
}

void Report::value(const std::string& name, const std::string& value, const std::string& note) {
    rows_.push_back({name, value, note});
}

void Report::print() const {
    std::size_t name_width = 0, value_width = 0;
    for (const auto& r : rows_) {
        name_width = std::max(name_width, r.name.size());
        value_width = std::max(value_width, r.value.size());
    }
    std::printf("%s\n", title_.c_str());
    for (const auto& r : rows_)
        std::printf("  %-*s  %*s  %s\n", static_cast<int>(name_width), r.name.c_str(), static_cast<int>(value_width),
                    r.value.c_str(), r.detail.c_str());
    std::fflush(stdout);
}

}  // namespace benchkit
