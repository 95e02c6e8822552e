#include "commands/book_commands.hpp"

#include <mutex>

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
// save's last password step: the reading brings this process's copy up to date (as the reload before every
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
// written leaves the saved entry: the refusal that led here is the answer either way.
void put_back_in_book(state::AppState& state, book::BookReading& reading, const book::Entry& saved,
                      const std::optional<book::Entry>& former) {
    book::read_again(reading, book_path(state));
    auto book = read_store(state.book, book_unread);
    if (!book) return;
    (void)book::put_back_entry(*book, saved, former, reading);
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

// The entry saved with its password, every step under addressbook.json.lock (held by `reading` throughout), so
// that another launcher's save or delete of the same entry comes wholly before or wholly after this one. The
// steps are ordered so that the book names, at every moment (a kill included), a store that holds the entry's
// password: a password going into a store the entry did not keep it in is put there before the book names that
// store, and the former store's copy goes only after. A refused step changes nothing: what was written before
// it is undone, the book first, where the stores still hold what this save wrote.
Result<void> save_with_password(state::AppState& state, book::Keepers keepers, book::BookReading& reading,
                                const Planned& planned, std::optional<cred::Secret> password) {
    const std::optional<book::Entry>& former = planned.former;
    const book::Entry& saved = planned.entry;
    const bool store_changed = former && former->store != saved.store;
    std::optional<cred::Secret> to_write;
    if (former && !password) {
        if (store_changed) {
            // Read under vault.json's lock after reading the file again: another process may have changed it
            // since this one last did, and the copy in memory would then be an older password.
            auto kept = book::read_current_password(keepers, *former);
            if (!kept) return kept.failure();
            to_write = std::move(*kept);
        }
    } else {
        to_write = std::move(password);
    }
    // A password that replaces the one kept in the same store is put once the book is written: a refusal of
    // that put then leaves the kept one, and the book is put back.
    const bool put_first = to_write && (!former || store_changed);
    if (put_first) {
        if (auto put = book::put_entry_password(keepers, saved, *to_write); !put) return put.failure();
    }
    auto take_back = [&] {
        if (put_first) book::take_back_password(keepers, saved.store, saved.id, *to_write);
    };
    if (auto written = write_in_book(state, saved, reading); !written) {
        take_back();
        return written.failure();
    }
    auto refuse = [&](Result<void> refused) {
        put_back_in_book(state, reading, saved, former);
        take_back();
        return refused;
    };
    if (to_write && !put_first) {
        if (auto put = book::put_entry_password(keepers, saved, *to_write); !put) return refuse(put);
    }
    // An entry kept nowhere leaves no copy in the credential store. Where its former store was another, a copy
    // there can only be one that a move stopped midway left: it goes as far as the store lets (a locked one
    // keeps it until a later save), and the credential store is not opened for it. A new entry's id is fresh: no
    // copy can be there.
    if (saved.store == book::Store::none && former && former->store != book::Store::credman)
        (void)book::remove_password_in(keepers, book::Store::credman, saved.id);
    if (store_changed) {
        if (auto removed = book::remove_entry_password(keepers, *former); !removed) return refuse(removed);
    }
    // A copy in the credential store of an entry kept in the vault can only be one that an apply or a move
    // stopped midway left: it goes once vault.json holds that same password, and a credential store out of
    // reach does not hold the save up. A new entry's id is fresh: no copy can be there, and the credential
    // store is not asked.
    if (saved.store == book::Store::vault && former && former->store != book::Store::credman)
        book::remove_stray_credential_copy(keepers, saved.id);
    return ok();
}

// A save or a delete changes the book and the entry's password. The saves and deletes of this process take
// turns, each a whole change, and the launcher's close waits for the one under way: an entry left naming a store
// that does not hold its password has lost it. Both are taken once the credential store is open: a change waiting
// on its prompt holds neither, so that the launcher's other changes go on and its close ends it.
struct EntryChange {
    state::WriteJobs::Guard writing;
    std::unique_lock<std::mutex> turn;
};

// Whether this process's copy of the book keeps the id's password in the credential store: what a change of
// that entry will find kept, short of another launcher's change meanwhile.
Result<bool> kept_in_credentials(state::AppState& state, const std::string& id) {
    if (id.empty()) return false;
    auto held = state.book.lock();
    if (!held) return held.failure();
    const std::optional<book::Book>& slot = **held;
    const book::Entry* found = slot ? book::find_entry(slot->entries, id) : nullptr;
    return found && found->store == book::Store::credman;
}

// The credential store opened before a change that will use it takes any lock, in-process or lock file: its
// prompts (an unlock, the password of a keyring made where there is none) may wait for the person without end.
// Under the locks its calls never prompt, and a store found locked there (locked again meanwhile) is refused.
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
    auto change = begin_entry_change(state);
    if (!change) return change.failure();
    const Result<bool> unlocked = state.vault_passwords->unlocked();
    // addressbook.json.lock from here to the last step.
    book::BookReading reading = read_book_file(state);
    auto planned =
        plan_save(state, reading, unlocked, std::move(req.entry), password.has_value(), req.bind.has_value());
    if (!planned) return planned.failure();
    const book::Entry& saved = planned->entry;
    const std::optional<book::Entry>& former = planned->former;
    // The pin store is reloaded for a bind, which alone uses it, with the entries as the save found them;
    // the settings, which book_save does not use, are not read.
    if (req.bind) reload_pins(state, planned->pin_entries);

    // Every other lock file the save writes under, in their one order, before its first write: a busy one
    // refuses the save with nothing written. vault.json.lock where the vault keeps the entry's password now or
    // after; pins-by-device.json.lock where the bind pins a key.
    std::unique_ptr<book::VaultAccess::FileHold> vault_file;
    if (saved.store == book::Store::vault || (former && former->store == book::Store::vault)) {
        auto held = state.vault_passwords->hold_file();
        if (!held) return held.failure();
        vault_file = std::move(*held);
    }
    std::optional<std::string> pinned_at;
    std::optional<store::LockFile> pins_file;
    if (req.bind) pinned_at = bind_pin_key(saved, *req.bind);
    if (pinned_at) {
        auto held = hold_pins_file(state);
        if (!held) return held.failure();
        pins_file = std::move(*held);
    }

    if (auto done = save_with_password(state, state.keepers(), reading, *planned, std::move(password)); !done)
        return done.failure();
    if (pins_file) {
        if (auto bound = bind_key(state, saved, *req.bind, *pinned_at, *pins_file); !bound)
            return refused_after(said::saved_key_not_pinned, bound.failure());
    }
    return entry_answer(saved);
}

