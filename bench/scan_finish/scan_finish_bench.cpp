// What a scan costs after its deadline when a flood has filled the scan's total: taking the rooms' devices,
// judging every device's key, ordering them, naming their adapters, and the answer to the page; and the heap each
// device takes in the rooms, in the record the launcher keeps as its last scan, and in the answer. The rooms together
// hold no more than the scan's total, so the cost stays the same however many adapters and addresses reach the flooded
// link, and is at its most once the rooms reach that total.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "benchkit/benchkit.hpp"
#include "discovery/scan_plan.hpp"
#include "discovery/units.hpp"
#include "responder.hpp"

namespace {

using namespace pellora::discovery;
using Clock = std::chrono::steady_clock;

// A PC reaching `flooded` links by both families through `adapters` adapters each, with `addresses` IPv4
// addresses on each, and one more link by IPv4 only.
std::vector<AdapterAddress> listing(std::size_t flooded, std::size_t adapters, std::size_t addresses) {
    std::vector<AdapterAddress> all;
    std::uint32_t index = 2;
    for (std::size_t link = 0; link < flooded; ++link)
        for (std::size_t a = 0; a < adapters; ++a, ++index) {
            const std::string name = "l" + std::to_string(link) + "a" + std::to_string(a);
            for (std::size_t i = 0; i < addresses; ++i)
                all.push_back(AdapterAddress{name,
                                             pellora::addr::Ipv4Bytes{10, static_cast<std::uint8_t>(link),
                                                                      static_cast<std::uint8_t>(a),
                                                                      static_cast<std::uint8_t>(i + 1)},
                                             index});
            pellora::addr::Ipv6Bytes link_local{0xfe, 0x80};
            link_local[14] = static_cast<std::uint8_t>(index >> 8);
            link_local[15] = static_cast<std::uint8_t>(index);
            all.push_back(AdapterAddress{name, link_local, index});
        }
    all.push_back(AdapterAddress{"other", pellora::addr::Ipv4Bytes{169, 254, 50, 1}, index});
    return all;
}

// Every room but the last link's flooded from many addresses, each datagram naming a new device, until the total
// is full, as the threads leave them at the deadline: full datagrams (the total's bytes run out first) or tiny
// ones (its devices do).
void fill(const ScanPlan& plan, ScanRooms& rooms, bool full) {
    std::uint64_t n = 0;
    const auto flood_into = [&](std::size_t room, std::size_t rank, const std::string& heard_on,
                                std::optional<std::uint32_t> zone) {
        for (std::size_t i = 0; i < scan_bounds.devices + 1000; ++i, ++n) {
            auto reply =
                full ? parse_discovery_reply(devsim::flood_datagram(n)) : std::optional<FindReply>(FindReply{});
            if (!reply) std::abort();
            if (!full) reply->serial = "TINY" + std::to_string(n);
            const Sender sender =
                zone ? Sender{pellora::addr::Ipv6Bytes{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                       static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)},
                              5959, *zone}
                     : Sender{pellora::addr::Ipv4Bytes{10, 99, static_cast<std::uint8_t>(i >> 8),
                                                       static_cast<std::uint8_t>(i)},
                              5959, 0};
            rooms.merge(make_unit(*reply, sender, heard_on, zone), room, rank);
        }
    };
    std::size_t rank = 0;
    std::vector<bool> filled(plan.rooms, false);
    for (const LocalV4& local : plan.v4) {
        if (!filled[local.room] && local.name != "other")
            flood_into(local.room, rank, pellora::addr::format_ipv4(local.address), std::nullopt);
        filled[local.room] = true;
        ++rank;
    }
    for (const LocalV6& local : plan.v6) {
        if (!filled[local.room]) flood_into(local.room, rank, "", local.scope);
        filled[local.room] = true;
        ++rank;
    }
}

// The heap in use, as the allocator counts it.
std::size_t heap_in_use() {
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

}  // namespace

int main() {
    struct Case {
        const char* name;
        std::size_t flooded, adapters, addresses;
        bool full;
    };
    const Case cases[] = {
        {"1 link, 1 adapter, full replies", 1, 1, 1, true},
        {"1 link, 10 adapters x 4 addresses, full replies", 1, 10, 4, true},
        {"1 link, 1 adapter, tiny replies", 1, 1, 1, false},
        {"1 link, 10 adapters x 4 addresses, tiny replies", 1, 10, 4, false},
        {"16 links, 1 adapter each, full replies", 16, 1, 1, true},
        {"16 links, 1 adapter each, tiny replies", 16, 1, 1, false},
    };
    benchkit::Report report("scan after its deadline, every room full");
    // CASES=text runs only the cases whose name holds that text.
    const char* only = std::getenv("CASES");
    for (const Case& c : cases) {
        if (only && std::string(c.name).find(only) == std::string::npos) continue;
        const ScanPlan plan = plan_scan(listing(c.flooded, c.adapters, c.addresses));
        std::vector<double> finishing, answering;
        std::size_t units = 0, bytes = 0, in_rooms = 0, in_record = 0;
        for (int run = 0; run < 5; ++run) {
            const std::size_t before = heap_in_use();
            auto rooms = std::make_unique<ScanRooms>(plan.rooms);
            fill(plan, *rooms, c.full);
            in_rooms = heap_in_use() - before;
            const auto started = Clock::now();
            const Neighbours n = finish_rooms(plan, *rooms, std::vector<bool>(plan.v6.size(), false), {});
            const auto finished = Clock::now();
            rooms.reset();
            in_record = heap_in_use() - before;
            const std::string answer = neighbours_json(n);
            const auto answered = Clock::now();
            finishing.push_back(std::chrono::duration<double>(finished - started).count());
            answering.push_back(std::chrono::duration<double>(answered - finished).count());
            units = n.units.size();
            bytes = answer.size();
        }
        std::sort(finishing.begin(), finishing.end());
        std::sort(answering.begin(), answering.end());
        const std::string shares =
            std::to_string(plan.v4.size() + plan.v6.size()) + " shares, " + std::to_string(plan.rooms) + " rooms: ";
        report.value(std::string(c.name) + ": take, judge, order, name (median)",
                     benchkit::format_seconds(finishing[2]), shares + std::to_string(units) + " devices");
        const auto per_device = [&](std::size_t heap) {
            return std::to_string(heap >> 20) + " MiB, " + std::to_string(heap / std::max<std::size_t>(units, 1)) +
                   " bytes a device";
        };
        report.value(std::string(c.name) + ": heap of the full rooms", per_device(in_rooms));
        report.value(std::string(c.name) + ": heap of the record kept as the last scan", per_device(in_record));
        report.value(std::string(c.name) + ": the answer's JSON (median)", benchkit::format_seconds(answering[2]),
                     std::to_string(bytes >> 10) + " KiB, " + std::to_string(bytes / std::max<std::size_t>(units, 1)) +
                         " bytes a device; total at most " + std::to_string(scan_bounds.devices) + " devices, " +
                         std::to_string(scan_bounds.bytes >> 20) + " MiB");
    }
    report.print();
}
