#pragma once
// A link of honest devices for the scan benchmarks: bench0 here (169.254.50.1), its host's side d-bench0, and a
// crowd of devices there each answering over both families from addresses of its own, its replies signed ahead so
// that the scan is measured, not the making of a thousand signatures. Call from inside a private network
// namespace (testkit::enter_private_network); exits the program when the crowd cannot start.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "responder.hpp"
#include "testkit/network.hpp"
#include "testkit/testkit.hpp"

namespace benchkit {

struct CrowdLink {
    CrowdLink(std::size_t devices, const std::vector<std::uint8_t>& https_key);

    testkit::TempDir dir;  // the crowd's address lists
    testkit::LinkedHost host{"bench0", "d-bench0"};
    devsim::Responder responder;
};

}  // namespace benchkit
