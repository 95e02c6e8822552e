// What one reply costs a scan thread, from its bytes to its place among the devices heard: merging looks a
// device up by its identity, so a reply costs the same whether the set holds one device or the scan's whole total; and
// a flood of full datagrams, each naming a new device, is read far faster than a gigabit link can bring them (some
// 83,000 datagrams of 1,500 bytes a second).
#include <cstdlib>
#include <string>
#include <vector>

#include "benchkit/benchkit.hpp"
#include "discovery/datagram.hpp"
#include "discovery/units.hpp"
#include "responder.hpp"

namespace {

using namespace pellora::discovery;

const Sender sender{pellora::addr::Ipv4Bytes{192, 0, 2, 7}, 5959, 0};

// The n-th device answers from an address of its own, as honest devices do.
Unit unit_of(const std::string& serial, std::size_t n) {
    const Sender own{pellora::addr::Ipv4Bytes{10, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                                              static_cast<std::uint8_t>(n)},
                     5959, 0};
    FindReply reply;
    reply.serial = serial;
    reply.hostname = "router " + serial;
    reply.addresses = {"192.0.2.7/24"};
    return make_unit(reply, own, "192.0.2.1", std::nullopt);
}

}  // namespace

int main() {
    // As many devices as a scan holds in all.
    constexpr std::size_t room = scan_bounds.devices;
    std::vector<Unit> devices;
    for (std::size_t i = 0; i < room; ++i) devices.push_back(unit_of("KV" + std::to_string(i), i));

    // The set filled afresh, then every device heard once more (a second adapter, a repeated answer).
    std::size_t kept = 0;
    const auto fill = benchkit::measure([&] {
        UnitSet set;
        for (const Unit& unit : devices) merge_unit(set, unit);
        kept += set.take().size();
    });
    UnitSet full;
    for (const Unit& unit : devices) merge_unit(full, unit);
    const auto again = benchkit::measure([&] {
        for (const Unit& unit : devices) merge_unit(full, unit);
    });

    // A flood's datagrams, read, made units and merged into a set that is already full.
    std::vector<std::vector<std::uint8_t>> flood;
    for (std::uint64_t n = 0; n < 10000; ++n) flood.push_back(devsim::flood_datagram(n));
    const auto flooded = benchkit::measure([&] {
        for (const auto& datagram : flood) {
            auto reply = parse_discovery_reply(datagram);
            if (!reply) std::abort();
            merge_unit(full, make_unit(*reply, sender, "192.0.2.1", std::nullopt));
        }
    });
    if (kept == 0 || full.take().size() != room) std::abort();

    const double per_new = fill.median / room, per_known = again.median / room;
    const double per_datagram = flooded.median / static_cast<double>(flood.size());
    benchkit::Report report("scan merge");
    report.value("merge a new device (median)", benchkit::format_seconds(per_new), std::to_string(room) + " in a row");
    report.value("merge a device already held (median)", benchkit::format_seconds(per_known),
                 "in a set holding " + std::to_string(room));
    report.value("flood datagram read and merged (median)", benchkit::format_seconds(per_datagram), "into a full set");
    report.value("flood datagrams per second", std::to_string(static_cast<long long>(1 / per_datagram)),
                 "goal >= 83,000 (a gigabit link)");
    report.print();
}
