#include "commands/book_commands.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include "addr/address.hpp"
#include "book/book_file.hpp"
#include "book/operations.hpp"
#include "book/owed_passwords.hpp"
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

// Where a save finds the password of the entry it changes: the former entry's store, none for a new entry. The
// credential store's steps before the book's lock are chosen on it, and stand only while the book read under the
// lock finds the same.
using KeptIn = std::optional<book::Store>;
KeptIn kept_in(const std::optional<book::Entry>& former) { return former ? KeptIn(former->store) : std::nullopt; }

// The credential store's part of a save, made before the book's lock so that no call to it waits under that lock:
// the password the entry is to keep (a new one, or the kept one moving to another store), put first where that
// store is the credential store; and the record of what that store is owed, made before the first write, so that
// a kill at any point leaves nothing that nothing removes.
struct EarlySteps {
    std::optional<cred::Secret> to_write;
    std::string moved_tag;                 // a password read from the vault to move: its tag, checked under the lock
    std::optional<book::GiveBack> put;     // put in the credential store, and what the store held there before
    std::optional<book::OwedRecord> owed;  // the early put's removal should the book not name it, or the former
    bool removes_after = false;            // copy's removal once the book names the store it moved to
};

// What the credential store is owed by a save from `former` to `saved` with the password `to_write`, `tag` being
// the vault's tag of a password that moves between the vault and the credential store. An early put goes while the
// book does not name it: a new entry's fresh id that the book never took, an entry kept nowhere, a move out of the
// vault that the vault still holds. Every early put has a record, held while it is under way. A former copy in the
// credential store goes once the book names the store the password moved to (the vault holding that same password,
// or nowhere).
std::optional<book::OwedPassword> owed_by_save(const std::optional<book::Entry>& former, const book::Entry& saved,
                                               const std::optional<cred::Secret>& to_write, const std::string& tag) {
    const book::Store credman = book::Store::credman;
    if (saved.store == credman && to_write) {
        if (!former) return book::OwedPassword{saved.id, {}};
        if (former->store == book::Store::vault && !tag.empty()) return book::OwedPassword{saved.id, tag};
        // Kept nowhere before; or a put that a kill leaves as the entry's password, or beside the vault's (a new one
        // typed): held all the same, so that another launcher's change of the id sees the put under way.
        return book::OwedPassword{saved.id, {}, true};
    }
    if (!former || former->store != credman) return std::nullopt;
    if (saved.store == book::Store::none) return book::OwedPassword{saved.id, {}, true};
    if (saved.store == book::Store::vault && !tag.empty()) return book::OwedPassword{saved.id, tag};
    return std::nullopt;
}

// The early steps of a save from `former` (as last seen) to `saved`, no lock file held.
Result<EarlySteps> before_the_lock(state::AppState& state, book::Keepers keepers,
                                   const std::optional<book::Entry>& former, const book::Entry& saved,
                                   const std::optional<cred::Secret>& password, bool id_drawn) {
    EarlySteps early;
    const bool store_changed = former && former->store != saved.store;
    bool read_from_vault = false;
    if (!former || password) {
        if (password) early.to_write = password->copy();
    } else if (store_changed && saved.store != book::Store::none) {
        // What the store holds now, not this process's copy: another launcher may have changed it since.
        auto kept = book::read_current_password(keepers, *former);
        if (!kept) return kept.failure();
        early.to_write = std::move(*kept);
        read_from_vault = former->store == book::Store::vault;
    }
    // The vault's tag of a password that moves between the vault and the credential store: what the record names,
    // and for one read from the vault, what vault.json must still hold under the lock.
    std::string tag;
    const bool into_vault_from_credentials =
        saved.store == book::Store::vault && former && former->store == book::Store::credman;
    if (early.to_write && (read_from_vault || into_vault_from_credentials)) {
        auto made = keepers.vault.tag(saved.id, *early.to_write);
        if (!made) return made.failure();
        tag = std::move(*made);
        if (read_from_vault) early.moved_tag = tag;
    }
    if (auto owe = owed_by_save(former, saved, early.to_write, tag)) {
        auto record = book::OwedRecord::make(book_path(state), {*owe});
        if (!record) return record.failure();
        early.owed.emplace(std::move(*record));
        early.removes_after = former && former->store == book::Store::credman && saved.store != book::Store::credman;
    }
    if (!early.to_write || saved.store != book::Store::credman) return early;
    // What the store held under the id is given back should the save be refused: the password this one replaces,
    // or a copy of another launcher's entry that this process has not seen yet. An id this save drew holds none.
    std::optional<cred::Secret> before;
    if (!id_drawn) {
        auto held = cred::read_entry_password(keepers.credentials, saved.id);
        if (held.error) return fail(*held.error);
        before = std::move(held.password);
    }
    if (auto put = book::put_entry_password(keepers, saved, *early.to_write); !put) return put.failure();
    early.put = book::GiveBack{saved.id, early.to_write->copy(), std::move(before)};
    return early;
}

