#pragma once
// Two network adapters joined to each other (a veth pair) in a network namespace of the test's own. Each end
// has a fixed link-local address that is usable at once, so a simulated device can listen at the far end and
// be dialled through the near end, with the near end's index as the zone, as a device heard on a local network
// is.
//
//   testkit::LinkPair link;   // first, before any thread that opens sockets is started
//   devsim listens on link.far_address + "%" + link.far_name, port 17845;
//   the launcher dials link.far_address + "%" + std::to_string(link.near_index)
//
// The calling thread, and every thread and process it starts afterwards, leave the namespace they were in for
// a fresh one with only loopback (enter_private_network): the adapters never touch any other network.
#include <cstdint>
#include <string>

namespace testkit {

class LinkPair {
public:
    LinkPair();
    LinkPair(const LinkPair&) = delete;
    LinkPair& operator=(const LinkPair&) = delete;

    std::string near_name = "near0";  // this machine's adapter that hears the device
    std::string far_name = "far0";    // the device's side
    std::uint32_t near_index = 0;
    std::uint32_t far_index = 0;
    std::string near_address = "fe80::1";
    std::string far_address = "fe80::2";
};

}  // namespace testkit
