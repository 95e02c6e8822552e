// One line per command: its name, how it runs, its arguments in decoding order with their readers, its body,
// and `reload_first` when the body must see what other processes wrote to the stores since. A command that
// calls the system's credential store is never inline: a locked keyring's prompt would hold every window until
// it is answered. Nor is one that takes the address book's or the vault's slot (a reload of the stores takes
// the book's): a save in this process holds the slot while it waits for addressbook.json.lock or
// vault.json.lock, which another launcher's import holds across its calls to the credential store.
#include "commands/table.hpp"

#include <array>

#include "book/book_file.hpp"
#include "commands/book_commands.hpp"
#include "commands/export_commands.hpp"
#include "commands/import_commands.hpp"
#include "commands/launcher.hpp"
#include "commands/mac_commands.hpp"
#include "commands/neighbors.hpp"
#include "commands/open_router.hpp"
#include "commands/settings_commands.hpp"
#include "commands/trust_commands.hpp"
#include "commands/update_commands.hpp"
#include "commands/update_install.hpp"
#include "commands/unit_key_commands.hpp"
#include "commands/vault_commands.hpp"
#include "commands/workspace_commands.hpp"

namespace pellora::commands {
namespace {

constexpr std::array commands{
    // The launcher window itself.
    inline_command<app_info>("app_info"),
    inline_command<take_launch>("take_launch"),
    inline_command<launcher_hide>("launcher_hide"),
    inline_command<recheck_pointer>("recheck_pointer"),
    inline_command<open_external, Text<"url">>("open_external"),

    // Local stores.
    blocking_command<vault_state>("vault_state"),
    blocking_command<vault_lock>("vault_lock"),
    blocking_command<workspace_save, Value<"workspace", book::Workspace>>("workspace_save", reload_first),
    blocking_command<workspace_delete, Text<"id">>("workspace_delete", reload_first),
    inline_command<book_import_cancel>("book_import_cancel"),
    inline_command<settings_set, Value<"settings", settings::Settings>>("settings_set"),
    blocking_command<settings_get>("settings_get", reload_first),
    blocking_command<book_delete, Text<"id">>("book_delete", reload_first),
    // book_save reloads what it uses itself, on the one reading of addressbook.json that it saves on.
    blocking_command<book_save, Value<"req", Save>>("book_save"),
    blocking_command<book_list>("book_list", reload_first),
    task_command<vault_unlock, SecretText<"master">>("vault_unlock"),
    task_command<vault_create, SecretText<"master">>("vault_create"),
    task_command<book_export, SecretText<"passphrase">, Flag<"withPasswords">>("book_export", reload_first),
    task_command<book_import_preview, Text<"text">, SecretText<"passphrase">>("book_import_preview"),
    task_command<book_import_apply, Value<"choices", Choices>>("book_import_apply", reload_first),

    // Router sessions.
    blocking_command<workspace_open, Text<"id">, Text<"lang">>("workspace_open", reload_first),
    task_command<open_router, Value<"req", router_open::Open>>("open_router"),

    // Device trust.
    inline_command<forget_unit_key, Text<"serial">>("forget_unit_key"),
    blocking_command<pins_list>("pins_list", reload_first),
    blocking_command<forget_pin, Value<"owner", trust::Owner>, Text<"spki">>("forget_pin", reload_first),
    task_command<probe, Text<"address">, OptionalText<"entryId">>("probe", reload_first),
    task_command<trust, Text<"address">, Value<"port", std::uint16_t>, Text<"spki">, OptionalText<"entryId">>(
        "trust", reload_first),
    task_command<probe_mac, Text<"mac">>("probe_mac"),
    task_command<trust_mac, Text<"mac">, Text<"pubkey">, Text<"tlsPin">>("trust_mac"),

    // Neighbour discovery.
    task_command<neighbors>("neighbors"),

    // Updater.
    inline_command<update_due>("update_due"),
    task_command<check_update>("check_update"),
    task_command<update_install, Text<"version">, Text<"sha256">>("update_install"),
};

static_assert(commands.size() == 33);

}  // namespace

std::span<const Command> command_table() { return commands; }

}  // namespace pellora::commands
