#pragma once
// Host texts that the system resolver reads as an IPv4 number although they are no strict IP literal:
// "010.1.1.1" (octal, dialled as 8.1.1.1), "3232235777" (one 32-bit number), "127.1" (short forms),
// "0x7f.1" (hexadecimal). Such a text passes as a host name when an address is typed, but it must never
// be dialled: the person would reach another device than the one the text seems to name.
#include <string_view>

namespace pellora::addr {

// True when the text is not a strict IPv4 or IPv6 literal but the C library's numeric reading of a host
// (the inet_aton forms: one to four parts, each decimal, octal with a leading 0 or hexadecimal with 0x)
// accepts the whole of it.
bool resolver_reads_as_number(std::string_view host);

// The detail of the "the name does not resolve" failure given for such a host instead of a look-up.
inline constexpr std::string_view legacy_number_detail =
    "a number in a legacy form is not an IP address here; write the address as four decimal numbers";

}  // namespace pellora::addr
