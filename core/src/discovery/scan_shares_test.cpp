// The shares of a whole scan on a PC whose descriptors run short: each share listens on what the process may still
// open, and one that finds nothing left is named in the scan's record, never silently empty.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <limits>
#include <optional>

#include "discovery/scan.hpp"
#include "testkit/network.hpp"
#include "testkit/testkit.hpp"

namespace pellora::discovery {
namespace {

using namespace std::chrono_literals;

std::size_t open_descriptors() {
    std::size_t open = 0;
    for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
    return open;
}

TEST(ScanShares, AShareWithoutADescriptorIsNamedInTheRecord) {
    testkit::enter_private_network();
    testkit::sh(
        "ip link add ua type veth peer name ub && ip addr add 169.254.7.1/24 dev ua && "
        "ip addr add 169.254.8.1/24 dev ub && ip link set ua up && ip link set ub up");
    testkit::wait_for_link_local("ua");
    testkit::wait_for_link_local("ub");
    const testkit::TempDir dir;

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Four shares: an IPv4 address and a link-local adapter on each side of the pair.
    struct Case {
        const char* what;
        std::optional<std::size_t> spare;  // descriptors the scan finds it may open, or as many as the process may
        bool v4_unheard, v6_unheard;
    };
    const Case cases[] = {
        {"none left", 0, true, true},
        {"two left: a socket for each IPv4 share, none for the others", 2, false, true},
        {"as many as the process may open", std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The ports earlier scans of this process still hold are let go first (a scan short of descriptors would
        // let them go itself), so that what is left is the case's.
        spare_descriptors(std::numeric_limits<std::size_t>::max());
        if (c.spare) {
            rlimit lowered = saved;
            lowered.rlim_cur = open_descriptors() + 64 + *c.spare;
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        }
        const Neighbours n = scan_neighbours(dir / "known_units", asked_receive_buffer, 300ms);
        ::setrlimit(RLIMIT_NOFILE, &saved);

        ASSERT_EQ(n.locals.size(), 2u);
        ASSERT_EQ(n.locals6.size(), 2u);
        std::vector<NamedAddress> unheard;
        if (c.v4_unheard) unheard.insert(unheard.end(), n.locals.begin(), n.locals.end());
        if (c.v6_unheard) unheard.insert(unheard.end(), n.locals6.begin(), n.locals6.end());
        EXPECT_EQ(n.unheard, unheard);
        EXPECT_EQ(neighbours_json(n).find("\"unheard\":") != std::string::npos, !unheard.empty())
            << "written only when a share could not listen";
    }
}

}  // namespace
}  // namespace pellora::discovery
