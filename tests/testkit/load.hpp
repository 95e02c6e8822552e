#pragma once
// A PC busy with other programs, for the tests and benchmarks that must hold there too: processes that keep
// every processor busy, one that keeps adding and removing network adapters, as a container host does, and the
// limit of open files a desktop session gives its programs.
//
//   testkit::enter_private_network();
//   const testkit::BusyLoops busy;          // two busy loops per processor, until it goes
//   const testkit::AdapterChurn churn("ch"); // adapters ch0, ch1, … coming and going in this namespace
#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testkit {

// Processes that only spin, `per_processor` for each processor this process may run on, ended when this goes
// (or when the process that made them ends).
class BusyLoops {
public:
    explicit BusyLoops(unsigned per_processor = 2);
    ~BusyLoops();
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

    std::size_t count() const { return loops_.size(); }

private:
    std::vector<pid_t> loops_;
};

// A process that keeps adding veth pairs named `prefix` and a number in the calling thread's network namespace,
// each end up with a link-local address and every other one with an IPv4 address, and removing each again a
// few rounds later, until this goes; then the adapters it left are removed too. `prefix` must be a short name
// that no other adapter of the namespace begins with.
class AdapterChurn {
public:
    explicit AdapterChurn(std::string prefix);
    ~AdapterChurn();
    AdapterChurn(const AdapterChurn&) = delete;
    AdapterChurn& operator=(const AdapterChurn&) = delete;

    // Adapters added so far.
    std::uint64_t added() const;
    // Whether an adapter of this name is one of its own.
    bool owns(const std::string& adapter) const;

private:
    std::string prefix_;
    std::filesystem::path count_;
    pid_t pid_ = -1;
};

// The usual soft limit of open files in a desktop session.
inline constexpr rlim_t desktop_open_files = 1024;

// Lowers the soft limit of open files of this process for as long as it lives (0: leaves it as it is).
class SoftFileLimit {
public:
    explicit SoftFileLimit(rlim_t soft);
    ~SoftFileLimit();
    SoftFileLimit(const SoftFileLimit&) = delete;
    SoftFileLimit& operator=(const SoftFileLimit&) = delete;

private:
    rlimit before_{};
    bool lowered_ = false;
};

}  // namespace testkit
