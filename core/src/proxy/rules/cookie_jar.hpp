#pragma once
// The device's cookies, kept in the session's jar instead of the window, and carried back to the device in one
// Cookie header line.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellora::proxy {

// The device's cookies, one value per name, in the order they were last set. Values are never empty.
using Jar = std::vector<std::pair<std::string, std::string>>;

// A cookie whose name and value together are longer than a browser takes is refused whole, leaving the jar as
// it was.
inline constexpr std::size_t cookie_size_limit = 4096;
// The jar's cookie text (as jar_cookie_text gives it) is never longer than one header field can carry: Beast
// refuses a value whose size, with the CR LF closing its line, does not fit in 16 bits.
inline constexpr std::size_t jar_text_limit = 65535 - 2;

// Stores, replaces or removes the cookie one Set-Cookie value names. A new cookie, or a held one grown, that
// would take the jar's text past its limit is refused: what the jar holds (the session cookie of the sign-in
// among it) is never pushed out by what comes later.
void store_set_cookie(Jar& jar, std::string_view set_cookie_value);
// "name=value" pairs joined by "; ", or empty for an empty jar.
std::string jar_cookie_text(const Jar& jar);

}  // namespace pellora::proxy
