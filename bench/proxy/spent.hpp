#pragma once
// Time a group of threads spent on a processor and waiting for one, from the scheduler's own counts.
#include <sys/types.h>

#include <fstream>
#include <string>
#include <vector>

namespace bench {

struct Spent {
    double cpu_ns = 0;
    double wait_ns = 0;
    Spent operator+(const Spent& o) const { return {cpu_ns + o.cpu_ns, wait_ns + o.wait_ns}; }
    Spent operator-(const Spent& o) const { return {cpu_ns - o.cpu_ns, wait_ns - o.wait_ns}; }
};

// The counts file of a thread of this process.
inline std::string task_schedstat(pid_t tid) { return "/proc/self/task/" + std::to_string(tid) + "/schedstat"; }

// The sum of the counts in `schedstat_files`; a file that cannot be read (its thread has ended) counts nothing.
inline Spent spent_by(const std::vector<std::string>& schedstat_files) {
    Spent sum;
    for (const auto& file : schedstat_files) {
        std::ifstream in(file);
        double cpu = 0, wait = 0;
        if (in >> cpu >> wait) sum = sum + Spent{cpu, wait};
    }
    return sum;
}

}  // namespace bench
