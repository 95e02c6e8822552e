// Neighbour scans tried as they fail in use: a thousand honest devices on one link, and beside them, chosen on the
// command line, more adapters (with an IPv4 network or link-local only), a lowered soft limit of open files, the
// process's descriptors used up to a few, adapters taken away while a scan listens, busy loops and adapters coming
// and going, or a host on another link forging signed devices. Each scan prints how many honest devices it listed,
// its shares that could not listen, its time and the process's descriptors before and after. Run it as root in a
// private network namespace (scripts/netns).
//
//   scan_attack extra=300 ll=0 limit=1024 free=-1 scans=10 takeaway=0 forged=0 busy=0
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "discovery/scan.hpp"
#include "benchkit/crowd_link.hpp"
#include "responder.hpp"
#include "testkit/load.hpp"
#include "testkit/network.hpp"
#include "testkit/testkit.hpp"

namespace {

using namespace pellora::discovery;
constexpr std::size_t crowd = 1000;
const std::vector<std::uint8_t> https_key{0x30, 0x59, 1, 2, 3};

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// This namespace's datagrams dropped for a full receive buffer, both families.
long dropped_for_full_buffers() {
    long total = 0;
    {
        std::ifstream snmp("/proc/self/net/snmp");
        std::string line, head;
        while (std::getline(snmp, line)) {
            if (!line.starts_with("Udp:")) continue;
            if (head.empty()) {
                head = line;
                continue;
            }
            std::istringstream names(head), values(line);
            std::string name, value;
            while (names >> name && values >> value)
                if (name == "RcvbufErrors") total += std::stol(value);
            break;
        }
    }
    std::ifstream snmp6("/proc/self/net/snmp6");
    std::string name;
    long value;
    while (snmp6 >> name >> value)
        if (name == "Udp6RcvbufErrors") total += value;
    return total;
}

long option(const std::map<std::string, std::string>& given, const std::string& name, long otherwise) {
    const auto found = given.find(name);
    return found == given.end() ? otherwise : std::stol(found->second);
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> given;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        given[a.substr(0, a.find('='))] = a.substr(a.find('=') + 1);
    }
    const auto extra = static_cast<std::size_t>(option(given, "extra", 0));
    const bool link_local_only = option(given, "ll", 0) != 0;
    const auto limit = static_cast<rlim_t>(option(given, "limit", 0));
    const long free_left = option(given, "free", -1);
    const int scans = static_cast<int>(option(given, "scans", 3));
    const auto takeaway = static_cast<std::size_t>(option(given, "takeaway", 0));
    const auto forged = static_cast<std::size_t>(option(given, "forged", 0));
    const bool busy_beside = option(given, "busy", 0) != 0;
    // A second process scanning the same network at the same time, as a second launcher.
    const bool twin = option(given, "twin", 0) != 0;

    testkit::enter_private_network();
    // Link B's crowd: the scan is measured, not the making of a thousand signatures.
    benchkit::CrowdLink link(crowd, https_key);
    const testkit::TempDir& dir = link.dir;
    devsim::Responder& responder = link.responder;

    std::optional<testkit::LinkedHost> flooder;
    std::optional<devsim::Responder> flood;
    if (forged > 0) {
        flooder.emplace("fl", "d-fl");
        testkit::sh("ip addr add 10.61.0.1/16 dev fl");
        std::ofstream batch(dir / "senders");
        for (std::size_t n = 0; n < forged; ++n) {
            batch << "addr add 10.61." << 1 + n / 250 << "." << n % 250 + 2 << "/16 dev d-fl\n";
            batch << "addr add fe80::f:" << std::hex << n + 1 << std::dec << "/64 dev d-fl nodad\n";
        }
        batch.close();
        flooder->sh("ip -batch " + (dir / "senders").string());
        testkit::wait_for_link_local("fl");
        devsim::ResponderOptions f;
        f.said.burst = forged;
        f.said.burst_from_every_address = true;
        f.said.burst_signed = 2 * forged;
        flood.emplace(f, [] { return https_key; });
        flooder->inside([&] {
            if (auto failed = flood->start()) {
                std::cerr << *failed << "\n";
                std::exit(1);
            }
        });
    }

    // Link A: `linka` adapters of four addresses each on one bridge, a host there answering each request with
    // 4,096 replies (full-size ones with full=1) from 1,024 addresses of each family.
    const auto linka = static_cast<std::size_t>(option(given, "linka", 0));
    std::optional<testkit::LinkedHost> hostile;
    std::optional<devsim::Responder> burst;
    if (linka > 0) {
        hostile.emplace("la0", "d-la0");
        testkit::bridge_adapters(*hostile, "la", linka, 4);
        std::ofstream batch(dir / "hostile");
        for (std::size_t n = 0; n < 1024; ++n) {
            batch << "addr add 10.50." << 1 + n / 250 << "." << n % 250 + 2 << "/16 dev br0\n";
            batch << "addr add fe80::f:" << std::hex << n + 1 << std::dec << "/64 dev br0 nodad\n";
        }
        batch.close();
        hostile->sh("ip -batch " + (dir / "hostile").string());
        for (std::size_t k = 0; k < linka; ++k) testkit::wait_for_link_local("la" + std::to_string(k));
        devsim::ResponderOptions f;
        f.said.burst = 4096;
        f.said.burst_from_every_address = true;
        f.said.burst_full = option(given, "full", 0) != 0;
        burst.emplace(f, [] { return https_key; });
        hostile->inside([&] {
            if (auto failed = burst->start()) {
                std::cerr << *failed << "\n";
                std::exit(1);
            }
        });
    }

