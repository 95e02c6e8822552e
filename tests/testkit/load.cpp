#include "testkit/load.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "testkit/network.hpp"

namespace testkit {
namespace {

unsigned processors() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    return std::max(1u, std::thread::hardware_concurrency());
}

void end(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

BusyLoops::BusyLoops(unsigned per_processor) {
    const unsigned count = per_processor * processors();
    for (unsigned i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        if (pid < 0) {
            for (const pid_t loop : loops_) end(loop);
            throw std::runtime_error("cannot start a busy loop");
        }
        if (pid == 0) {
            // A test that dies leaves no loop spinning behind it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (volatile std::uint64_t spin = 0;; spin = spin + 1) {}
        }
        loops_.push_back(pid);
    }
}

BusyLoops::~BusyLoops() {
    for (const pid_t loop : loops_) end(loop);
}

AdapterChurn::AdapterChurn(std::string prefix) : prefix_(std::move(prefix)) {
    char folder[] = "/tmp/churn-XXXXXX";
    if (!::mkdtemp(folder)) throw std::runtime_error("cannot make a folder for the adapter churn");
    count_ = std::filesystem::path(folder) / "added";
    // Four pairs alive at a time, each for a few rounds: some appear and some go while a scan lists the adapters,
    // makes its sockets and listens.
    const std::string p = prefix_;
    const std::string script =
        "n=0; added=0; while :; do "
        "ip link add " + p + "$n type veth peer name " + p + "p$n && "
        "ip link set " + p + "$n up && ip link set " + p + "p$n up && "
        "if [ $((n % 2)) -eq 0 ]; then ip addr add 10.222.$((n % 250)).1/24 dev " + p + "$n; fi; "
        "added=$((added + 1)); echo $added > " + count_.string() + "; "
        "ip link del " + p + "$(( (n + 996) % 1000 )) 2>/dev/null; "
        "n=$(( (n + 1) % 1000 )); sleep 0.02; done";
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("cannot start the adapter churn");
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
}

AdapterChurn::~AdapterChurn() {
    end(pid_);
    // Whatever it left, its half-made pairs too.
    try {
        sh("ip -o link show | sed -n 's/^[0-9]*: \\(" + prefix_ + "[0-9]*\\)@.*/\\1/p' | "
           "while read adapter; do ip link del $adapter 2>/dev/null; done; true");
    } catch (...) {
    }
    std::error_code ignored;
    std::filesystem::remove_all(count_.parent_path(), ignored);
}

std::uint64_t AdapterChurn::added() const {
    std::ifstream file(count_);
    std::uint64_t count = 0;
    file >> count;
    return count;
}

bool AdapterChurn::owns(const std::string& adapter) const {
    if (adapter.rfind(prefix_, 0) != 0 || adapter.size() == prefix_.size()) return false;
    const std::string rest = adapter.substr(prefix_.size());
    const std::size_t digits = rest.front() == 'p' ? 1 : 0;
    return rest.size() > digits && rest.find_first_not_of("0123456789", digits) == std::string::npos;
}

}  // namespace testkit
