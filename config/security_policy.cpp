/*
 * Derives permission names and window grants for the page's commands from one list of names. A
 * command added to that list is granted to the launcher's window without further change here, and
 * the test's fixed count must follow it.
 */
#include "config/security_policy.hpp"

namespace config {

namespace {

// Takes its own copy to change in place: "book_list" becomes "book-list".
std::string kebab(std::string name) {
    for (char& c : name)
        if (c == '_') c = '-';
    return name;
}

}  // namespace

const std::vector<std::string>& application_commands() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for callers.
    static const std::vector<std::string> commands = {
        "app_info",
        "book_delete",
        "book_export",
        "book_import_apply",
        "book_import_cancel",
        "book_import_preview",
        "book_list",
        "book_save",
        "check_update",
        "forget_pin",
        "forget_unit_key",
        "launcher_hide",
        "neighbors",
        "open_external",
        "open_router",
        "pins_list",
        "probe",
        "probe_mac",
        "recheck_pointer",
        "settings_get",
        "settings_set",
        "take_launch",
        "trust",
        "trust_mac",
        "update_due",
        "update_install",
        "vault_create",
        "vault_lock",
        "vault_state",
        "vault_unlock",
        "workspace_delete",
        "workspace_open",
        "workspace_save",
    };
    return commands;
}

std::string allow_permission(const std::string& command) { return "allow-" + kebab(command); }
std::string deny_permission(const std::string& command) { return "deny-" + kebab(command); }

std::map<std::string, desktop::CommandGrant, std::less<>> allowed_commands() {
    // The grant binds each allow permission to the launcher's window; no deny permission is granted,
    // and no other window or page gets anything.
    std::map<std::string, desktop::CommandGrant, std::less<>> table;
    // Keys keep the underscores of the command names; the kebab form appears only in the
    // permission names.
    for (const std::string& command : application_commands()) table[command] = desktop::CommandGrant{{"main"}};
    return table;
}

}  // namespace config
