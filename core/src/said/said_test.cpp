// The native sentences are a contract with the page's words file: each must read exactly as the English text
// that its key stands for, and every key must be there once.
#include "said/said.hpp"
#include "said/language.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace {

// One row pairs a page key with the sentence that key stands for. The rows are typed out by hand
// and not built from the said:: constants, so that an edit to a constant alone makes the
// comparison below fail. A deliberate change of wording therefore touches the constant, its row
// here and the page's copy together.
struct Expected {
    // The full key with its "code." prefix, as all() reports it in Sentence::key: the constant
    // unlock_first has the row "code.unlock_first".
    const char* key;
    // The whole sentence. The header breaks long sentences into adjacent literals, which the
    // compiler joins with nothing between them, so a blank lost at such a break ("installs an "
    // and "unsigned update.") shows up as a difference from the text here.
    const char* english;
};

// The English of every "code." key whose sentence the native side produces, character for character.
const Expected expected[] = {
    {"code.type_address", "Type an address, for example 192.168.88.1"},
    {"code.no_user_in_address", "An address does not carry a user name here: put the user in its own field."},
    {"code.no_update_source", "No update source is configured yet (Settings, \"Update source\")."},
    {"code.update_https", "The update source must be an https:// URL."},
    {"code.vault_wrong", "The master password is wrong, or the vault file has been altered."},
    {"code.vault_not_ours",
     "This vault file's key-derivation settings are not ones this app writes; it has been altered."},
    {"code.unlock_first", "Unlock the vault first."},
    {"code.unlock_for_entry", "Unlock the vault first: this entry's password is kept in it."},
    {"code.unlock_or_create", "Unlock (or create) the vault first."},
    {"code.key_changed_between",
     "The device's key changed between the check and the confirmation. Nothing was pinned; connect again."},
    {"code.key_changed_forget_first", "this device's key changed: forget its pin first, deliberately"},
    {"code.not_pinned_yet", "This device's key is not pinned yet: connect again to see and accept it."},
    {"code.window_closed", "that window is closed"},
    {"code.entry_gone", "that address book entry is gone"},
    {"code.nothing_answered", "nothing answered"},
    {"code.no_answer_in", "no answer in"},
    {"code.not_https", "it answered, but not as HTTPS"},
    {"code.pin_different", "it presented a DIFFERENT key from the one pinned for it"},
    {"code.name_unresolved", "the name does not resolve"},
    {"code.type_login_first", "Type the user and password first."},
    {"code.password_refused", "The password was refused"},
    {"code.mac_not_found",
     "No device with this MAC was found on the local network. Click Refresh in Neighbours, or make sure this PC is on the same network as the device."},
    {"code.ll_not_found",
     "No device with this link-local address was found on the local network. Click Refresh in Neighbours, or make sure this PC is on the same network as the device."},
    {"code.link_target_not_address",
     "That is a MAC or a link-local address, not an IP address: the app connects to it by MAC, through Neighbours."},
    {"code.adapter_no_ipv6", "This adapter has no IPv6"},
    {"code.adapter_no_ipv6_what",
     "Connect by MAC needs IPv6 on the adapter the device is heard on: turn it on in the adapter's properties in Windows."},
    {"code.not_heard_v6", "The device is not heard over IPv6"},
    {"code.not_heard_v6_what",
     "It answered over IPv4 only, so its link-local address cannot be dialled from here: connect to it by its IPv4 address."},
    {"code.link_local_off",
     "Connect by MAC is off on this device: it answers over IPv6, but its app service refuses its link-local address. A device upgraded to this firmware keeps it off until it is turned on."},
    {"code.link_local_on_router",
     "Turn it on in its WebUI (Remote Services, App: Connect by MAC (IPv6 link-local) on) or in its CLI:"},
    {"code.mac_no_tls_pin",
     "This device does not vouch for its HTTPS key in its discovery reply, so the key at its link-local address cannot be checked. Nothing was sent."},
    {"code.mac_pin_bad_signature",
     "The device's signature over its HTTPS key does not verify under its own device key. Nothing was sent."},
    {"code.mac_pin_different",
     "The HTTPS key at this link-local address is not the one the device vouches for: something else may be answering for it. Nothing was sent."},
    {"code.mac_not_verified",
     "This device's key is not pinned on this PC yet, so its link-local address is not verified: trust it first. No password goes to a device that is not verified."},
    {"code.mac_key_changed",
     "This device's key CHANGED since this PC pinned it. Nothing was sent: forget its key in Settings, under Device keys, only if you know it was reset or replaced."},
    {"code.export_wrong", "The passphrase is wrong, or the file has been altered."},
    {"code.export_not_ours", "This file is not an address book exported by this app."},
    {"code.export_passphrase_short", "The passphrase is too short; the least is"},
    {"code.import_nothing_pending", "There is no import waiting: choose the file again."},
    {"code.not_given_back_yet",
     "A password this import had put in place could not be given back yet: it will be before this app next writes to its store, if the app stays open until then."},
    {"code.import_copies_left",
     "The import was saved with its passwords, but the former copies of some were not removed from their old store:"},
    {"code.import_saved_before",
     "The devices of the file imported before this stay imported: choose Import again for the rest."},
    {"code.deleted_password_owed",
     "The entry was deleted, but its password could not be removed yet: the app removes it the next time it opens that store."},
    {"code.deleted_keys_kept",
     "The entry and its password were deleted, but its device keys were not given back to its address."},
    {"code.saved_key_not_pinned", "The entry was saved with its password, but the device's key was not pinned for it."},
    {"code.saved_former_copy_owed",
     "The entry was saved with its password, but the former copy could not be removed from its old store yet: the app removes it the next time it opens that store."},
    {"code.workspace_name", "A workspace needs a name."},
    {"code.book_busy",
     "Another Kelvra Pellora is busy with the address book: nothing was changed. Try again in a moment."},
    {"code.vault_busy", "Another Kelvra Pellora is busy with the vault: nothing was changed. Try again in a moment."},
    {"code.keys_busy",
     "Another Kelvra Pellora is busy with the device keys: nothing was changed. Try again in a moment."},
    {"code.past_read_limit", "The change would make this file larger than the app reads back, so it was not made."},
    {"code.update_no_entry", "The controller offers no Pellora to update to."},
    {"code.update_no_sig",
     "The controller's Pellora is not signed with the release key, so it is not offered: this app never installs an unsigned update."},
    {"code.update_unknown_key",
     "The controller's Pellora is signed with a key this app does not trust, so it is not offered."},
    {"code.update_bad_sig", "The controller's Pellora does not match its signature, so it is not offered."},
    {"code.update_same", "This is the latest version."},
    {"code.update_older", "The controller offers an older version; this app is never downgraded."},
    {"code.update_no_file", "The controller lists a newer version but does not serve its file yet."},
    {"code.update_size", "The download is not the size that was signed; it was deleted and nothing was installed."},
    {"code.update_digest", "The download is not the file that was signed; it was deleted and nothing was installed."},
    {"code.update_rolled_back", "The new version did not start, so this one was put back."},
    {"code.update_in_use", "Another Pellora window still runs this version: close it, then update."},
    {"code.update_changed", "The controller now offers another release than the one shown: check for updates again."},
    {"code.update_busy", "An update is already being installed: wait until it ends."},
    {"code.key_changed_nothing_sent",
     "The device's certificate key changed. Nothing was sent: connect again to see both keys."},
    {"code.kept_password_not_its_key",
     "The kept password was not sent: this device's key is not the one pinned for that saved device."},
};

