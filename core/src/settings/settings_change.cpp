// The operations that change a Settings record in memory; none of them touches the file.
#include "settings/settings.hpp"

#include "text/ascii.hpp"

namespace pellora::settings {

// Builds and updates Settings values in memory. The merge takes three values from chosen and the
// rest from current, so ports or places that chosen carries are dropped. The two remember
// functions return true only when the record changed, and false when the same value was already
// stored.
Settings merge_settings(const Settings& current, const Settings& chosen) {
    Settings merged;
    merged.default_store = chosen.default_store;
    merged.update_url = chosen.update_url;
    merged.check_at_start = chosen.check_at_start;
    merged.last_ports = clone_last_ports(current);
    merged.windows = clone_windows(current);
    merged.update_checked = current.update_checked;
    return merged;
}

bool remember_port(Settings& settings, std::string_view host, std::uint16_t port) {
    // The lookup uses the lowered name only: beside a stored Router.LAN, 443 is added again as
    // router.lan.
    std::string key = text::ascii_lower(host);
    auto found = settings.last_ports.find(key);
    if (found != settings.last_ports.end() && found->second == port) return false;
    settings.last_ports.insert_or_assign(std::move(key), port);
    return true;
}

bool remember_place(Settings& settings, const std::string& key, const Place& place) {
    auto found = settings.windows.find(key);
    if (found != settings.windows.end() && found->second == place) return false;
    settings.windows.insert_or_assign(key, place);
    return true;
}

std::map<std::string, Place> clone_windows(const Settings& settings) { return settings.windows; }
std::map<std::string, std::uint16_t> clone_last_ports(const Settings& settings) { return settings.last_ports; }

}  // namespace pellora::settings
