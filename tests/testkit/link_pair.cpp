/*
 * Builds a veth pair in a private network namespace and gives each end its fixed link-local
 * address. The namespace must be entered first, or the adapters would appear in the one the thread
 * came from.
 */
#include "testkit/link_pair.hpp"

#include <net/if.h>

#include <stdexcept>

#include "testkit/network.hpp"

namespace testkit {

LinkPair::LinkPair() {
    enter_private_network();
    sh("ip link add " + near_name + " type veth peer name " + far_name);
    for (const auto& name : {near_name, far_name}) {
        // No address of the adapter's own making: only the fixed one below.
        sh("ip link set dev " + name + " addrgenmode none");
        sh("ip link set dev " + name + " up");
    }
    // nodad skips duplicate address detection, during which the address could not yet be bound.
    sh("ip address add " + near_address + "/64 dev " + near_name + " nodad");
    sh("ip address add " + far_address + "/64 dev " + far_name + " nodad");
    near_index = ::if_nametoindex(near_name.c_str());
    far_index = ::if_nametoindex(far_name.c_str());
    if (near_index == 0 || far_index == 0) throw std::runtime_error("the test adapters have no index");
}

}  // namespace testkit
