#include "commands/book_commands.hpp"

#include <mutex>

#include "addr/address.hpp"
#include "book/book_file.hpp"
#include "book/operations.hpp"
#include "book/passwords.hpp"
#include "commands/helpers.hpp"
#include "commands/reload_stores.hpp"
#include "commands/stores.hpp"
#include "cred/secret.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "pin/pin_keys.hpp"
#include "said/said.hpp"
#include "trust/pin_json.hpp"
#include "trust/update_pins.hpp"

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
// is damaged leaves the slot as it was.
void reload_book_slot(std::optional<book::Book>& slot, const std::filesystem::path& path,
                      const Result<std::optional<std::string>>& bytes) {
    if (!bytes || (slot && book::book_matches(*slot, *bytes))) return;
    if (auto book = book::book_from_bytes(path, *bytes)) slot = std::move(*book);
}

struct Saved {
    std::optional<book::Entry> former;  // the entry as it stood before, when one had the id
    book::Entry entry;                  // as saved
    // The entries' addresses as the reading left the book, when the pin store is to be reloaded with them.
    std::optional<std::vector<pin::EntryAddress>> pin_entries;
};

// The entry saved in addressbook.json, with one reading of the file: taken under its lock file, it brings this
// process's copy up to date (as the reload before every address book command does), finds the former entry,
// and is then the reading the change is made on. Whether the vault is unlocked is asked before the book slot's
// lock is taken: the book slot's and the vault slot's locks are never held together. The lock file is taken
// before the book slot's lock, as every change of the book takes them.
Result<Saved> save_in_book(state::AppState& state, book::Entry entry, bool new_password, bool with_pin_entries) {
    const Result<bool> unlocked = state.vault_passwords->unlocked();
    const book::BookReading reading = read_book_file(state);
    auto held = state.book.lock();
    if (!held) return held.failure();
    std::optional<book::Book>& slot = **held;
    const std::filesystem::path path = state.facts.data_folder / "addressbook.json";
    reload_book_slot(slot, path, reading.bytes);
    std::optional<std::vector<pin::EntryAddress>> pin_entries;
    if (with_pin_entries && slot) pin_entries = pin::entry_addresses(slot->entries);
    if (!slot) return fail(book_unread_see_about);

    std::optional<book::Entry> former;
    if (!entry.id.empty())
        if (const book::Entry* found = book::find_entry(slot->entries, entry.id)) former = book::clone_entry(*found);
    if (auto gate = vault_gate(unlocked, entry, former, new_password); !gate) return gate.failure();
    auto saved = book::save_entry(*slot, std::move(entry), reading);
    if (!saved) return saved.failure();
    return Saved{std::move(former), std::move(*saved), std::move(pin_entries)};
}

// Pins the key the device showed at the bind's port for the saved entry, when its address is one that is
// dialled (a MAC or a link-local address is not, and then nothing happens).
Result<void> bind_key(state::AppState& state, const book::Entry& saved, const trust::Bind& bind) {
    auto host = addr::parse_address(saved.address);
    if (!host) return ok();
    const std::string key = pin::pin_key(host->host, bind.port);
    auto store = store_if_read(state.pins);
    if (!store) return store.failure();
    if (!store.read()) return ok();
    auto bound = trust::update_pins_locked<bool>(*store, [&](pin::Pins& pins) -> Result<bool> {
        return trust::pin_bind(pins, saved.id, key, bind);
    });
    if (!bound) return bound.failure();
    return ok();
}