// A refused save's early steps undone, no lock file held: the credential store gets back what it held where it
// still holds this save's put. The record goes once nothing is left that it would remove; otherwise it stays for
// the store's next open, whose reading of the book decides.
void give_back_early(book::Keepers keepers, EarlySteps& early) {
    bool given = true;
    if (early.put) {
        std::vector<book::GiveBack> back;
        back.push_back(std::move(*early.put));
        early.put.reset();
        given = book::give_back_credentials(keepers, std::move(back));
    }
    if (early.owed && given && !early.removes_after) early.owed->done();
}

// The save's files written under addressbook.json.lock (held by `reading`) and vault.json.lock where the vault is
// used: only files, the credential store's steps being made before and after. The steps are ordered so that the
// book names, at every moment (a kill included), a store that holds the entry's password: a password going into
// the vault from elsewhere is put there before the book names the vault, and the vault's copy of one moving out
// goes only after. A refused step changes nothing: what was written before it is undone, the book first, where the
// vault still holds what this save wrote.
Result<void> write_files(state::AppState& state, book::Keepers keepers, book::BookReading& reading,
                         const Planned& planned, const EarlySteps& early) {
    const std::optional<book::Entry>& former = planned.former;
    const book::Entry& saved = planned.entry;
    const bool into_vault = early.to_write && saved.store == book::Store::vault;
    // A password that replaces the one the vault kept is put once the book is written: a refusal of that put then
    // leaves the kept one, and the book is put back.
    const bool put_first = into_vault && (!former || former->store != book::Store::vault);
    if (put_first) {
        if (auto put = book::put_entry_password(keepers, saved, *early.to_write); !put) return put.failure();
    }
    auto take_back = [&] {
        if (put_first) book::take_back_password(keepers, book::Store::vault, saved.id, *early.to_write);
    };
    if (auto written = write_in_book(state, saved, reading); !written) {
        take_back();
        return written.failure();
    }
    auto refuse = [&](Result<void> refused) {
        (void)put_back_in_book(state, reading, saved, former);
        take_back();
        return refused;
    };
    if (into_vault && !put_first) {
        if (auto put = book::put_entry_password(keepers, saved, *early.to_write); !put) return refuse(put);
    }
    if (former && former->store == book::Store::vault && saved.store != book::Store::vault) {
        if (auto removed = book::remove_entry_password(keepers, *former); !removed) return refuse(removed);
    }
    return ok();
}

// The credential store's steps after the book's lock, once the save's files are written. The former copy that a
// move left there goes, as its record says (the book read again under a short hold of its lock decides). A copy of
// an entry kept nowhere or in the vault, from an earlier move stopped midway before its record was kept, goes as
// far as the store lets: a copy no entry uses harms nobody, and a store that is not open keeps it until later.
Result<void> after_the_lock(state::AppState& state, book::Keepers keepers, const Planned& planned, EarlySteps& early) {
    const std::optional<book::Entry>& former = planned.former;
    const book::Entry& saved = planned.entry;
    // Never while another launcher's record of the id is held: its early put may be the copy, on its way to the
    // book.
    if (former && former->store != book::Store::credman &&
        !book::records_naming(book_path(state), saved.id, early.owed ? &*early.owed : nullptr).held) {
        if (saved.store == book::Store::none)
            (void)book::remove_password_in(keepers, book::Store::credman, saved.id);
        else if (saved.store == book::Store::vault)
            book::remove_stray_credential_copy(keepers, saved.id);
    }
    if (!early.owed) return ok();
    if (!early.removes_after) {
        early.owed->done();  // the book names the early put
        return ok();
    }
    return book::make_owed(keepers, *early.owed);
}

