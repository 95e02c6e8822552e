#pragma once
// The system browser: the only way a web link leaves the application.
#include <optional>
#include <string>

namespace pellora::browser {

// Hands a web link (http:// or https://, in any letter case) to the system browser; otherwise one of the two
// refusal sentences.
std::optional<std::string> open_link_externally(const std::string& link);

}  // namespace pellora::browser