// The entry's password steps of a save, once the entry is saved: the password to write (the new one, or the
// kept one when the store changed) put in the saved store, then what must go removed. Whatever of them was
// written is taken back when a later step is refused, where the store still holds it, so that a refusal leaves
// each password where it was.
Result<void> move_password(book::Keepers keepers, const std::optional<book::Entry>& former, const book::Entry& saved,
                           std::optional<cred::Secret> password) {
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
    if (to_write) {
        if (auto put = book::put_entry_password(keepers, saved, *to_write); !put) return put.failure();
    }
    // An entry kept nowhere leaves no copy in the credential store. This comes before the former store's copy
    // is removed, so that its refusal leaves that copy where it was.
    if (saved.store == book::Store::none && !(former && former->store == book::Store::credman)) {
        if (auto removed = book::remove_password_in(keepers, book::Store::credman, saved.id); !removed)
            return removed.failure();
    }
    if (store_changed) {
        if (auto removed = book::remove_entry_password(keepers, *former); !removed) {
            if (to_write) book::take_back_password(keepers, saved.store, saved.id, *to_write);
            return removed.failure();
        }
    }
    // A copy in the credential store of an entry kept in the vault can only be one that an apply or a move
    // stopped midway left: it goes once vault.json holds that same password, and a credential store out of
    // reach does not hold the save up. A new entry's id is fresh: no copy can be there, and the credential
    // store is not asked (a locked one would prompt for nothing).
    if (saved.store == book::Store::vault && former && former->store != book::Store::credman)
        book::remove_stray_credential_copy(keepers, saved.id);
    return ok();
}

// The entry as it stood before a save whose password steps were refused, put back under addressbook.json's
// lock on the file read again, only while the file still holds what that save wrote. A put-back that cannot
// be written leaves the saved entry: the refusal that led here is the answer either way.
void put_back_in_book(state::AppState& state, const book::Entry& saved, const std::optional<book::Entry>& former) {
    const book::BookReading reading = read_book_file(state);
    auto book = read_store(state.book, book_unread);
    if (!book) return;
    (void)book::put_back_entry(*book, saved, former, reading);
}

// A save or a delete changes the book, then the entry's password, and those steps may wait for the credential
// store's unlock prompt. The saves and deletes of this process take turns, each a whole change, and the
// launcher's close waits for the one under way: an entry left naming a store that does not hold its password
// has lost it.
struct EntryChange {
    state::WriteJobs::Guard writing;
    std::unique_lock<std::mutex> turn;
};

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

    auto change = begin_entry_change(state);
    if (!change) return change.failure();
    auto done = save_in_book(state, std::move(req.entry), password.has_value(), req.bind.has_value());
    if (!done) return done.failure();
    const std::optional<book::Entry>& former = done->former;
    const book::Entry& saved = done->entry;
    // The pin store is reloaded for a bind, which alone uses it, with the entries as the save found them; the
    // settings, which book_save does not use, are not read.
    if (req.bind) reload_pins(state, done->pin_entries);

    book::Keepers keepers = state.keepers();
    if (auto moved = move_password(keepers, former, saved, std::move(password)); !moved) {
        // A refused save changes nothing: the entry goes back as it was (a new one goes), so that it never names
        // a store that lacks its password and a retry does not add it twice.
        put_back_in_book(state, saved, former);
        return moved.failure();
    }
    if (req.bind) {
        if (auto bound = bind_key(state, saved, *req.bind); !bound) return bound.failure();
    }
    return entry_answer(saved);
}

Outcome book_delete(const Caller&, state::AppState& state, std::string id) {
    auto change = begin_entry_change(state);
    if (!change) return change.failure();
    std::optional<book::Entry> removed;
    {
        const book::BookReading reading = read_book_file(state);
        auto book = read_store(state.book, book_unread);
        if (!book) return book.failure();
        auto deleted = book::delete_entry(*book, id, reading);
        if (!deleted) return deleted.failure();
        removed = std::move(*deleted);
    }
    if (!removed) return JsonText::null();
    if (auto gone = book::remove_entry_password(state.keepers(), *removed); !gone) return gone.failure();
    auto store = store_if_read(state.pins);
    if (!store) return store.failure();
    if (!store.read()) return JsonText::null();
    auto released = trust::update_pins_locked<bool>(*store, [&](pin::Pins& pins) -> Result<bool> {
        trust::release_entry_pins(pins, removed->id, removed->address);
        return true;
    });
    if (!released) return released.failure();
    return JsonText::null();
}

}  // namespace pellora::commands
