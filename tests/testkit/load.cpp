/*
 * Loads the machine with forked children and narrows this process's file limit, each for the
 * lifetime of an object. Destructors kill and reap the children; the parent-death signal covers a
 * parent that ends without running them. The churn is a shell loop that reports its progress
 * through a file in a temporary folder, which added() reads back.
 */
#include "testkit/load.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "testkit/network.hpp"

namespace testkit {
namespace {

unsigned processors() {
    cpu_set_t set;
    // The affinity mask counts the processors this process may use: pinned to 2 of 16, it gets
    // loops for 2. The fallback gives at least 1, since hardware_concurrency() may return 0.
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    return std::max(1u, std::thread::hardware_concurrency());
}

void end(pid_t pid) {
    // kill() takes 0 as the caller's process group and -1 as every process it may signal, so
    // neither may reach it.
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
            // A constructor that throws gets no destructor call, so the loops already started are
            // ended here.
            for (const pid_t loop : loops_) end(loop);
            throw std::runtime_error("cannot start a busy loop");
        }
        if (pid == 0) {
            // A test that dies leaves no loop spinning behind it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // volatile keeps the compiler from removing the loop. The child never leaves it, so
            // only the parent goes on to record pids.
            volatile std::uint64_t spin = 0;
            for (;;) spin = spin + 1;
        }
        loops_.push_back(pid);
    }
}

BusyLoops::~BusyLoops() {
    for (const pid_t loop : loops_) end(loop);
}

// Round n adds pair n and removes pair (n + 996) % 1000, the one made four rounds before. Round 4
// removes pair 0; round 2 tries 998, which does not exist yet, and the error is discarded.
AdapterChurn::AdapterChurn(std::string prefix) : prefix_(std::move(prefix)) {
    char folder[] = "/tmp/churn-XXXXXX";
    if (!::mkdtemp(folder)) throw std::runtime_error("cannot make a folder for the adapter churn");
    count_ = std::filesystem::path(folder) / "added";
    // Four pairs alive at a time, each for a few rounds: some appear and some go while a scan lists the adapters,
    // makes its sockets and listens. The prefix is $1, the file of the count $2.
    const char* script =
        "n=0; added=0; while :; do "
        "ip link add $1$n type veth peer name $1p$n && ip link set $1$n up && ip link set $1p$n up && "
        "if [ $((n % 2)) -eq 0 ]; then ip addr add 10.222.$((n % 250)).1/24 dev $1$n; fi; "
        "added=$((added + 1)); echo $added > $2; "
        "ip link del $1$(( (n + 996) % 1000 )) 2>/dev/null; "
        "n=$(( (n + 1) % 1000 )); sleep 0.02; done";
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("cannot start the adapter churn");
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execl("/bin/sh", "sh", "-c", script, "churn", prefix_.c_str(), count_.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
}

AdapterChurn::~AdapterChurn() {
    // The churn must end before the listing, or it could add pairs that the listing misses.
    end(pid_);
    // Whatever it left, its half-made pairs too (one end's removal takes the other).
    const std::string leftover = count_.parent_path() / "left";
    // Nothing may be thrown out of a destructor; if the listing fails, the temporary folder is
    // still removed.
    try {
        sh("ip -o link show > " + leftover);
        std::ifstream links(leftover);
        std::string line;
        while (std::getline(links, line)) {
            // From "7: ch12@chp12: ..." this takes "ch12", the text between the first ": " and the
            // "@". Lines without an "@", such as loopback's, are skipped.
            const auto start = line.find(": "), end = line.find('@');
            if (start == std::string::npos || end == std::string::npos || end < start) continue;
            const std::string adapter = line.substr(start + 2, end - start - 2);
            if (!owns(adapter)) continue;
            // Gone already when its peer's removal took it.
            [[maybe_unused]] const int gone = std::system(("ip link del " + adapter + " 2>/dev/null").c_str());
        }
    } catch (...) {}
    std::error_code ignored;
    std::filesystem::remove_all(count_.parent_path(), ignored);
}

std::uint64_t AdapterChurn::added() const {
    std::ifstream file(count_);
    // Stays 0 until the first pair is up, as the file does not exist before that.
    std::uint64_t count = 0;
    file >> count;
    return count;
}

bool AdapterChurn::owns(const std::string& adapter) const {
    // With the prefix "ch", both ch12 and its peer chp12 are owned; "ch", "chp" and "chx1" are
    // not.
    if (adapter.rfind(prefix_, 0) != 0 || adapter.size() == prefix_.size()) return false;
    const std::string rest = adapter.substr(prefix_.size());
    const std::size_t digits = rest.front() == 'p' ? 1 : 0;
    return rest.size() > digits && rest.find_first_not_of("0123456789", digits) == std::string::npos;
}

SoftFileLimit::SoftFileLimit(rlim_t soft) {
    if (soft == 0) return;
    if (::getrlimit(RLIMIT_NOFILE, &before_) != 0) throw std::runtime_error("cannot read the limit of open files");
    rlimit lowered = before_;
    // A soft limit may not exceed the hard one: asking for 1024 under a hard limit of 512 sets
    // 512.
    lowered.rlim_cur = std::min(soft, before_.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("cannot lower the limit of open files");
    lowered_ = true;
}

SoftFileLimit::~SoftFileLimit() {
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &before_);
}

}  // namespace testkit
