/*
 * Turns what a person typed into a device that can be dialled at its IPv6 link-local address, or
 * into the reason why it cannot. The text is read as a MAC first and as a scoped link-local
 * address second, and the first unit of the scan that matches is handed to reachable. The
 * LinkTarget that comes out feeds the host, URL and authority texts. link_local_target makes a
 * proxy target of it only for a verified binding with a signed pin.
 */
#include "by_mac/link_target.hpp"

#include <algorithm>

#include "addr/link_forms.hpp"
#include "said/said.hpp"

namespace pellora::by_mac {
namespace {

using Kind = LinkMiss::Kind;

std::optional<addr::Ipv6Bytes> link_local_of(const discovery::Unit& unit) { return addr::parse_ipv6(unit.link_local); }

const discovery::Unit* first_with_mac(std::span<const discovery::Unit> units, const std::string& mac) {
    for (const auto& unit : units) {
        // A unit whose own MAC text is no MAC cannot be the one typed.
        if (addr::parse_mac(unit.mac) == mac) return &unit;
    }
    return nullptr;
}

const discovery::Unit* first_at(std::span<const discovery::Unit> units, const addr::LinkLocal& typed) {
    for (const auto& unit : units) {
        // The same link-local address can exist behind two adapters, so the zone has to match too.
        // A unit without a readable address gives nullopt, which never equals the typed one.
        if (unit.zone && *unit.zone == typed.zone && link_local_of(unit) == typed.address) return &unit;
    }
    return nullptr;
}

// The interface name comes from the device's reply, which any host on the network can send: it goes into a
// command the person types only when it has the shape of an interface name.
bool looks_like_interface_name(std::string_view name) {
    // The empty name needs its own test, since all_of is true for an empty range.
    if (name.empty() || name.size() > 15) return false;
    // The ranges are spelled out so that the result does not depend on the locale, and bytes
    // outside ASCII are refused.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
}

bool heard_on_adapter_without_ipv6(const discovery::Unit& unit, const std::vector<std::string>& adapters) {
    return !unit.adapter.empty() && std::find(adapters.begin(), adapters.end(), unit.adapter) != adapters.end();
}

// A device found in the scan, or why it cannot be dialled at its link-local address.
std::variant<LinkTarget, LinkMiss> reachable(const discovery::Unit& unit,
                                             const std::vector<std::string>& adapters_without_ipv6) {
    const auto address = link_local_of(unit);
    // Both are needed to dial: an address without a zone does not say which adapter leads to it.
    if (address && unit.zone) {
        return LinkTarget{unit, addr::parse_mac(unit.mac).value_or(unit.mac), *address, *unit.zone,
                          connection::device_port};
    }
    // Heard over IPv4 only: the adapter that heard it is the reason when it has no IPv6 at all.
    if (heard_on_adapter_without_ipv6(unit, adapters_without_ipv6))
        return LinkMiss{Kind::adapter_no_ipv6, unit.adapter, {}, {}};
    // The device named its address but was not heard over IPv6. Without an address at all, the
    // service counts as off, and the interface and class go along for the advice.
    if (address) return LinkMiss{Kind::not_heard_v6, {}, {}, {}};
    return LinkMiss{Kind::link_local_off, {}, unit.iface, unit.device_class};
}

}  // namespace

std::string LinkMiss::text() const {
    switch (kind) {
        case Kind::mac_not_found: return std::string(said::mac_not_found);
        case Kind::ll_not_found: return std::string(said::ll_not_found);
        case Kind::adapter_no_ipv6:
            return std::string(said::adapter_no_ipv6) + " (" + adapter + "). " +
                   std::string(said::adapter_no_ipv6_what);
        case Kind::not_heard_v6: return std::string(said::not_heard_v6) + ". " + std::string(said::not_heard_v6_what);
        case Kind::link_local_off: return link_local_off_advice(iface, device_class);
    }
    // Reached only by a value outside the enum.
    return std::string(said::mac_not_found);
}

std::variant<LinkTarget, LinkMiss> find_link_target(std::string_view text, std::span<const discovery::Unit> units,
                                                    const std::vector<std::string>& adapters_without_ipv6) {
    // The parsed form is compared with the parsed form of each unit's MAC, so the way either was
    // written does not matter.
    if (const auto mac = addr::parse_mac(text)) {
        const auto* unit = first_with_mac(units, *mac);
        if (!unit) return LinkMiss{Kind::mac_not_found, {}, {}, {}};
        return reachable(*unit, adapters_without_ipv6);
    }
    if (const auto typed = addr::parse_link_local(text)) {
        const auto* unit = first_at(units, *typed);
        if (!unit) return LinkMiss{Kind::ll_not_found, {}, {}, {}};
        // first_at matches only units with both a zone and an address, so this call gives a
        // target, not a miss.
        return reachable(*unit, adapters_without_ipv6);
    }
    // Text that is neither a MAC nor a scoped link-local address is answered like a MAC that no
    // device has.
    return LinkMiss{Kind::mac_not_found, {}, {}, {}};
}

std::string link_local_off_advice(std::string_view iface, std::string_view device_class) {
    // A switch cannot be told to serve it: the off sentence alone.
    if (device_class == "switch") return std::string(said::link_local_off);
    // For example, "lan1" is used as it is, while "lan1 ]; x" has a space and other characters
    // outside the set and becomes "br-lan".
    const std::string_view named = looks_like_interface_name(iface) ? iface : std::string_view("br-lan");
    return std::string(said::link_local_off) + " " + std::string(said::link_local_on_router) +
           " set ip service app link-local [ " + std::string(named) + " ]";
}

std::string link_local_host(const LinkTarget& target) {
    // The zone is written as a number, so address fe80::1 heard on adapter 7 gives "fe80::1%7".
    return addr::format_ipv6(target.address) + "%" + std::to_string(target.zone);
}

std::string link_local_url(const LinkTarget& target) {
    return "https://[" + link_local_host(target) + "]:" + std::to_string(target.port);
}

std::string link_local_authority(const LinkTarget& target) {
    // The zone is left out because an adapter index has a meaning only on this PC, not for the
    // device.
    return "[" + addr::format_ipv6(target.address) + "]:" + std::to_string(target.port);
}

std::optional<std::string> binding_refusal(trust::Binding binding, bool first_allowed) {
    switch (binding) {
        case trust::Binding::verified: return std::nullopt;
        case trust::Binding::first:
            // check_link_local_key passes true, since it only looks at the key; link_local_target
            // passes false, since a login may go along.
            if (first_allowed) return std::nullopt;
            return std::string(said::mac_not_verified);
        case trust::Binding::changed: return std::string(said::mac_key_changed);
        case trust::Binding::bad: return std::string(said::mac_pin_bad_signature);
        case trust::Binding::absent: return std::string(said::mac_no_tls_pin);
    }
    // A value outside the enum is refused, so that it cannot pass for a binding that may go on.
    return std::string(said::mac_no_tls_pin);
}

Result<proxy::RouterTarget> link_local_target(const LinkTarget& target, std::optional<proxy::Login> credentials,
                                              std::string display_name, said::Language language) {
    // Both refusals come before the login is moved into the proxy target.
    if (auto refusal = binding_refusal(target.unit.binding, false)) return fail(std::move(*refusal));
    if (!target.unit.signed_pin) return fail(said::mac_no_tls_pin);
    proxy::RouterTarget router;
    router.host = link_local_host(target);
    router.authority = link_local_authority(target);
    // The proxy is given the key from the signed pin to expect, whatever key was seen at the
    // address before.
    router.expected_key = trust::vouched_key(*target.unit.signed_pin);
    router.label = std::move(display_name);
    router.credentials = std::move(credentials);
    router.port = target.port;
    router.language = language;
    return router;
}

}  // namespace pellora::by_mac
