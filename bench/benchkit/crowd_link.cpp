/*
 * Gives the far side of a link one IPv4 and one IPv6 address per device, then starts a single
 * responder there that answers for the whole crowd.
 */
#include "benchkit/crowd_link.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>

namespace benchkit {
namespace {

devsim::ResponderOptions crowd_of(std::size_t devices) {
    devsim::ResponderOptions options;
    options.said.serial = "KVCROWD";
    options.said.crowd = devices;
    return options;
}

}  // namespace

CrowdLink::CrowdLink(std::size_t devices, const std::vector<std::uint8_t>& https_key)
    : responder(crowd_of(devices), [https_key] { return https_key; }) {
    testkit::sh("ip addr add 169.254.50.1/16 dev bench0");
    {
        // The inner block closes the file, so that its last lines are flushed before ip reads it.
        std::ofstream batch(dir / "addresses");
        for (std::size_t n = 0; n < devices; ++n) {
            batch << "addr add 169.254." << 60 + n / 250 << "." << n % 250 + 2 << "/16 dev d-bench0\n";
            batch << "addr add fe80::c:" << n + 1 << "/64 dev d-bench0 nodad\n";
        }
    }
    host.sh("ip -batch " + (dir / "addresses").string());
    testkit::wait_for_link_local("bench0");
    host.inside([&] {
        if (auto failed = responder.start()) {
            std::cerr << *failed << "\n";
            std::exit(1);
        }
        responder.ready_crowd("d-bench0");
    });
}

}  // namespace benchkit
