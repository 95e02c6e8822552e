/*
 * Asks GIO to open an address with its default application and returns the failure's text, or no
 * value on success.
 */
#include "desktop/open_uri.hpp"

#include <gio/gio.h>

namespace desktop {

std::optional<std::string> open_uri(const std::string& uri) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::nullopt;
    std::string text = error ? error->message : "no program opens this address";
    g_clear_error(&error);
    return text;
}

}  // namespace desktop