Outcome book_delete(const Caller&, state::AppState& state, std::string id) {
    auto opened = open_credentials_if(state, kept_in_credentials(state, id));
    if (!opened) return opened.failure();
    auto change = begin_entry_change(state);
    if (!change) return change.failure();
    // addressbook.json.lock until the last step: the password that goes is the one of the entry this reading
    // found and took out, and no other launcher's save or import of the same id comes between.
    const book::BookReading reading = read_book_file(state);
    auto found = entry_in_reading(state, id, reading);
    if (!found) return found.failure();
    const std::optional<book::Entry>& entry = *found;

    // Every other lock file the delete writes under, in their one order, before its first write: a busy one
    // refuses the delete with nothing written.
    std::unique_ptr<book::VaultAccess::FileHold> vault_file;
    std::optional<store::LockFile> pins_file;
    if (entry) {
        if (entry->store == book::Store::vault) {
            auto held = state.vault_passwords->hold_file();
            if (!held) return held.failure();
            vault_file = std::move(*held);
        }
        auto held = hold_pins_file(state);
        if (!held) return held.failure();
        pins_file = std::move(*held);
    }

    book::Keepers keepers = state.keepers();
    const bool owes = entry && entry->store == book::Store::credman;
    std::optional<book::OwedRecord> owed;
    if (owes) {
        // A store locked again since it was opened refuses the delete while nothing has changed. Asked without
        // reading any secret.
        if (auto closed = cred::store_still_open(keepers.credentials)) return fail(*closed);
        // Owed in a record of this process before the book is written without the entry: a refusal, a kill or a
        // close past this point lets go of the record, and the next open of the store (by any launcher) makes it.
        auto record = book::OwedRecord::make(book_path(state));
        if (!record) return record.failure();
        if (auto noted = record->owe({{id, {}}}); !noted) return noted.failure();
        owed.emplace(std::move(*record));
    }
    std::optional<book::Entry> removed;
    {
        auto book = read_store(state.book, book_unread);
        if (!book) return book.failure();
        auto deleted = book::delete_entry(*book, id, reading);
        if (!deleted) {
            if (owed) owed->done();  // the entry stays: nothing is owed
            return deleted.failure();
        }
        removed = std::move(*deleted);
    }
    if (!removed) return JsonText::null();
    // A vault kept locked keeps the password in vault.json, and its next unlock clears it of the passwords no
    // entry keeps there; likewise a vault locked since the hold was asked for.
    if (removed->store != book::Store::vault || vault_file) {
        if (auto gone = book::remove_entry_password(keepers, *removed); !gone)
            return refused_after(said::deleted_password_owed, gone.failure());
    }
    if (owed) owed->done();
    if (!pins_file) return JsonText::null();
    auto store = store_if_read(state.pins);
    if (!store) return refused_after(said::deleted_keys_kept, store.failure());
    if (!store.read()) return JsonText::null();
    auto released = trust::update_pins_held<bool>(*store, *pins_file, [&](pin::Pins& pins) -> Result<bool> {
        trust::release_entry_pins(pins, removed->id, removed->address);
        return true;
    });
    if (!released) return refused_after(said::deleted_keys_kept, released.failure());
    return JsonText::null();
}

}  // namespace pellora::commands
