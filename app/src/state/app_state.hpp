#pragma once
// The one shared state of a process that opens windows, built completely during start-up and then reached by
// every command body and event handler.
//
// The start facts never change after start-up and are read without a lock. Every changeable part sits behind
// a lock of its own (sync::PoisonLock): a command waits for it, and answers "busy" once an earlier holder
// failed while holding it. Where two parts are held at once the outer is always taken first:
//   import apply turn  before  pending import, address book and unlocked vault (never book and vault together);
//   entry password turn  before  address book and unlocked vault (never book and vault together);
//   unlocked vault  before  handed-over password.
// The locks that guard a store file, in the process and lock files alike, have one order, which every road
// keeps (a change takes every lock file it writes under before its first write):
//   import apply turn, entry password turn;
//   the entry locks of the ids the change changes (book::EntryLocks, addressbook.entries.lock), all in one take,
//   held across those entries' credential-store and vault calls, taken once the credential store is open;
//   addressbook.json.lock, then the address book;
//   vault.json.lock, then the unlocked vault (vault::SlotPasswords takes the file before the slot);
//   pins-by-device.json.lock, then the pin store (commands::change_pins, commands::hold_pins_file).
// A store's own lock comes after its lock file and is never held while a lock file is waited for: a thread that
// holds a lock file across its steps (a save's hold of vault.json.lock, then its change of the unlocked vault)
// never waits for another thread of this process that holds that store's lock and waits for the file.
// No lock of either kind is held while the credential store may prompt: it is opened before them.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "book/book.hpp"
#include "book/passwords.hpp"
#include "cred/credential_store.hpp"
#include "discovery/unit.hpp"
#include "transfer/pending_import.hpp"
#include "pin/pins.hpp"
#include "ports/router_session.hpp"
#include "said/language.hpp"
#include "settings/settings.hpp"
#include "state/handed_password.hpp"
#include "state/launch.hpp"
#include "state/write_jobs.hpp"
#include "sync/poison_lock.hpp"
#include "vault/vault_slot.hpp"

namespace pellora::state {

struct StartFacts {
    std::filesystem::path data_folder;
    std::optional<std::string> why_not_portable;  // absent when portable
    bool portable = false;
    std::vector<std::string> load_errors;  // address book, pin store, settings, in that order
    std::string webview_version;
    std::filesystem::path webview_folder;             // "webview", or "sessions/<pid>" of a session process
    std::optional<said::Language> language_hint;      // as the command line named it
    std::optional<std::filesystem::path> executable;  // read once at start; absent when it could not be found
    std::string executable_unknown;                   // then the system's words for why
};

// The pending import slot: the export opened by the last successful import preview, and a mark for the apply
// under way. An apply takes the waiting import out and works on it without the slot's lock, so that a cancel
// or the launcher's close never waits for a long apply; what they drop meanwhile is marked, and the apply then
// keeps nothing for another apply when it ends.
struct PendingImportSlot {
    std::optional<transfer::PendingImport> waiting;
    bool dropped = false;  // since the last take

    // A preview's newly opened export; the one waiting goes (its passwords wiped).
    void replace(transfer::PendingImport opened) { waiting = std::move(opened); }
    // A cancel or the launcher's close: the waiting import goes, and so does the one an apply took.
    void drop() {
        waiting.reset();
        dropped = true;
    }
    // For an apply: the waiting import, leaving the slot empty; nothing when none waits.
    std::optional<transfer::PendingImport> take() {
        dropped = false;
        return std::exchange(waiting, std::nullopt);
    }
    // What a refused apply still owes goes back, unless it was dropped or a newer preview took its place.
    void put_back(transfer::PendingImport taken) {
        if (!dropped && !waiting) waiting = std::move(taken);
    }
};

struct AppState {
    explicit AppState(StartFacts start_facts) : facts(std::move(start_facts)) {}
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const StartFacts facts;

    // The ten locked parts follow, in the order of the lock rule above where it applies.

    // The address book; nothing while addressbook.json has not been read since start.
    sync::PoisonLock<std::optional<book::Book>> book;
    // Always present: the defaults when settings.json could not be read at start.
    sync::PoisonLock<settings::Settings> settings;
    // The pin store; nothing while it has not been read since start.
    sync::PoisonLock<std::optional<pin::PinStore>> pins;

    // Where kept passwords live outside the vault: the system's credential store (an in-memory one in tests).
    std::unique_ptr<cred::CredentialStore> credentials;
    // The unlocked vault: nothing while it is locked or there is none. Each process holds its own, empty at start.
    vault::VaultSlot vault;
    // The entry passwords' way into the vault slot.
    std::unique_ptr<book::VaultAccess> vault_passwords = std::make_unique<vault::SlotPasswords>(vault);
    // What a refused import or save could not give back to the credential store yet (the vault's are kept by its
    // slot), made later under the entry's lock beside this data folder's book.
    book::CredentialGiveBacks credential_give_backs{facts.data_folder / "addressbook.json"};
    book::Keepers keepers() { return book::Keepers{*credentials, *vault_passwords, &credential_give_backs}; }

    // The open router sessions by window label; dropping a record stops its proxy.
    sync::PoisonLock<ports::RouterSessions> router_sessions;

    // The last neighbour scan, replaced whole by every scan; the MAC road looks a device up here before it
    // scans again.
    sync::PoisonLock<discovery::Neighbours> last_scan;

    // Only grows, so that a router window label is never used twice in a process.
    sync::PoisonLock<std::uint32_t> router_counter{std::in_place, 1u};
    // Taken once by take_launch.
    sync::PoisonLock<std::optional<Launch>> start_request;
    // Stays for the life of the process, for the sign-in of the entry it was handed over for.
    sync::PoisonLock<std::optional<HandedPassword>> handed_password;

    // The export opened by the last successful import preview, until it is applied or cancelled, another
    // preview replaces it, or the launcher is closed. Memory only; its passwords are wiped when it goes.
    sync::PoisonLock<PendingImportSlot> pending_import;
    // Held by an apply from start to end, so that a second apply waits for the first and then meets what it left.
    // Nothing else takes it.
    std::mutex import_apply_turn;

    // The writes under way, which the end of the process waits for.
    WriteJobs write_jobs;
};

}  // namespace pellora::state
