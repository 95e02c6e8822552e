#include "commands/book_commands.hpp"

#include <optional>

#include "addr/address.hpp"
#include "book/book_file.hpp"
#include "book/entry_locks.hpp"
#include "book/operations.hpp"
#include "book/owed_passwords.hpp"
#include "book/password_change.hpp"
#include "book/passwords.hpp"
#include "commands/helpers.hpp"
#include "commands/reload_stores.hpp"
#include "commands/stores.hpp"
#include "cred/credentials.hpp"
#include "cred/secret.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "pin/pin_keys.hpp"
#include "said/said.hpp"
#include "store/lock_file.hpp"
#include "trust/pin_json.hpp"
#include "trust/update_pins.hpp"
#include "commands/pin_store_changes.hpp"
#include "vault/vault_journal.hpp"

namespace pellora::commands {

Result<void> read_value(const json::Value& value, Save& out) {
    out = Save{};
    return json::read_record(value, "struct Save",
                             {json::field("entry", out.entry),
                              json::optional_field("password", out.password, json::TextInto{}),
                              json::optional_field("bind", out.bind)});
}

namespace {

JsonText entry_answer(const book::Entry& entry) { return JsonText{book::write_entry(entry)}; }

// The vault must be open before anything is written when a password goes into it, when a kept password must
// move into it, or when a kept password must move out of it (reading it then needs the vault; refusing only
// after the entry was saved would leave the entry pointing at a store that does not hold its password).
// `unlocked` is whether the vault was open when the command began.
Result<void> vault_gate(const Result<bool>& unlocked, const book::Entry& entry,
                        const std::optional<book::Entry>& former, bool new_password) {
    bool into_vault =
        entry.store == book::Store::vault && (new_password || (former && former->store != book::Store::vault));
    bool out_of_vault =
        former && former->store == book::Store::vault && entry.store != book::Store::vault && !new_password;
    if (!into_vault && !out_of_vault) return ok();
    if (!unlocked) return unlocked.failure();
    if (*unlocked) return ok();
    return fail(into_vault ? said::unlock_or_create : said::unlock_first);
}

// The book slot brought to addressbook.json as read, as the store reload does: a file that cannot be read or
// is damaged leaves the slot as it was, and its failure is the answer. Once this succeeds the slot stands for
// exactly these bytes, as take_reading would leave it.
Result<void> reload_book_slot(std::optional<book::Book>& slot, const std::filesystem::path& path,
                              const Result<std::optional<std::string>>& bytes) {
    if (!bytes) return bytes.failure();
    if (slot && book::book_matches(*slot, *bytes)) {
        slot->present = true;
        return ok();
    }
    auto book = book::book_from_bytes(path, *bytes);
    if (!book) return book.failure();
    slot = std::move(*book);
    return ok();
}

struct Planned {
    std::optional<book::Entry> former;  // the entry as it stands, when one has the id
    book::Entry entry;                  // as it is to be saved: checked, trimmed, its id given; not written yet
    // The entries' addresses as the reading left the book, when the pin store is to be reloaded with them.
    std::optional<std::vector<pin::EntryAddress>> pin_entries;
};

// The save chosen on the reading of addressbook.json taken under its lock file, which the caller holds until the
// save's last write: the reading brings this process's copy up to date (as the reload before every
// address book command does) and finds the former entry. Whether the vault is unlocked is asked before the
// book's lock file is taken: the book slot's and the vault slot's locks are never held together, and the lock
// file is taken before the book slot's lock, as every change of the book takes them. The slot is compared with
// the reading once: the book slot's lock is held from that comparison to the plan's end.
Result<Planned> plan_save(state::AppState& state, const book::BookReading& reading, const Result<bool>& unlocked,
                          book::Entry entry, bool new_password, bool with_pin_entries) {
    auto held = state.book.lock();
    if (!held) return held.failure();
    std::optional<book::Book>& slot = **held;
    const Result<void> reloaded = reload_book_slot(slot, book_path(state), reading.bytes);
    std::optional<std::vector<pin::EntryAddress>> pin_entries;
    if (with_pin_entries && slot) pin_entries = pin::entry_addresses(slot->entries);
    if (!slot) return fail(book_unread_see_about);

    std::optional<book::Entry> former;
    if (!entry.id.empty())
        if (const book::Entry* found = book::find_entry(slot->entries, entry.id)) former = book::clone_entry(*found);
    if (auto gate = vault_gate(unlocked, entry, former, new_password); !gate) return gate.failure();
    if (auto prepared = book::prepare_entry(entry); !prepared) return prepared.failure();
    // The lock file not taken or the book not read: refused before any password is touched.
    if (!reading.lock) return reading.lock.failure();
    if (!reloaded) return reloaded.failure();
    return Planned{std::move(former), std::move(entry), std::move(pin_entries)};
}

// The planned entry written in addressbook.json, on the reading whose lock the caller still holds.
Result<void> write_in_book(state::AppState& state, const book::Entry& entry, const book::BookReading& reading) {
    auto book = read_store(state.book, book_unread_see_about);
    if (!book) return book.failure();
    auto saved = book::save_entry(*book, book::clone_entry(entry), reading);
    if (!saved) return saved.failure();
    return ok();
}

// The entry as it stood before a save whose later steps were refused, put back on the file read again under
// the save's lock, still held, and only while the file holds what that save wrote. A put-back that cannot be
// written leaves the saved entry: the refusal that led here is the answer either way. True when put back.
bool put_back_in_book(state::AppState& state, book::BookReading& reading, const book::Entry& saved,
                      const std::optional<book::Entry>& former) {
    book::read_again(reading, book_path(state));
    auto book = read_store(state.book, book_unread);
    if (!book) return false;
    auto put_back = book::put_back_entry(*book, saved, former, reading);
    return put_back && *put_back;
}

// Whether a save's bind pins a key: only for an address that is dialled (a MAC or a link-local address is not).
std::optional<std::string> bind_pin_key(const book::Entry& entry, const trust::Bind& bind) {
    auto host = addr::parse_address(entry.address);
    if (!host) return std::nullopt;
    return pin::pin_key(host->host, bind.port);
}

// Pins the key the device showed at the bind's port for the saved entry, under the pin store's lock file that
// the save took before its first write.
Result<void> bind_key(state::AppState& state, const book::Entry& saved, const trust::Bind& bind, const std::string& key,
                      const store::LockFile& held) {
    auto store = store_if_read(state.pins);
    if (!store) return store.failure();
    if (!store.read()) return ok();
    auto bound = trust::update_pins_held<bool>(*store, held, [&](pin::Pins& pins) -> Result<bool> {
        return trust::pin_bind(pins, saved.id, key, bind);
    });
    if (!bound) return bound.failure();
    return ok();
}

// A refusal that comes after the change wrote something: the sentence saying what was done and what was not,
// and the reason.
Failure refused_after(std::string_view what, const Failure& reason) {
    return fail(std::string(what) + " (" + reason.sentence + ")");
}

// Where the former entry keeps its password: none for a new entry.
using KeptIn = std::optional<book::Store>;
KeptIn kept_in(const std::optional<book::Entry>& former) { return former ? KeptIn(former->store) : std::nullopt; }

// vault.json.lock as a change of an entry holds it, taken in its place in the order of lock files (after the book's)
// and kept to the change's last write: for the vault's writes, through the vault slot; and wherever a journal of a
// vault change stands beside it, left by an import stopped between the vault's seal and the book's rename. Such a
// journal is settled, as the book still names its entries, before this change writes the book: an entry changed
// first would be named in neither version the journal knows, and the journal then settled the wrong way for it
// (its new fields with the file's password, or its former copy dropped). A live writer of it holds the lock: the
// change is refused with the vault's busy sentence once the wait's bound is spent.
struct VaultHold {
    std::unique_ptr<book::VaultAccess::FileHold> slot;  // the unlocked vault's hold; null: nothing writes the vault
    std::optional<store::LockFile> settled;             // held by its path alone, the vault locked in this process
};
Result<VaultHold> hold_vault_if(state::AppState& state, bool writes_vault) {
    VaultHold out;
    const std::filesystem::path path = vault_path(state);
    const bool settles = vault::journal_stands(path);
    if (!writes_vault && !settles) return out;
    auto held = state.vault_passwords->hold_file();  // settles what it finds
    if (!held) return held.failure();
    out.slot = std::move(*held);
    if (out.slot || !settles) return out;
    // The vault locked here: its file is settled all the same, which needs no key.
    auto lock = store::lock_vault_file(path, said::vault_busy);
    if (!lock) return lock.failure();
    if (auto settled = vault::settle_left_journal(path); !settled) return settled.failure();
    out.settled = std::move(*lock);
    return out;
}

// A save whose former copy the credential store refused to remove once the locks were let go, undone as a refused
// save is, so that it changes nothing: under the book's lock again (and the vault's, where the vault took the
// password), the entry goes back to what it was while the book still holds exactly what the save wrote, and only
// then does the vault give back its put. True when undone.
bool undo_save(state::AppState& state, book::Keepers keepers, const Planned& planned, book::PasswordRoad& road) {
    book::BookReading reading = read_book_file(state);
    if (!reading.lock) return false;
    const auto vault_file = hold_vault_if(state, road.writes_vault());
    if (!vault_file) return false;
    if (!put_back_in_book(state, reading, planned.entry, planned.former)) return false;
    road.take_back_vault(keepers);
    return true;
}

// A save or a delete changes the book and the entry's password, and the launcher's close waits for the one under
// way: an entry left naming a store that does not hold its password has lost it. Taken once the credential store is
// open: a change waiting on its prompt holds nothing, so that its close ends it. Two changes of one entry, in this
// launcher or another, take turns by the entry's lock alone, within its bound; changes of other entries go on
// meanwhile, so that one standing at a keyring call that does not answer holds up no change that needs none.
struct EntryChange {
    state::WriteJobs::Guard writing;
};

// The entry with the id as this process's copy of the book holds it, none when it holds none: what a change is
// first chosen on before it takes any lock, short of another launcher's change meanwhile.
Result<std::optional<book::Entry>> former_in_copy(state::AppState& state, const std::string& id) {
    if (id.empty()) return std::optional<book::Entry>();
    auto held = state.book.lock();
    if (!held) return held.failure();
    const std::optional<book::Book>& slot = **held;
    const book::Entry* found = slot ? book::find_entry(slot->entries, id) : nullptr;
    if (!found) return std::optional<book::Entry>();
    return std::optional<book::Entry>(book::clone_entry(*found));
}

// Whether this process's copy of the book keeps the id's password in the credential store.
Result<bool> kept_in_credentials(state::AppState& state, const std::string& id) {
    auto former = former_in_copy(state, id);
    if (!former) return former.failure();
    return kept_in(*former) == book::Store::credman;
}

// The credential store opened before a change that will use it takes any lock, in-process or lock file: its
// prompts (an unlock, the password of a keyring made where there is none) may wait for the person without end.
// The change's later calls never prompt: a store found locked then (locked again meanwhile) refuses them.
// Opening it makes what earlier deletes and imports owe there. True when it was opened.
Result<bool> open_credentials_if(state::AppState& state, const Result<bool>& uses) {
    if (!uses) return uses.failure();
    if (!*uses) return false;
    if (auto refused = open_credential_store(state)) return fail(*refused);
    return true;
}

// Whether the save of an entry the book has (`former`) uses the credential store: to keep the password there, to
// move it from there, or to remove whatever item stands under the id of an entry it keeps nowhere. A save from the
// vault to the vault makes no call to it, nor does a new entry's kept nowhere (its id names no item).
bool road_uses_credentials(const std::optional<book::Entry>& former, const book::Entry& entry) {
    return entry.store == book::Store::credman || kept_in(former) == book::Store::credman ||
           (entry.store == book::Store::none && former);
}

// The same, chosen on this process's copy of the book before any lock, and also where a record left by a change
// stopped midway owes a removal of the id's item (made at the store's open, before this save's change).
Result<bool> save_uses_credentials(state::AppState& state, const book::Entry& entry) {
    auto former = former_in_copy(state, entry.id);
    if (!former) return former.failure();
    if (road_uses_credentials(*former, entry)) return true;
    if (entry.id.empty()) return false;
    return book::left_record_names(book_path(state), entry.id);
}

// The entry with the id as the reading (under addressbook.json.lock) finds it, this process's book brought to it;
// none when no entry has the id. The Book is let go before anything else is asked.
Result<std::optional<book::Entry>> entry_in_reading(state::AppState& state, const std::string& id,
                                                    const book::BookReading& reading) {
    auto book = read_store(state.book, book_unread);
    if (!book) return book.failure();
    if (auto taken = book::take_reading(*book, reading); !taken) return taken.failure();
    if (const book::Entry* found = book::find_entry(book->entries, id)) return std::optional<book::Entry>(*found);
    return std::optional<book::Entry>();
}

Result<EntryChange> begin_entry_change(state::AppState& state) {
    auto writing = state.write_jobs.begin();
    if (!writing) return writing.failure();
    return EntryChange{std::move(*writing)};
}

// The credential store opened midway, where the reading under the entry's lock finds the password moved there by
// another launcher since this process's copy was read. Its prompt may wait for the person without end, so it is
// opened as before a change: holding no lock and no write job that the launcher's close would wait for. Both are
// let go (nothing is written yet), the write job begun again once the store is open; the caller then takes the
// entry's lock again and reads the book anew.
Result<void> open_store_midway(state::AppState& state, std::optional<EntryChange>& change, book::EntryLocks& locks) {
    locks.release_all();
    change.reset();
    if (auto refused = open_credential_store(state)) return fail(*refused);
    auto again = begin_entry_change(state);
    if (!again) return again.failure();
    change.emplace(std::move(*again));
    return ok();
}

// What the save wrote under its locks.
struct LockedSave {
    Planned planned;
    Result<void> pinned = ok();  // the bind's key pinned, when asked
};

// The save's files written under its lock files, taken in their one order before the first write and let go on
// return: addressbook.json.lock, held by `reading` (the book read under it, which the plan was made on), then
// vault.json.lock where the road writes the vault, pins-by-device.json.lock where the bind pins a key (a busy one
// refuses the save with nothing written). A refused step changes nothing: what was written before it is undone,
// the book first, where the vault still holds what this save wrote.
Result<LockedSave> write_under_locks(state::AppState& state, book::Keepers keepers, book::BookReading reading,
                                     Planned planned, const std::optional<trust::Bind>& bind,
                                     book::PasswordRoad& road) {
    const book::Entry& saved = planned.entry;
    // The pin store is reloaded for a bind, which alone uses it, with the entries as the save found them; the
    // settings, which book_save does not use, are not read.
    if (bind) reload_pins(state, planned.pin_entries);

    const auto vault_file = hold_vault_if(state, road.writes_vault());
    if (!vault_file) return vault_file.failure();
    std::optional<std::string> pinned_at;
    std::optional<store::LockFile> pins_file;
    if (bind) pinned_at = bind_pin_key(saved, *bind);
    if (pinned_at) {
        auto held = hold_pins_file(state);
        if (!held) return held.failure();
        pins_file = std::move(*held);
    }
    if (auto put = road.before_book(keepers); !put) return put.failure();
    if (auto written = write_in_book(state, saved, reading); !written) {
        road.take_back_vault(keepers);
        return written.failure();
    }
    if (auto after = road.after_book(keepers); !after) {
        (void)put_back_in_book(state, reading, saved, planned.former);
        road.take_back_vault(keepers);
        return after.failure();
    }
    LockedSave done{std::move(planned)};
    if (pins_file) done.pinned = bind_key(state, done.planned.entry, *bind, *pinned_at, *pins_file);
    return done;
}

// A delete's files written under addressbook.json.lock, then vault.json.lock and pins-by-device.json.lock, each
// taken before the first write (a busy one refuses the delete with nothing written): the book without the entry,
// the vault's copy of its password, its pins. Its credential-store item is owed in the road's record, written before
// the book, and removed after the locks are let go.
struct Deleted {
    std::optional<book::Entry> removed;
    Result<void> vault = ok();  // the vault's copy of its password removed
    Result<void> keys = ok();   // its pins released
};
Result<Deleted> delete_under_locks(state::AppState& state, book::Keepers keepers, const std::string& id,
                                   const std::optional<book::Entry>& chosen_on) {
    // addressbook.json.lock until the last write: the password that goes is the one of the entry this reading
    // found and took out.
    const book::BookReading reading = read_book_file(state);
    auto found = entry_in_reading(state, id, reading);
    if (!found) return found.failure();
    const std::optional<book::Entry>& entry = *found;
    if (entry != chosen_on) return fail(said::book_busy);

    const auto vault_file = hold_vault_if(state, entry && entry->store == book::Store::vault);
    if (!vault_file) return vault_file.failure();
    std::optional<store::LockFile> pins_file;
    if (entry) {
        auto held = hold_pins_file(state);
        if (!held) return held.failure();
        pins_file = std::move(*held);
    }
    Deleted out;
    {
        auto book = read_store(state.book, book_unread);
        if (!book) return book.failure();
        auto deleted = book::delete_entry(*book, id, reading);
        if (!deleted) return deleted.failure();
        out.removed = std::move(*deleted);
    }
    if (!out.removed) return out;
    // A vault kept locked keeps the password in vault.json, and its next unlock clears it of the passwords no
    // entry keeps there; likewise a vault locked since the hold was asked for.
    if (out.removed->store == book::Store::vault && vault_file->slot) {
        if (auto gone = book::remove_entry_password(keepers, *out.removed); !gone) {
            out.vault = gone.failure();
            return out;
        }
    }
    if (!pins_file) return out;
    auto store = store_if_read(state.pins);
    if (!store) {
        out.keys = store.failure();
        return out;
    }
    if (!store.read()) return out;
    const book::Entry& removed = *out.removed;
    auto released = trust::update_pins_held<bool>(*store, *pins_file, [&](pin::Pins& pins) -> Result<bool> {
        trust::release_entry_pins(pins, removed.id, removed.address);
        return true;
    });
    if (!released) out.keys = released.failure();
    return out;
}

}  // namespace

Outcome book_list(const Caller&, state::AppState& state) {
    auto book = store_if_read(state.book);
    if (!book) return book.failure();
    book::Store default_store;
    {
        auto settings = state.settings.lock();
        if (!settings) return settings.failure();
        default_store = (*settings)->default_store;
    }
    json::Writer out;
    out.begin_object().key("entries").begin_array();
    if (book.read())
        for (const auto& entry : book->entries) book::write_entry(entry, out);
    out.end_array().key("workspaces").begin_array();
    if (book.read())
        for (const auto& workspace : book->workspaces) book::write_workspace(workspace, out);
    out.end_array().member("default_store", book::store_word(default_store));
    std::optional<std::string_view> load_error;
    if (!book.read())
        for (const auto& error : state.facts.load_errors)
            if (error.find("addressbook") != std::string::npos) {
                load_error = error;
                break;
            }
    out.member("error", load_error).end_object();
    return JsonText{out.take()};
}

Outcome book_save(const Caller&, state::AppState& state, Save req) {
    // The entry's lock, the book's, the vault's and the pins' in every round share one wait's bound: another launcher
    // keeping any of them refuses the save within it in all.
    store::WaitBudget waits;
    std::optional<cred::Secret> password = std::move(req.password);
    if (password && password->empty()) password.reset();

    auto opened = open_credentials_if(state, save_uses_credentials(state, req.entry));
    if (!opened) return opened.failure();
    bool store_open = *opened;
    auto begun = begin_entry_change(state);
    if (!begun) return begun.failure();
    std::optional<EntryChange> change(std::move(*begun));  // let go while the store is opened midway
    const Result<bool> unlocked = state.vault_passwords->unlocked();
    book::Keepers keepers = state.keepers();

    // A new entry's id is drawn first, so that its lock is taken as any other's: an id never changes after.
    book::Entry entry = std::move(req.entry);
    if (entry.id.empty()) {
        auto drawn = book::new_id();
        if (!drawn) return drawn.failure();
        entry.id = std::move(*drawn);
    }
    for (;;) {
        // The entry's lock, from before the first call to its stores to after the last: no other change of it, by
        // this launcher or another, comes between. Another holder past the bound refuses the save, nothing written.
        auto locks = book::lock_entries(book_path(state), {entry.id});
        if (!locks) return locks.failure();
        // addressbook.json.lock taken and the book read under it: the entry as it stands, which the road is chosen on.
        std::optional<book::BookReading> reading(read_book_file(state));
        auto planned =
            plan_save(state, *reading, unlocked, book::clone_entry(entry), password.has_value(), req.bind.has_value());
        if (!planned) return planned.failure();
        // Another launcher moved the password into the credential store, or made the entry, since this copy was
        // read: the store is opened (its prompt answered) with no lock held, and the save chosen again.
        if (road_uses_credentials(planned->former, planned->entry) && !store_open) {
            reading.reset();
            if (auto opened_now = open_store_midway(state, change, *locks); !opened_now) return opened_now.failure();
            store_open = true;
            continue;
        }
        // A road that uses the credential store calls it with no lock file held: the book's lock is let go for the
        // road's first steps, and taken again for the writes, the book read again under it. The entry's lock keeps
        // the entry as the road was chosen on: a book that names it otherwise was changed by a launcher that does
        // not take that lock, and the save is refused with nothing written. A road that never calls it (into the
        // vault from the vault or from nowhere, a new entry's kept nowhere) writes nothing before the book, and the
        // save goes on under the hold that chose it: the writes act on that one reading.
        if (road_uses_credentials(planned->former, planned->entry)) reading.reset();
        auto road = book::PasswordRoad::begin(keepers, book_path(state), planned->former, planned->entry,
                                              password ? &*password : nullptr);
        if (!road) return road.failure();
        if (!reading) {
            reading.emplace(read_book_file(state));
            auto again = plan_save(state, *reading, unlocked, book::clone_entry(planned->entry), password.has_value(),
                                   req.bind.has_value());
            if (again && again->former != planned->former) again = fail(said::book_busy);
            if (!again) {
                reading.reset();
                road->give_back(keepers);
                return again.failure();
            }
            planned = std::move(again);
        }
        auto locked = write_under_locks(state, keepers, std::move(*reading), std::move(*planned), req.bind, *road);
        reading.reset();
        if (!locked) {
            road->give_back(keepers);
            return locked.failure();
        }
        if (auto finished = road->finish(keepers); !finished) {
            // A password the vault no longer holds cannot be put back in the book's keeping: the entry stays saved
            // kept nowhere, and the item's removal stays owed to the store's next open.
            const bool out_of_vault = kept_in(locked->planned.former) == book::Store::vault &&
                                      locked->planned.entry.store != book::Store::vault;
            if (!out_of_vault && undo_save(state, keepers, locked->planned, *road)) {
                road->drop_record();  // the book names the former copy again
                return finished.failure();
            }
            return refused_after(said::saved_former_copy_owed, finished.failure());
        }
        if (!locked->pinned) return refused_after(said::saved_key_not_pinned, locked->pinned.failure());
        return entry_answer(locked->planned.entry);
    }
}

Outcome book_delete(const Caller&, state::AppState& state, std::string id) {
    // Every lock of every round waited for within one bound in all, as a save's.
    store::WaitBudget waits;
    auto opened = open_credentials_if(state, kept_in_credentials(state, id));
    if (!opened) return opened.failure();
    bool store_open = *opened;
    auto begun = begin_entry_change(state);
    if (!begun) return begun.failure();
    std::optional<EntryChange> change(std::move(*begun));  // let go while the store is opened midway
    book::Keepers keepers = state.keepers();
    for (;;) {
        auto locks = book::lock_entries(book_path(state), {id});
        if (!locks) return locks.failure();
        std::optional<book::Entry> former;
        {
            const book::BookReading reading = read_book_file(state);
            auto found = entry_in_reading(state, id, reading);
            if (!found) return found.failure();
            former = std::move(*found);
        }
        if (kept_in(former) == book::Store::credman && !store_open) {
            if (auto opened_now = open_store_midway(state, change, *locks); !opened_now) return opened_now.failure();
            store_open = true;
            continue;
        }
        auto road = book::PasswordRoad::begin(keepers, book_path(state), former, std::nullopt, nullptr);
        if (!road) return road.failure();
        auto deleted = delete_under_locks(state, keepers, id, former);
        if (!deleted) {
            road->drop_record();  // the entry stays: nothing is owed
            return deleted.failure();
        }
        if (!deleted->vault) return refused_after(said::deleted_password_owed, deleted->vault.failure());
        if (auto made = road->finish(keepers); !made) return refused_after(said::deleted_password_owed, made.failure());
        if (!deleted->keys) return refused_after(said::deleted_keys_kept, deleted->keys.failure());
        return JsonText::null();
    }
}

}  // namespace pellora::commands
