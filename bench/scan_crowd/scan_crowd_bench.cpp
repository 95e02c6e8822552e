// A whole neighbour scan of a crowded link: a thousand honest devices behind a veth pair, each answering from
// addresses of its own over IPv4 and IPv6, all at once. Every one of them must be listed, with the receive
// buffer this machine grants and with the one a stock kernel grants, beside a host on another link forging
// thousands of signed devices (or sending as many tiny replies without a pin), and on a PC with many more
// adapters (a container host's: each one a room of the scan, up to 300 of them at a desktop session's usual limit
// of open files, and those beside busy loops and adapters coming and going), and the scan must end at its deadline
// however many answer and however many signatures it must refuse.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "benchkit/benchkit.hpp"
#include "discovery/adapter_scan.hpp"
#include "discovery/scan.hpp"
#include "benchkit/crowd_link.hpp"
#include "responder.hpp"
#include "testkit/load.hpp"
#include "testkit/network.hpp"
#include "testkit/testkit.hpp"

namespace {

using namespace pellora::discovery;
constexpr std::size_t crowd = 1000;
// Scans in a row, each one listening its whole window, never meet the IPv6 send limit.
constexpr int scans = 4;
const std::vector<std::uint8_t> https_key{0x30, 0x59, 1, 2, 3};

// What the scans of one row gave.
struct Scanned {
    std::vector<double> seconds;  // sorted
    std::size_t fewest = crowd, fewest_both = crowd;
    std::size_t whole = 0;  // scans that listed every device

    double median() const { return (seconds[seconds.size() / 2 - 1] + seconds[seconds.size() / 2]) / 2; }
};

void scan_once(const testkit::TempDir& dir, int asked, Scanned& into) {
    const auto started = std::chrono::steady_clock::now();
    const Neighbours n = scan_neighbours(dir / "known_units", asked);
    into.seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    std::set<std::string> listed, both;
    for (const Unit& u : n.units) {
        if (!u.serial.starts_with("KVCROWD-")) continue;
        listed.insert(u.serial);
        if (!u.heard_on.empty() && u.zone) both.insert(u.serial);
    }
    into.fewest = std::min(into.fewest, listed.size());
    if (listed.size() == crowd) ++into.whole;
    into.fewest_both = std::min(into.fewest_both, both.size());
}

std::string thousands(std::size_t n) {
    return n >= 1000 ? std::to_string(n / 1000) + "," + std::string(3 - std::to_string(n % 1000).size(), '0') +
                           std::to_string(n % 1000)
                     : std::to_string(n);
}

std::string signed_seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%+.2f s", seconds);
    return text;
}

}  // namespace

