/*
 * Takes memory figures from the kernel's status text for this process; growth is the later peak
 * less the resident size noted at construction.
 */
#include "testkit/memory.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace testkit {

std::uint64_t memory(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with(field + ":")) continue;
        std::uint64_t kb = 0;
        std::istringstream(line.substr(field.size() + 1)) >> kb;
        // The kernel gives these figures in kB: "VmRSS:  2048 kB" answers 2048 * 1024 = 2097152.
        return kb * 1024;
    }
    throw std::runtime_error("no " + field + " in /proc/self/status");
}

PeakGrowth::PeakGrowth() {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from what is resident now
    start_ = memory("VmRSS");
}

std::uint64_t PeakGrowth::bytes() const {
    const std::uint64_t peak = memory("VmHWM");
    return peak > start_ ? peak - start_ : 0;
}

}  // namespace testkit
