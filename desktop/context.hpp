#pragma once
// What the framework is started with: the application's identity, its page and the rules of its
// bridge. Built once per process and only read afterwards.
#include <map>
#include <string>
#include <vector>

#include "desktop/assets.hpp"

namespace desktop {

// Which windows may call a command: glob patterns over window labels ("main" matches "main" only).
struct CommandGrant {
    std::vector<std::string> windows;
};

struct Context {
    std::string product_name;
    std::string identifier;
    std::string version;
    // Sent as the Content-Security-Policy header of every page served from the asset table.
    std::string content_security_policy;
    // The application's page, served from pellora://localhost/<key>.
    AssetTable assets;
    // The commands a page of the application's own origin may call, by exact name.
    std::map<std::string, CommandGrant, std::less<>> allowed_commands;
    // PNG images of one icon at several sizes, given to every window that names no icon of its own.
    std::vector<std::string> default_icon_pngs;
};

}  // namespace desktop