int main() {
    testkit::enter_private_network();
    // Link B's crowd: the scan is measured, not the making of a thousand signatures.
    benchkit::CrowdLink link(crowd, https_key);
    const testkit::TempDir& dir = link.dir;
    devsim::Responder& responder = link.responder;

    const double deadline = std::chrono::duration<double>(listening_window).count();
    benchkit::Report report("neighbour scan of a crowded link");
    bool all = true;
    const auto report_listed = [&](const std::string& with, const Scanned& s) {
        all = all && s.fewest == crowd;
        report.value("devices listed" + with + " (fewest of " + std::to_string(s.seconds.size()) + " scans)",
                     std::to_string(s.fewest) + " of " + std::to_string(crowd), "goal: all, answering at once");
        report.value("devices heard over both families" + with + " (fewest)",
                     std::to_string(s.fewest_both) + " of " + std::to_string(crowd));
        report.value("scans listing every device" + with,
                     std::to_string(s.whole) + " of " + std::to_string(s.seconds.size()), "goal: every one");
    };

    // The receive buffer as the scan asks it, granted whole here, and as a stock kernel grants it.
    struct Row {
        const char* name;
        int asked;
        std::size_t extra;      // adapters reaching nothing (an even number), each with a link-local address
        bool dual;              // and an IPv4 network
        rlim_t open_files = 0;  // the soft limit of open files during the scans, or 0: as it is
        // Beside two busy loops per processor and a process adding and removing adapters, ten scans.
        bool loaded = false;
    };
    const Row quiet_rows[] = {
        {"4 MiB buffer", asked_receive_buffer, 0, true},
        {"stock kernel's buffer", stock_receive_buffer, 0, true},
    };
    const Row crowded_rows[] = {
        {"70 adapters more", asked_receive_buffer, 70, true},
        {"230 link-local-only adapters more", asked_receive_buffer, 230, false},
        {"300 adapters more, at a desktop's soft limit of 1,024 open files", asked_receive_buffer, 300, true,
         testkit::desktop_open_files},
        {"the same beside busy loops and adapters coming and going", asked_receive_buffer, 300, true,
         testkit::desktop_open_files, true},
    };
    std::size_t added = 0;
    const auto run_row = [&](const Row& row) {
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
        Scanned s;
        {
            std::optional<testkit::BusyLoops> busy;
            std::optional<testkit::AdapterChurn> churn;
            if (row.loaded) {
                busy.emplace();
                churn.emplace("ch");
            }
            const testkit::SoftFileLimit limit(row.open_files);
            for (int i = 0; i < (row.loaded ? 10 : scans); ++i) scan_once(dir, row.asked, s);
        }
        std::sort(s.seconds.begin(), s.seconds.end());
        const std::string with = std::string(", ") + row.name;
        report_listed(with, s);
        // Beside busy loops a scan may run its window and a second more, however many adapters there are.
        report.value("scan time" + with + " (median)", benchkit::format_seconds(s.median()),
                     "deadline " + benchkit::format_seconds(deadline) + "; goal <= deadline + " +
                         (row.loaded ? "1 s" : "0.1 s"));
        report.value("scan time" + with + " (slowest)", benchkit::format_seconds(s.seconds.back()),
                     row.loaded ? "goal <= deadline + 1 s (" + benchkit::format_seconds(deadline + 1) + ")" : "");
    };
    for (const Row& row : quiet_rows) run_row(row);

    // A host on a link of its own answering each request from every one of its addresses of the request's
    // family: with a device forged at each (a well-formed device key, and a pin signed for another serial), or
    // with as many tiny replies without a pin. The two floods take turns scan by scan, so that a machine whose
    // load changes weighs on both alike; what the forged ones may cost is their signatures' checks.
    for (const std::size_t senders : {std::size_t{4096}, std::size_t{8192}}) {
        const std::string here = "fl" + std::to_string(senders);
        testkit::LinkedHost flooder(here, "d-" + here);
        testkit::sh("ip addr add 10.61.0.1/16 dev " + here);
        {
            std::ofstream batch(dir / "senders");
            for (std::size_t n = 0; n < senders; ++n) {
                batch << "addr add 10.61." << 1 + n / 250 << "." << n % 250 + 2 << "/16 dev d-" << here << "\n";
                batch << "addr add fe80::f:" << std::hex << n + 1 << std::dec << "/64 dev d-" << here << " nodad\n";
            }
        }
        flooder.sh("ip -batch " + (dir / "senders").string());
        testkit::wait_for_link_local(here);
        devsim::ResponderOptions plain;
        plain.said.burst = senders;
        plain.said.burst_from_every_address = true;
        devsim::ResponderOptions forged = plain;
        // Every fake of one scan (one request of each family) signed apart.
        forged.said.burst_signed = 2 * senders;
        devsim::Responder without_pins(plain, [] { return https_key; });
        devsim::Responder signed_fakes(forged, [] { return https_key; });
        Scanned plain_scans, forged_scans;
        for (int i = 0; i < scans; ++i)
            for (const auto& turn : {std::pair{&without_pins, &plain_scans}, std::pair{&signed_fakes, &forged_scans}}) {
                devsim::Responder* flood = turn.first;
                flooder.inside([&] {
                    if (auto failed = flood->start()) {
                        std::cerr << *failed << "\n";
                        std::exit(1);
                    }
                });
                const std::uint64_t before = flood->flooded();
                scan_once(dir, asked_receive_buffer, *turn.second);
                flood->stop();
                if (flood->flooded() == before) {
                    std::cerr << "the flood from " << senders << " addresses sent nothing\n";
                    all = false;
                }
            }
        std::sort(plain_scans.seconds.begin(), plain_scans.seconds.end());
        std::sort(forged_scans.seconds.begin(), forged_scans.seconds.end());
        const std::string count = thousands(senders) + " addresses of each family";
        report_listed(", beside devices forged from " + count, forged_scans);
        report_listed(", beside tiny replies from " + count, plain_scans);
        report.value("scan time, tiny replies without a pin from " + count + " (median)",
                     benchkit::format_seconds(plain_scans.median()));
        report.value("scan time, devices forged from " + count + " (median)",
                     benchkit::format_seconds(forged_scans.median()),
                     "goal: within 0.4 s of the replies without a pin");
        report.value("scan time, devices forged from " + count + " (slowest)",
                     benchkit::format_seconds(forged_scans.seconds.back()),
                     "goal <= deadline + 1 s (" + benchkit::format_seconds(deadline + 1) + ")");
        report.value("forged minus without a pin, from " + count + " (medians)",
                     signed_seconds(forged_scans.median() - plain_scans.median()), "goal <= 0.4 s");
        testkit::sh("ip link del " + here);
    }

    for (const Row& row : crowded_rows) run_row(row);
    responder.stop();
    report.print();
    return all ? 0 : 1;
}