// vault.json.lock held for a change that writes the vault, taken in its place in the order of lock files; nothing
// held (null) where the change does not write it, or while the vault is locked.
Result<std::unique_ptr<book::VaultAccess::FileHold>> hold_vault_if(state::AppState& state, bool writes_vault) {
    if (!writes_vault) return std::unique_ptr<book::VaultAccess::FileHold>();
    return state.vault_passwords->hold_file();
}

// A save whose former copy the credential store refused to remove once the locks were let go, undone as a refused
// save is, so that it changes nothing: under the book's lock again (and the vault's, where the vault took the
// password), the entry goes back to what it was while the book still holds exactly what the save wrote, and only
// then does the vault give back its put. True when undone.
bool undo_save(state::AppState& state, book::Keepers keepers, const Planned& planned, const EarlySteps& early) {
    book::BookReading reading = read_book_file(state);
    if (!reading.lock) return false;
    const bool into_vault = early.to_write && planned.entry.store == book::Store::vault;
    const auto vault_file = hold_vault_if(state, into_vault);
    if (!vault_file) return false;
    if (!put_back_in_book(state, reading, planned.entry, planned.former)) return false;
    if (into_vault) book::take_back_password(keepers, book::Store::vault, planned.entry.id, *early.to_write);
    return true;
}

