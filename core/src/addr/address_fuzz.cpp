// Whatever a person types goes through the address parser; an accepted address must read back as itself.
#include "addr/address.hpp"
#include "addr/ip_text.hpp"
#include "addr/legacy_number.hpp"
#include "addr/link_forms.hpp"
#include "addr/quoted.hpp"
#include "text/ascii.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pellora;
    using namespace pellora::addr;
    const std::string text(reinterpret_cast<const char*>(data), size);

    const auto parsed = parse_address(text);
    if (parsed) {
        const HostPort* host_port = &*parsed;
        check(!host_port->host.empty());
        check(!host_port->port || *host_port->port != 0);
        // The host as kept is already in its final form: parsing it again changes nothing (unless the host
        // alone reads as a MAC, as "aa-bb-cc-dd-ee-ff" cut from "aa-bb-cc-dd-ee-ff.:80" does).
        const bool ipv6 = parse_ipv6(host_port->host).has_value();
        const auto again = parse_address(ipv6 ? "[" + host_port->host + "]" : host_port->host);
        if (again) {
            check(again->host == host_port->host && !again->port);
        } else {
            check(parse_mac(host_port->host).has_value());
        }
        check(address_names_host(text::ascii_lower(host_port->host), text));
    } else {
        check(!parsed.error().empty());
    }

    if (const auto mac = parse_mac(text)) check(mac->size() == 17);
    if (const auto address = parse_ipv6(text)) check(parse_ipv6(format_ipv6(*address)) == address);
    (void)parse_link_local(text);
    (void)resolver_reads_as_number(text);
    (void)quoted(text);
    return 0;
}