// Compares all() and the table in both directions: each row must find a native sentence with the
// same text, and each native key must have a row. A sentence added on one side only fails one of
// the two loops, and the failure message names its key.
TEST(Said, EverySentenceReadsExactlyAsItsKeysEnglish) {
    // Maps a page key to its native text. The strings are copies, so lookups and comparisons below
    // go by content and not by pointer.
    std::map<std::string, std::string> native;
    for (const auto& s : pellora::said::all()) {
        // emplace keeps the first entry and reports false in second when the key is already there,
        // so a key listed twice in all() is caught here. Without this check the map would silently
        // hold one of the two, and the loops below would not notice the other.
        EXPECT_TRUE(native.emplace(std::string(s.key), std::string(s.text)).second) << "key twice: " << s.key;
    }
    // Collects the keys of the table for the reverse check. Being a set, it does not report a row
    // that is written twice.
    std::set<std::string> seen;
    for (const auto& e : expected) {
        seen.insert(e.key);
        auto found = native.find(e.key);
        // This one is an ASSERT because the next line dereferences found, which is undefined for
        // end(). It leaves the test at the first missing key, so later rows and the two checks
        // after the loop do not run until that key is supplied.
        ASSERT_NE(found, native.end()) << "no native sentence for " << e.key;
        // Compares a std::string with a C string, so it is the characters that are compared. A
        // difference does not stop the loop, and one run lists each row whose wording has drifted
        // up to the first missing key.
        EXPECT_EQ(found->second, e.english) << e.key;
    }
    // The reverse direction: a sentence that all() lists but the table lacks is not met by the
    // loop above, which walks the rows only.
    for (const auto& [key, text] : native) EXPECT_TRUE(seen.count(key)) << "sentence without a page key: " << key;
    // The two loops still agree when a sentence is dropped from both sides, or added to both. The
    // fixed count makes such a change visible: adding one sentence with its row means raising 66
    // to 67 here.
    EXPECT_EQ(native.size(), 66u);
}

// Callers put the joining blanks in themselves, as in nothing_answered + " (" + detail + ")". A
// blank inside the constant would double the one the caller adds, and would become part of what
// has to be found in the longer text.
TEST(Said, SentencesNeverCarryBlanksAtTheirEnds) {
    // A sentence found inside a longer text is matched with its blanks around it left to that text.
    for (const auto& s : pellora::said::all()) {
        // front() and back() are undefined on an empty view, so an empty sentence has to end the
        // test before the two lines below. The streamed key tells which one it was.
        ASSERT_FALSE(s.text.empty()) << s.key;
        // Only the space character is looked for, here and at the back; a tab or a line break at
        // an end would pass.
        EXPECT_NE(s.text.front(), ' ') << s.key;
        EXPECT_NE(s.text.back(), ' ') << s.key;
    }
}

// The language code is matched as a whole and with its case. Whatever else is given falls back to
// English instead of being refused, so language_of has an answer for an unknown code too.
TEST(Language, OnlyExactlyIdIsIndonesian) {
    using pellora::said::Language;
    // The two functions are inverse for Indonesian: "id" gives the enumerator, and the enumerator
    // gives "id" again.
    EXPECT_EQ(pellora::said::language_of("id"), Language::indonesian);
    EXPECT_EQ(pellora::said::code_of(Language::indonesian), "id");
    // Near misses, each for its own reason: no code at all, the English code itself, another case,
    // a region suffix and a leading blank. A comparison that ignored case, took a prefix or
    // trimmed blanks would turn one of the last three into Indonesian.
    for (const char* code : {"", "en", "ID", "id-ID", " id"}) {
        EXPECT_EQ(pellora::said::language_of(code), Language::english) << code;
        // The way back normalises: "id-ID" becomes Language::english and then "en", so the text
        // that went in is not preserved.
        EXPECT_EQ(pellora::said::code_of(pellora::said::language_of(code)), "en") << code;
    }
}

}  // namespace
