#pragma once
// benchkit: timing for the benchmarks and one way of printing their results, side by side.
//
//   benchkit::Report report("store files");
//   auto ours = benchkit::measure([&] { parse(bytes); });             // warm-up, then repeated runs
//   auto theirs = benchkit::measure([&] { nlohmann::json::parse(bytes); });
//   report.throughput("strict reader", ours, bytes.size());           // MB/s from the median run
//   report.throughput("nlohmann DOM", theirs, bytes.size());
//   report.ratio("strict reader / nlohmann DOM", ours, theirs, "goal <= 1.5");
//   report.time("atomic write (median)", write_stats);
//   report.print();                                                   // an aligned table on standard output
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace benchkit {

struct Stats {
    double median = 0;  // seconds per run
    double min = 0;
    double mean = 0;
    int runs = 0;
};

// Runs `work` once to warm up, then again until both `min_runs` runs and `min_seconds` have passed (at most
// `max_runs`), and gives the time per run.
Stats measure(const std::function<void()>& work, int min_runs = 10, double min_seconds = 0.5, int max_runs = 1000);

// Two works measured side by side: one run of each in turn, so that a machine whose load changes during the
// measurement weighs on both alike. The same limits as measure, counted in pairs. `settle`, when given, runs
// untimed after every run, so that what one run leaves to finish in the background never lands on the
// other's clock.
std::pair<Stats, Stats> measure_in_turn(const std::function<void()>& a, const std::function<void()>& b,
                                        int min_runs = 10, double min_seconds = 0.5, int max_runs = 1000,
                                        const std::function<void()>& settle = {});

// The same for any number of works, one run of each in turn; their times in the order given.
std::vector<Stats> measure_in_turn(const std::vector<std::function<void()>>& works, int min_runs = 10,
                                   double min_seconds = 0.5, int max_runs = 1000,
                                   const std::function<void()>& settle = {});

class Report {
public:
    explicit Report(std::string title) : title_(std::move(title)) {}

    void throughput(const std::string& name, const Stats& stats, std::size_t bytes_per_run);
    void time(const std::string& name, const Stats& stats);
    // How many times longer `a` takes than `b` (median against median).
    void ratio(const std::string& name, const Stats& a, const Stats& b, const std::string& note = "");
    void value(const std::string& name, const std::string& value, const std::string& note = "");
    void print() const;

private:
    struct Row {
        std::string name, value, detail;
    };
    std::string title_;
    std::vector<Row> rows_;
};

std::string format_seconds(double seconds);

}  // namespace benchkit
