#pragma once
// What the launcher's page may load and which commands it may call.
#include <map>
#include <string>
#include <vector>

#include "desktop/context.hpp"

namespace config {

// The Content-Security-Policy header of every page served from the embedded assets.
inline constexpr const char* content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self' ipc: http://ipc.localhost; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The 33 commands of the launcher's page, by their exact names.
const std::vector<std::string>& application_commands();

// "allow-" or "deny-" and the command's name in kebab case.
std::string allow_permission(const std::string& command);
std::string deny_permission(const std::string& command);

// Every application command, granted to the window "main" alone.
std::map<std::string, desktop::CommandGrant, std::less<>> allowed_commands();

}  // namespace config
