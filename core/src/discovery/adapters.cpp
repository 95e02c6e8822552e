/*
 * Turns the getifaddrs list into AdapterAddress entries, keeping its order. That list does not
 * tell the state of an IPv6 address, so the kernel's if_inet6 table is first read into a set of
 * adapter name and address pairs, and the walk drops each IPv6 entry found there. If the table
 * cannot be opened the set is empty and no IPv6 address is dropped.
 */
#include "discovery/adapters.hpp"

#include <ifaddrs.h>
#include <linux/if_addr.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

namespace pellora::discovery {
namespace {

// IPv6 addresses the system lists but that are not in the preferred state: (adapter name, address).
std::set<std::pair<std::string, addr::Ipv6Bytes>> unusable_ipv6() {
    std::set<std::pair<std::string, addr::Ipv6Bytes>> unusable;
    // The calling thread's own view: a scan may run in another network namespace than the process began in.
    std::ifstream file("/proc/thread-self/net/if_inet6");
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string hex, index, prefix, scope, flags, name;
        if (!(fields >> hex >> index >> prefix >> scope >> flags >> name) || hex.size() != 32) continue;
        const unsigned long bits = std::strtoul(flags.c_str(), nullptr, 16);
        // The flags are a bit mask in hex: "c0" holds the tentative bit 0x40 and is recorded,
        // while "80", permanent alone, is passed over here.
        if (!(bits & (IFA_F_TENTATIVE | IFA_F_DADFAILED | IFA_F_DEPRECATED | IFA_F_OPTIMISTIC))) continue;
        addr::Ipv6Bytes address{};
        // The table writes an address as 32 hex digits without colons, so "fe80..." gives 0xFE at
        // i = 0 and 0x80 at i = 1.
        for (std::size_t i = 0; i < 16; ++i)
            address[i] = static_cast<std::uint8_t>(std::strtoul(hex.substr(2 * i, 2).c_str(), nullptr, 16));
        unusable.emplace(name, address);
    }
    return unusable;
}

}  // namespace

std::vector<AdapterAddress> list_adapter_addresses() {
    std::vector<AdapterAddress> listing;
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return listing;
    const auto unusable = unusable_ipv6();
    for (const ifaddrs* a = all; a; a = a->ifa_next) {
        // An adapter without an address can be listed with a null ifa_addr, which must not reach
        // the family checks below.
        if (!a->ifa_addr || !a->ifa_name) continue;
        const unsigned index = if_nametoindex(a->ifa_name);
        // The IPv4 value is a placeholder that one of the branches below replaces before the entry
        // is stored.
        AdapterAddress entry{a->ifa_name, addr::Ipv4Bytes{},
                             index ? std::optional<std::uint32_t>(index) : std::nullopt};
        if (a->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            addr::Ipv4Bytes bytes;
            std::memcpy(bytes.data(), &in->sin_addr, 4);
            entry.address = bytes;
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
            addr::Ipv6Bytes bytes;
            std::memcpy(bytes.data(), &in6->sin6_addr, 16);
            if (unusable.contains({entry.name, bytes})) continue;
            entry.address = bytes;
        } else {
            continue;
        }
        listing.push_back(std::move(entry));
    }
    freeifaddrs(all);
    return listing;
}

}  // namespace pellora::discovery
