#pragma once
// How much memory this process took: the rise of its resident memory above a starting point, peaks included.
#include <cstdint>
#include <string>

namespace testkit {

// AddressSanitizer keeps released memory in quarantine and pads every block, so a process's memory then says
// nothing of what the code under test held.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool memory_tells = false;
#else
inline constexpr bool memory_tells = true;
#endif

// A figure of /proc/self/status in bytes: "VmRSS" (resident now) or "VmHWM" (the most resident so far).
std::uint64_t memory(const std::string& field);

// How far the process's resident memory rose above what it held when this was made.
class PeakGrowth {
public:
    PeakGrowth();
    std::uint64_t bytes() const;

private:
    std::uint64_t start_ = 0;
};

}  // namespace testkit
