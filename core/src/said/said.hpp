#pragma once
// The fixed English sentences with which the native side refuses things. The page keeps an exact copy of each
// under its translation key ("code." and the name used here) and translates a native text by finding these
// sentences in it, so a sentence here and its page copy change together or not at all.
//
//   return fail(said::unlock_first);                  // a whole refusal
//   return fail(std::string(said::nothing_answered) + " (" + detail + ")");  // inside a longer text
//
// said::all() lists every sentence with its page key, for tests and for checking the page's copy.
#include <span>
#include <string_view>

namespace pellora::said {

// Address parsing
inline constexpr std::string_view type_address = "Type an address, for example 192.168.88.1";
inline constexpr std::string_view no_user_in_address =
    "An address does not carry a user name here: put the user in its own field.";
inline constexpr std::string_view link_target_not_address =
    "That is a MAC or a link-local address, not an IP address: the app connects to it by MAC, through Neighbours.";

// Updater
inline constexpr std::string_view no_update_source =
    "No update source is configured yet (Settings, \"Update source\").";
inline constexpr std::string_view update_https = "The update source must be an https:// URL.";
inline constexpr std::string_view update_no_entry = "The controller offers no Pellora to update to.";
inline constexpr std::string_view update_no_sig =
    "The controller's Pellora is not signed with the release key, so it is not offered: this app never installs an "
    "unsigned update.";
inline constexpr std::string_view update_unknown_key =
    "The controller's Pellora is signed with a key this app does not trust, so it is not offered.";
inline constexpr std::string_view update_bad_sig =
    "The controller's Pellora does not match its signature, so it is not offered.";
inline constexpr std::string_view update_same = "This is the latest version.";
inline constexpr std::string_view update_older =
    "The controller offers an older version; this app is never downgraded.";
inline constexpr std::string_view update_no_file =
    "The controller lists a newer version but does not serve its file yet.";
inline constexpr std::string_view update_size =
    "The download is not the size that was signed; it was deleted and nothing was installed.";
inline constexpr std::string_view update_digest =
    "The download is not the file that was signed; it was deleted and nothing was installed.";
// When putting the old version back fails, followed by " - and putting it back failed: " and the reason.
inline constexpr std::string_view update_rolled_back = "The new version did not start, so this one was put back.";
inline constexpr std::string_view update_in_use =
    "Another Pellora window still runs this version: close it, then update.";
inline constexpr std::string_view update_changed =
    "The controller now offers another release than the one shown: check for updates again.";
// One install at a time: a second one, from this process or another sharing the data folder, is refused.
inline constexpr std::string_view update_busy = "An update is already being installed: wait until it ends.";

// Vault, saving and import
inline constexpr std::string_view vault_wrong = "The master password is wrong, or the vault file has been altered.";
inline constexpr std::string_view vault_not_ours =
    "This vault file's key-derivation settings are not ones this app writes; it has been altered.";
inline constexpr std::string_view unlock_first = "Unlock the vault first.";
inline constexpr std::string_view unlock_for_entry = "Unlock the vault first: this entry's password is kept in it.";
inline constexpr std::string_view unlock_or_create = "Unlock (or create) the vault first.";
inline constexpr std::string_view export_wrong = "The passphrase is wrong, or the file has been altered.";
inline constexpr std::string_view export_not_ours = "This file is not an address book exported by this app.";
// Followed by " 12", the least length (no full stop).
inline constexpr std::string_view export_passphrase_short = "The passphrase is too short; the least is";
inline constexpr std::string_view import_nothing_pending = "There is no import waiting: choose the file again.";
// After the reason a refused import gives, when a store could not take back a password it had put in.
inline constexpr std::string_view not_given_back_yet =
    "A password this import had put in place could not be given back yet: it will be before this app next writes to its store, if the app stays open until then.";
// Before the reason an import gives when it could not remove a former copy once the book held it.
inline constexpr std::string_view import_copies_left =
    "The import was saved with its passwords, but the former copies of some were not removed from their old store:";
// After the reason a refused import gives, when earlier commits of the same import were saved.
inline constexpr std::string_view import_saved_before =
    "The devices of the file imported before this stay imported: choose Import again for the rest.";
inline constexpr std::string_view workspace_name = "A workspace needs a name.";
// A lock file another launcher on the same data folder keeps past the wait's limit.
inline constexpr std::string_view book_busy =
    "Another Kelvra Pellora is busy with the address book: nothing was changed. Try again in a moment.";
inline constexpr std::string_view vault_busy =
    "Another Kelvra Pellora is busy with the vault: nothing was changed. Try again in a moment.";
inline constexpr std::string_view keys_busy =
    "Another Kelvra Pellora is busy with the device keys: nothing was changed. Try again in a moment.";
// After "cannot write {file}: ", when the change would make a store file longer than the program reads back.
inline constexpr std::string_view past_read_limit =
    "The change would make this file larger than the app reads back, so it was not made.";
// The refusals of a delete or a save that come after its first write, each followed by " (", the reason, ")".
inline constexpr std::string_view deleted_password_owed =
    "The entry was deleted, but its password could not be removed yet: the app removes it the next time it opens "
    "that store.";
inline constexpr std::string_view deleted_keys_kept =
    "The entry and its password were deleted, but its device keys were not given back to its address.";
inline constexpr std::string_view saved_key_not_pinned =
    "The entry was saved with its password, but the device's key was not pinned for it.";
inline constexpr std::string_view saved_former_copy_owed =
    "The entry was saved with its password, but the former copy could not be removed from its old store yet: the app "
    "removes it the next time it opens that store.";

// Device trust and pins
inline constexpr std::string_view key_changed_between =
    "The device's key changed between the check and the confirmation. Nothing was pinned; connect again.";
inline constexpr std::string_view key_changed_forget_first =
    "this device's key changed: forget its pin first, deliberately";
inline constexpr std::string_view not_pinned_yet =
    "This device's key is not pinned yet: connect again to see and accept it.";
inline constexpr std::string_view entry_gone = "that address book entry is gone";

// Connection failures: the first three are followed by " (", a detail and ")".
inline constexpr std::string_view nothing_answered = "nothing answered";
// Followed by " 2500 ms" (or the limit that ran out), as the detail of nothing_answered.
inline constexpr std::string_view no_answer_in = "no answer in";
inline constexpr std::string_view not_https = "it answered, but not as HTTPS";
inline constexpr std::string_view name_unresolved = "the name does not resolve";
inline constexpr std::string_view pin_different = "it presented a DIFFERENT key from the one pinned for it";

// Router sessions
inline constexpr std::string_view window_closed = "that window is closed";  // error output only
inline constexpr std::string_view type_login_first = "Type the user and password first.";
// Followed by " (", the device's reason, ").".
inline constexpr std::string_view password_refused = "The password was refused";
inline constexpr std::string_view key_changed_nothing_sent =
    "The device's certificate key changed. Nothing was sent: connect again to see both keys.";
inline constexpr std::string_view kept_password_not_its_key =
    "The kept password was not sent: this device's key is not the one pinned for that saved device.";

// Connect by MAC or link-local address
inline constexpr std::string_view mac_not_found =
    "No device with this MAC was found on the local network. Click Refresh in Neighbours, or make sure this PC is on "
    "the same network as the device.";
inline constexpr std::string_view ll_not_found =
    "No device with this link-local address was found on the local network. Click Refresh in Neighbours, or make "
    "sure this PC is on the same network as the device.";
// Followed by " (", the adapter's name, "). " and adapter_no_ipv6_what.
inline constexpr std::string_view adapter_no_ipv6 = "This adapter has no IPv6";
inline constexpr std::string_view adapter_no_ipv6_what =
    "Connect by MAC needs IPv6 on the adapter the device is heard on: turn it on in the adapter's properties in "
    "Windows.";
// Followed by ". " and not_heard_v6_what.
inline constexpr std::string_view not_heard_v6 = "The device is not heard over IPv6";
inline constexpr std::string_view not_heard_v6_what =
    "It answered over IPv4 only, so its link-local address cannot be dialled from here: connect to it by its IPv4 "
    "address.";
// Whole, or followed by a blank, link_local_on_router and the device command.
inline constexpr std::string_view link_local_off =
    "Connect by MAC is off on this device: it answers over IPv6, but its app service refuses its link-local "
    "address. A device upgraded to this firmware keeps it off until it is turned on.";
// Followed by " set ip service app link-local [ ", an interface name ("br-lan" when none is known) and " ]".
inline constexpr std::string_view link_local_on_router =
    "Turn it on in its WebUI (Remote Services, App: Connect by MAC (IPv6 link-local) on) or in its CLI:";
inline constexpr std::string_view mac_no_tls_pin =
    "This device does not vouch for its HTTPS key in its discovery reply, so the key at its link-local address "
    "cannot be checked. Nothing was sent.";
inline constexpr std::string_view mac_pin_bad_signature =
    "The device's signature over its HTTPS key does not verify under its own device key. Nothing was sent.";
inline constexpr std::string_view mac_pin_different =
    "The HTTPS key at this link-local address is not the one the device vouches for: something else may be "
    "answering for it. Nothing was sent.";
inline constexpr std::string_view mac_not_verified =
    "This device's key is not pinned on this PC yet, so its link-local address is not verified: trust it first. No "
    "password goes to a device that is not verified.";
inline constexpr std::string_view mac_key_changed =
    "This device's key CHANGED since this PC pinned it. Nothing was sent: forget its key in Settings, under Device "
    "keys, only if you know it was reset or replaced.";

// A sentence with the page's translation key for it ("code." and the name above).
struct Sentence {
    std::string_view key;
    std::string_view text;
};

// Every fixed native sentence, each once.
std::span<const Sentence> all();

}  // namespace pellora::said