// A save or a delete changes the book and the entry's password. The saves and deletes of this process take
// turns, each a whole change, and the launcher's close waits for the one under way: an entry left naming a store
// that does not hold its password has lost it. Both are taken once the credential store is open: a change waiting
// on its prompt holds neither, so that the launcher's other changes go on and its close ends it.
struct EntryChange {
    state::WriteJobs::Guard writing;
    std::unique_lock<std::mutex> turn;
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

// A save uses the credential store to keep the password there and to move it from there. Otherwise it uses it
// only to remove a stray copy, which a locked store keeps until later.
Result<bool> save_uses_credentials(state::AppState& state, const book::Entry& entry) {
    if (entry.store == book::Store::credman) return true;
    return kept_in_credentials(state, entry.id);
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
    return EntryChange{std::move(*writing), std::unique_lock(state.entry_password_turn)};
}

// What the save wrote under its locks; or nothing written, and the save starts again: on the former entry as the
// book read under its lock found it, when that keeps the password elsewhere than the early steps were chosen on;
// under a fresh id, or once another process's change of the same id has ended, when that change may remove the
// early put.
enum class Again { no, now, under_fresh_id, after_a_wait };
struct LockedSave {
    Planned planned;
    Again again = Again::no;
    Result<void> pinned = ok();  // the bind's key pinned, when asked
};

// The save's writes under its lock files, taken in their one order before the first write and let go on return:
// addressbook.json.lock (a busy one refuses the save with nothing written), vault.json.lock where the vault keeps
// the entry's password now or after, pins-by-device.json.lock where the bind pins a key.
Result<LockedSave> write_under_locks(state::AppState& state, book::Keepers keepers, const Result<bool>& unlocked,
                                     const book::Entry& entry, bool new_password,
                                     const std::optional<trust::Bind>& bind, const std::optional<KeptIn>& chosen_on,
                                     const EarlySteps& early, bool id_drawn) {
    book::BookReading reading = read_book_file(state);
    auto planned = plan_save(state, reading, unlocked, book::clone_entry(entry), new_password, bind.has_value());
    if (!planned) return planned.failure();
    if (!chosen_on || *chosen_on != kept_in(planned->former)) return LockedSave{std::move(*planned), Again::now};
    const book::Entry& saved = planned->entry;
    const std::optional<book::Entry>& former = planned->former;
    // Another process's record that names the id may owe the removal of its credential-store item, chosen on a book
    // that did not keep it there: a delete of this entry, or a move of it, whose removal is under way. The early put
    // would go with it. An entry that the book no longer holds comes back under a fresh id; one it holds waits for
    // that change to end.
    if (early.put && !id_drawn &&
        book::records_naming(book_path(state), saved.id, early.owed ? &*early.owed : nullptr).held) {
        const Again again = planned->former ? Again::after_a_wait : Again::under_fresh_id;
        return LockedSave{std::move(*planned), again};
    }
    // The pin store is reloaded for a bind, which alone uses it, with the entries as the save found them; the
    // settings, which book_save does not use, are not read.
    if (bind) reload_pins(state, planned->pin_entries);

    const auto vault_file =
        hold_vault_if(state, saved.store == book::Store::vault || (former && former->store == book::Store::vault));
    if (!vault_file) return vault_file.failure();
    std::optional<std::string> pinned_at;
    std::optional<store::LockFile> pins_file;
    if (bind) pinned_at = bind_pin_key(saved, *bind);
    if (pinned_at) {
        auto held = hold_pins_file(state);
        if (!held) return held.failure();
        pins_file = std::move(*held);
    }
    // A password moving out of the vault is the one the file still holds: changed since it was read, the save
    // starts again on the file as it is.
    if (!early.moved_tag.empty()) {
        auto holds = keepers.vault.holds_tagged(saved.id, early.moved_tag);
        if (!holds) return holds.failure();
        if (!*holds) return LockedSave{std::move(*planned), Again::now};
    }
    if (auto written = write_files(state, keepers, reading, *planned, early); !written) return written.failure();
    LockedSave done{std::move(*planned)};
    if (pins_file) done.pinned = bind_key(state, done.planned.entry, *bind, *pinned_at, *pins_file);
    return done;
}

// A delete's files written under addressbook.json.lock, then vault.json.lock and pins-by-device.json.lock, each
// taken before the first write (a busy one refuses the delete with nothing written): the book without the entry,
// the vault's copy of its password, its pins. Its credential-store item is owed in a record of this process before
// the book is written, and removed after the locks are let go.
struct Deleted {
    std::optional<book::Entry> removed;
    std::optional<book::OwedRecord> owed;
    Result<void> keys = ok();  // its pins released
};
Result<Deleted> delete_under_locks(state::AppState& state, book::Keepers keepers, const std::string& id) {
    // addressbook.json.lock until the last write: the password that goes is the one of the entry this reading
    // found and took out, and no other launcher's save or import of the same id comes between.
    const book::BookReading reading = read_book_file(state);
    auto found = entry_in_reading(state, id, reading);
    if (!found) return found.failure();
    const std::optional<book::Entry>& entry = *found;

    const auto vault_file = hold_vault_if(state, entry && entry->store == book::Store::vault);
    if (!vault_file) return vault_file.failure();
    std::optional<store::LockFile> pins_file;
    if (entry) {
        auto held = hold_pins_file(state);
        if (!held) return held.failure();
        pins_file = std::move(*held);
    }
    Deleted out;
    if (entry && entry->store == book::Store::credman) {
        // A refusal, a kill or a close past this point lets go of the record, and the next open of the store (by
        // any launcher) makes it.
        auto record = book::OwedRecord::make(book_path(state), {{id, {}}});
        if (!record) return record.failure();
        out.owed.emplace(std::move(*record));
    }
    {
        auto book = read_store(state.book, book_unread);
        if (!book) return book.failure();
        auto deleted = book::delete_entry(*book, id, reading);
        if (!deleted) {
            if (out.owed) out.owed->done();  // the entry stays: nothing is owed
            return deleted.failure();
        }
        out.removed = std::move(*deleted);
    }
    if (!out.removed) return out;
    // A vault kept locked keeps the password in vault.json, and its next unlock clears it of the passwords no
    // entry keeps there; likewise a vault locked since the hold was asked for.
    if (out.removed->store == book::Store::vault && *vault_file) {
        if (auto gone = book::remove_entry_password(keepers, *out.removed); !gone)
            return refused_after(said::deleted_password_owed, gone.failure());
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
    std::optional<cred::Secret> password = std::move(req.password);
    if (password && password->empty()) password.reset();

    auto opened = open_credentials_if(state, save_uses_credentials(state, req.entry));
    if (!opened) return opened.failure();
    bool store_open = *opened;
    auto change = begin_entry_change(state);
    if (!change) return change.failure();
    const Result<bool> unlocked = state.vault_passwords->unlocked();
    book::Keepers keepers = state.keepers();

    // The save is first chosen on this process's copy of the book; the reading under the lock decides. Where
    // another launcher moved the entry's password meanwhile, the save starts again on what that reading found.
    book::Entry entry = std::move(req.entry);
    bool id_drawn = entry.id.empty();
    auto former = former_in_copy(state, entry.id);
    if (!former) return former.failure();
    // Another process's change of the same entry is waited for as a lock file is: within a bound, then refused.
    const auto waits_until = std::chrono::steady_clock::now() + store::lock_wait_limit;
    const auto wait_a_moment = [&] {
        if (std::chrono::steady_clock::now() > waits_until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return true;
    };
    // Starts again on a changed book, counted apart from the waits for another process's change.
    for (int tries = 0;;) {
        const bool uses_store = entry.store == book::Store::credman || kept_in(*former) == book::Store::credman;
        if (uses_store && !store_open) {
            if (auto refused = open_credential_store(state)) return fail(*refused);
            store_open = true;
        }
        // The early steps stand on a look that passes the checks the reading will make; one that does not makes
        // none, and the reading answers.
        std::optional<KeptIn> chosen_on;
        EarlySteps early;
        book::Entry looked = book::clone_entry(entry);
        if (vault_gate(unlocked, looked, *former, password.has_value()) && book::prepare_entry(looked)) {
            entry = std::move(looked);  // a new entry's id drawn once, for every try
            // Before a put under an id it did not draw, the records of other processes that name it: a removal they
            // owe may take the put with it. An entry no longer in the book comes back under a fresh id; one still
            // there waits for a record held now, once those that no process holds are made (the store is open).
            // A save that puts nothing there (a password neither given nor moved out of the vault) needs no look.
            const bool puts = password || (*former && (*former)->store == book::Store::vault);
            if (!id_drawn && entry.store == book::Store::credman && puts) {
                auto named = book::records_naming(book_path(state), entry.id, nullptr);
                if (named.left && !named.held) {
                    book::make_all_owed(keepers, book_path(state));
                    named = book::records_naming(book_path(state), entry.id, nullptr);
                }
                if (!*former && (named.held || named.left)) {
                    entry.id.clear();
                    id_drawn = true;
                    (void)book::prepare_entry(entry);
                } else if (named.held) {
                    if (!wait_a_moment()) return fail(said::book_busy);
                    continue;
                }
            }
            auto made = before_the_lock(state, keepers, *former, entry, password, id_drawn);
            if (!made) return made.failure();
            early = std::move(*made);
            chosen_on = kept_in(*former);
        }
        auto locked = write_under_locks(state, keepers, unlocked, entry, password.has_value(), req.bind, chosen_on,
                                        early, id_drawn);
        if (!locked || locked->again != Again::no) give_back_early(keepers, early);
        if (!locked) return locked.failure();
        if (locked->again != Again::no) {
            if (locked->again == Again::after_a_wait ? !wait_a_moment() : ++tries >= 3) return fail(said::book_busy);
            entry = book::clone_entry(locked->planned.entry);
            *former = std::move(locked->planned.former);
            if (locked->again == Again::under_fresh_id) {
                entry.id.clear();
                id_drawn = true;
            }
            continue;
        }
        if (auto after = after_the_lock(state, keepers, locked->planned, early); !after) {
            if (undo_save(state, keepers, locked->planned, early)) {
                early.owed->done();  // the book names the former copy again
                return after.failure();
            }
            return refused_after(said::saved_former_copy_owed, after.failure());
        }
        if (!locked->pinned) return refused_after(said::saved_key_not_pinned, locked->pinned.failure());
        return entry_answer(locked->planned.entry);
    }
}

Outcome book_delete(const Caller&, state::AppState& state, std::string id) {
    auto opened = open_credentials_if(state, kept_in_credentials(state, id));
    if (!opened) return opened.failure();
    auto change = begin_entry_change(state);
    if (!change) return change.failure();
    book::Keepers keepers = state.keepers();
    auto deleted = delete_under_locks(state, keepers, id);
    if (!deleted) return deleted.failure();
    if (deleted->owed) {
        if (auto made = book::make_owed(keepers, *deleted->owed); !made)
            return refused_after(said::deleted_password_owed, made.failure());
    }
    if (!deleted->keys) return refused_after(said::deleted_keys_kept, deleted->keys.failure());
    return JsonText::null();
}

}  // namespace pellora::commands
