#pragma once
// Hands an address to the desktop's default handler (the system browser for web links).
#include <optional>
#include <string>

namespace desktop {

// The address goes to the handler as one value, never through a shell. Gives the system's error text.
std::optional<std::string> open_uri(const std::string& uri);

}  // namespace desktop
