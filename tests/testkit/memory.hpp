#pragma once
// How far a test's work raised the process's resident memory, from /proc/self/status.
//
//   const testkit::PeakGrowth growth;      // the peak starts again from what is resident now
//   … the work …
//   EXPECT_LT(growth.bytes(), size + 4 * 1024 * 1024);
#include <cstdint>
#include <string>

#include "testkit/testkit.hpp"

namespace testkit {

// AddressSanitizer keeps released memory in quarantine and pads every block, and ThreadSanitizer keeps shadow
// memory beside every byte touched, so a process's memory says nothing of what the work held there.
inline constexpr bool memory_tells = !sanitized;

// A figure of /proc/self/status in bytes: "VmRSS" (resident now), "VmHWM" (the most resident so far) or
// "VmSize" (the address space in use).
std::uint64_t memory(const std::string& field);

class PeakGrowth {
public:
    PeakGrowth();
    // How far the most resident memory since the start rose above what was resident then.
    std::uint64_t bytes() const;

private:
    std::uint64_t start_ = 0;
};

}  // namespace testkit
