#pragma once
// Connect by MAC: a device typed as its MAC, or as the scoped link-local address the Neighbours list shows,
// is looked up among the devices a neighbour scan heard, and reached at its IPv6 link-local address on the
// device port through the adapter that heard it. It is trusted through the HTTPS key pin it signs with its
// device key, never through a pin of the address.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "addr/ip_text.hpp"
#include "connection/device_port.hpp"
#include "discovery/unit.hpp"
#include "pin/fingerprint.hpp"
#include "proxy/gate.hpp"
#include "said/language.hpp"
#include "result/result.hpp"
#include "trust/unit_binding.hpp"

namespace pellora::by_mac {

// The device found: its discovery record as the scan gave it (with the key state and binding judged then), and
// where it is dialled over IPv6.
struct LinkTarget {
    discovery::Unit unit;
    std::string mac;  // in the lower-case colon form, or the device's own text when it is not a MAC
    addr::Ipv6Bytes address{};
    std::uint32_t zone = 0;  // the index of the adapter that heard the device over IPv6 (unit.adapter6)
    std::uint16_t port = connection::device_port;

    bool operator==(const LinkTarget&) const = default;
};

// Why a typed text found no device that can be dialled.
struct LinkMiss {
    enum class Kind { mac_not_found, adapter_no_ipv6, ll_not_found, link_local_off, not_heard_v6 };
    Kind kind = Kind::mac_not_found;
    std::string adapter;  // adapter_no_ipv6: the local adapter without IPv6
    std::string iface;    // link_local_off: the device's interface and class, for the advice
    std::string device_class;

    // The sentence the person is told.
    std::string text() const;
    bool operator==(const LinkMiss&) const = default;
};

// Looks the text (a MAC in either form, or fe80::…%zone) up among the units in the scan's order; the first
// match wins. The target carries the key state and binding the scan gave the unit.
std::variant<LinkTarget, LinkMiss> find_link_target(std::string_view text, std::span<const discovery::Unit> units,
                                                    const std::vector<std::string>& adapters_without_ipv6);

// What to do about a device whose link-local service does not answer: the off sentence, and for devices other
// than switches how to turn it on, naming the device's interface ("br-lan" when it named none, or a name that is
// not an interface name: letters, digits, ".", "-" and "_", at most 15 bytes).
std::string link_local_off_advice(std::string_view iface, std::string_view device_class);

// "fe80::…%zone": what a connection to the target dials.
std::string link_local_host(const LinkTarget& target);
// "https://[fe80::…%zone]:17845", the address at which the device is reached, as the page shows it.
std::string link_local_url(const LinkTarget& target);
// "[fe80::…]:17845": the router authority, never with a zone.
std::string link_local_authority(const LinkTarget& target);

// The refusal for a binding that does not let a connection go on: changed, bad and absent always, first
// only where `first_allowed` is false. Nothing for a binding that may go on.
std::optional<std::string> binding_refusal(trust::Binding binding, bool first_allowed);

// The proxy target of a verified device. Every other binding is refused by name, and the login is then
// dropped unused.
Result<proxy::RouterTarget> link_local_target(const LinkTarget& target, std::optional<proxy::Login> credentials,
                                              std::string display_name, said::Language language);

}  // namespace pellora::by_mac
