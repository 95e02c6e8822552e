// A whole neighbour scan of a crowded link: a thousand honest devices behind a veth pair, each answering from
// addresses of its own over IPv4 and IPv6, all at once. Every one of them must be listed, with the receive
// buffer this machine grants and with the one a stock kernel grants, and on a PC with many more adapters (a
// container host's: each one a room of the scan), and the scan must end at its deadline however many answer.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "benchkit/benchkit.hpp"
#include "discovery/adapter_scan.hpp"
#include "discovery/scan.hpp"
#include "responder.hpp"
#include "testkit/network.hpp"
#include "testkit/testkit.hpp"

namespace {

using namespace pellora::discovery;
constexpr std::size_t crowd = 1000;
// Scans in a row, each one listening its whole window, never meet the IPv6 send limit.
constexpr int scans = 4;

}  // namespace

int main() {
    testkit::enter_private_network();
    testkit::LinkedHost host("bench0", "d-bench0");
    testkit::sh("ip addr add 169.254.50.1/16 dev bench0");
    const testkit::TempDir dir;
    {
        std::ofstream batch(dir / "addresses");
        for (std::size_t n = 0; n < crowd; ++n) {
            batch << "addr add 169.254." << 60 + n / 250 << "." << n % 250 + 2 << "/16 dev d-bench0\n";
            batch << "addr add fe80::c:" << n + 1 << "/64 dev d-bench0 nodad\n";
        }
    }
    host.sh("ip -batch " + (dir / "addresses").string());
    testkit::wait_for_link_local("bench0");

    devsim::ResponderOptions options;
    options.said.serial = "KVCROWD";
    options.said.crowd = crowd;
    devsim::Responder responder(options, [] { return std::vector<std::uint8_t>{0x30, 0x59, 1, 2, 3}; });
    host.inside([&] {
        if (auto failed = responder.start()) {
            std::cerr << *failed << "\n";
            std::exit(1);
        }
        responder.ready_crowd("d-bench0");  // the scan is measured, not the making of a thousand signatures
    });

    // The receive buffer as the scan asks it, granted whole here, and as a stock kernel grants it.
    struct Row {
        const char* name;
        int asked;
        std::size_t extra;  // adapters reaching nothing (an even number), each with a link-local address
        bool dual;          // and an IPv4 network
    };
    const Row rows[] = {
        {"4 MiB buffer", asked_receive_buffer, 0, true},
        {"stock kernel's buffer", stock_receive_buffer, 0, true},
        {"70 adapters more", asked_receive_buffer, 70, true},
        {"230 link-local-only adapters more", asked_receive_buffer, 230, false},
    };
    const double deadline = std::chrono::duration<double>(listening_window).count();
    benchkit::Report report("neighbour scan of a crowded link");
    bool all = true;
    std::size_t added = 0;
    for (const Row& row : rows) {
        if (row.extra > 0) {
            std::ofstream batch(dir / "adapters");
            for (std::size_t n = 0; n < added; n += 2) batch << "link del x" << n << "\n";
            // In pairs that reach each other only, as a container host's veth adapters do.
            for (std::size_t n = 0; n < row.extra; n += 2)
                batch << "link add x" << n << " type veth peer name x" << n + 1 << "\n";
            for (std::size_t n = 0; n < row.extra; ++n) {
                if (row.dual) batch << "addr add 10." << 100 + n / 250 << "." << n % 250 << ".1/24 dev x" << n << "\n";
                batch << "link set x" << n << " up\n";
            }
            batch.close();
            testkit::sh("ip -batch " + (dir / "adapters").string());
            added = row.extra;
            for (std::size_t n = 0; n < row.extra; ++n) testkit::wait_for_link_local("x" + std::to_string(n));
        }
        std::vector<double> seconds;
        std::size_t fewest = crowd, fewest_both = crowd;
        for (int i = 0; i < scans; ++i) {
            const auto started = std::chrono::steady_clock::now();
            const Neighbours n = scan_neighbours(dir / "known_units", row.asked);
            seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
            std::set<std::string> listed, both;
            for (const Unit& u : n.units) {
                if (!u.serial.starts_with("KVCROWD-")) continue;
                listed.insert(u.serial);
                if (!u.heard_on.empty() && u.zone) both.insert(u.serial);
            }
            fewest = std::min(fewest, listed.size());
            fewest_both = std::min(fewest_both, both.size());
        }
        std::sort(seconds.begin(), seconds.end());
        all = all && fewest == crowd;
        const std::string with = std::string(", ") + row.name;
        report.value("devices listed" + with + " (fewest of " + std::to_string(scans) + " scans)",
                     std::to_string(fewest) + " of " + std::to_string(crowd), "goal: all, answering at once");
        report.value("devices heard over both families" + with + " (fewest)",
                     std::to_string(fewest_both) + " of " + std::to_string(crowd));
        report.value("scan time" + with + " (median)", benchkit::format_seconds((seconds[1] + seconds[2]) / 2),
                     "deadline " + benchkit::format_seconds(deadline) + "; goal <= deadline + 0.1 s");
        report.value("scan time" + with + " (slowest)", benchkit::format_seconds(seconds.back()));
    }
    responder.stop();
    report.print();
    return all ? 0 : 1;
}