    const auto add_adapters = [&] {
        std::ofstream batch(dir / "adapters");
        for (std::size_t n = 0; n < extra; n += 2)
            batch << "link add x" << n << " type veth peer name x" << n + 1 << "\n";
        for (std::size_t n = 0; n < extra; ++n) {
            if (!link_local_only)
                batch << "addr add 10." << 100 + n / 250 << "." << n % 250 << ".1/24 dev x" << n << "\n";
            batch << "link set x" << n << " up\n";
        }
        batch.close();
        testkit::sh("ip -batch " + (dir / "adapters").string());
        for (std::size_t n = 0; n < extra; ++n) testkit::wait_for_link_local("x" + std::to_string(n));
    };
    if (extra > 0) add_adapters();

    std::optional<testkit::BusyLoops> busy;
    std::optional<testkit::AdapterChurn> churn;
    if (busy_beside) {
        busy.emplace();
        churn.emplace("ch");
    }
    const testkit::SoftFileLimit lowered(limit);
    // Descriptors taken up to `free_left` under the soft limit.
    std::vector<int> taken;
    if (free_left >= 0) {
        rlimit now{};
        ::getrlimit(RLIMIT_NOFILE, &now);
        while (open_descriptors() + static_cast<std::size_t>(free_left) < now.rlim_cur) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            taken.push_back(fd);
        }
    }
    pid_t second = -1;
    if (twin) second = ::fork();
    const char* who = second == 0 ? "second " : "";
    int failures = 0;
    for (int i = 0; i < scans; ++i) {
        const std::size_t before = open_descriptors();
        std::thread remover;
        if (takeaway > 0)
            // Adapters taken away while the scan listens, as a container ends.
            remover = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                std::ofstream batch(dir / "gone");
                for (std::size_t n = 0; n < takeaway && n < extra; n += 2) batch << "link del x" << n << "\n";
                batch.close();
                testkit::sh("ip -batch " + (dir / "gone").string());
            });
        const long dropped_before = dropped_for_full_buffers();
        const auto started = std::chrono::steady_clock::now();
        Neighbours n;
        try {
            n = scan_neighbours(dir / "known_units");
        } catch (const std::exception& e) {
            std::cout << "scan " << i + 1 << ": threw " << e.what() << "\n";
            ++failures;
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (remover.joinable()) remover.join();
        std::set<std::string> listed;
        std::size_t others = 0, over_v4 = 0, over_v6 = 0;
        for (const Unit& u : n.units) {
            if (u.serial.starts_with("KVCROWD-")) {
                listed.insert(u.serial);
                // Each family's sighting counts apart: a room that loses one family's still lists the device.
                over_v4 += !u.heard_on.empty();
                over_v6 += u.zone.has_value();
            } else
                ++others;
        }
        // What the scan's threads may still hold is let go once they are done.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::size_t after = open_descriptors();
        std::cout << who << "scan " << i + 1 << ": " << took << " s, honest " << listed.size() << "/" << crowd
                  << " (heard over IPv4 " << over_v4 << ", over IPv6 " << over_v6 << "), others " << others
                  << ", shares " << n.locals.size() << "+" << n.locals6.size() << ", unheard " << n.unheard.size()
                  << ", held " << n.held.size() << ", fds " << before << " -> " << after
                  << ", dropped for full buffers (namespace) " << dropped_for_full_buffers() - dropped_before
                  << std::endl;
        if (takeaway > 0 && i + 1 < scans) {
            std::ofstream batch(dir / "back");
            for (std::size_t k = 0; k < takeaway && k < extra; k += 2) {
                batch << "link add x" << k << " type veth peer name x" << k + 1 << "\n";
                for (const std::size_t m : {k, k + 1}) {
                    if (!link_local_only)
                        batch << "addr add 10." << 100 + m / 250 << "." << m % 250 << ".1/24 dev x" << m << "\n";
                    batch << "link set x" << m << " up\n";
                }
            }
            batch.close();
            testkit::sh("ip -batch " + (dir / "back").string());
            for (std::size_t k = 0; k < takeaway && k < extra; ++k)
                testkit::wait_for_link_local("x" + std::to_string(k));
        }
    }
    if (second == 0) std::_Exit(failures);
    if (second > 0) ::waitpid(second, nullptr, 0);
    for (const int fd : taken) ::close(fd);
    if (flood) flood->stop();
    if (burst) burst->stop();
    responder.stop();
    return failures;
}
