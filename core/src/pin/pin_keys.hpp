#pragma once
// The texts the pin store and its callers make from a host and a port, and the saved entries at a host.
#include "addr/address.hpp"
#include "text/ascii.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::pin {

// What the pin store needs of an address-book entry.
struct EntryAddress {
    std::string id;
    std::string address;  // as saved: an address, a MAC or a scoped link-local address
};

template <class Entries>
std::vector<EntryAddress> entry_addresses(const Entries& entries) {
    std::vector<EntryAddress> out;
    out.reserve(std::size(entries));
    for (const auto& entry : entries) out.push_back({entry.id, entry.address});
    return out;
}

// "[host]" when the whole host is an IPv6 address in text (no brackets, no zone), else the host unchanged.
std::string bracket_host(std::string_view host);

// The address key of the pin store: bracket_host, ":" and the port, all in ASCII lower case.
std::string pin_key(std::string_view host, std::uint16_t port);

// The authority a device is reported under: the host alone for port 443, else with ":" and the port. The
// host keeps its case.
std::string authority_of(std::string_view host, std::uint16_t port);

// The ids of the entries whose address names the host (compared in ASCII lower case), in list order. Any
// list of records with `id` and `address` serves: the address book's entries or EntryAddress.
template <class Entries>
std::vector<std::string> entry_ids_at_host(const Entries& entries, std::string_view host) {
    const std::string lower = text::ascii_lower(host);
    std::vector<std::string> ids;
    for (const auto& entry : entries)
        if (addr::address_names_host(lower, entry.address)) ids.push_back(entry.id);
    return ids;
}

}  // namespace pellora::pin
