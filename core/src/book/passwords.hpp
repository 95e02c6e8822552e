#pragma once
// Entry passwords: where an entry's store says its password lives (nowhere, the system's credential store, or
// the vault), read, put and removed by the entry's id. The address book never holds a password.
//
//   Keepers keepers{*state.credentials, state.vault_access()};
//   if (auto put = put_entry_password(keepers, saved, password); !put) return put.failure();
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "book/book.hpp"
#include "book/give_back.hpp"
#include "cred/credential_store.hpp"
#include "cred/secret.hpp"
#include "result/result.hpp"

namespace pellora::book {

// An entry as the book names it before a change and as it will name it after (version_of's forms; `was` empty: no
// entry of the id yet), by which the book tells whether the change reached it (book/journal.hpp).
struct Versions {
    std::string id;
    std::string was;
    std::string now;
};

// What the entry passwords need of the application state's vault slot. Each call takes the slot's lock itself
// ("busy" when poisoned); put and remove hold it across vault.json's lock file, the re-read and the seal.
class VaultAccess {
public:
    virtual ~VaultAccess() = default;
    // vault.json.lock held for the caller's later changes of the vault, for a command that takes every lock file it
    // writes under before its first write: while the hold lasts, the calls below made on the same thread use it and
    // take no lock file of their own (another thread's, as another process's, waits for it). Nothing is held, and
    // null given, while the vault is locked: its changes then change nothing, or are refused, without the file.
    // The lock file's refusals (another launcher holding it past the wait's limit: said::vault_busy).
    struct FileHold {
        virtual ~FileHold() = default;
    };
    virtual Result<std::unique_ptr<FileHold>> hold_file() { return std::unique_ptr<FileHold>(); }
    // vault.json.lock beside the book held where a journal of a vault change stopped midway stands there, the
    // journal settled under it (that needs no key: the vault may be locked here), for a command that writes the book
    // without holding the vault: the book it writes is then one the journal was settled on. Null when none stands,
    // or where an outer hold_file of this thread holds the lock (which settled what it found). The lock file's
    // refusals as hold_file's.
    virtual Result<std::unique_ptr<FileHold>> hold_left_journal(const std::filesystem::path& book_path) {
        (void)book_path;
        return std::unique_ptr<FileHold>();
    }
    // Whether a vault is unlocked in this process.
    virtual Result<bool> unlocked() = 0;
    // The unlocked vault's password for the id, none when it keeps none; "Unlock the vault first." when locked.
    // Reads the map in memory only.
    virtual Result<std::optional<cred::Secret>> read(const std::string& id) = 0;
    // The same, after reading vault.json again under its lock: for a password about to be copied elsewhere and
    // removed here, which must be the one the file holds now, not an older copy of this process.
    virtual Result<std::optional<cred::Secret>> read_current(const std::string& id) = 0;
    // Brings the unlocked map up to vault.json, read again under its lock, so that the reads after it give what
    // the file holds now (a file that is gone leaves the map as it is); nothing done when locked. For passwords
    // copied out many at once (an export), which must be what the file holds, not an older copy of this process.
    virtual Result<void> reload() = 0;
    // Re-reads vault.json under its lock, puts the password, seals and writes; "Unlock the vault first." when locked.
    virtual Result<void> put(const std::string& id, const cred::Secret& password) = 0;
    // Re-reads vault.json under its lock, removes the id, seals and writes; success with nothing done when locked.
    virtual Result<void> remove(const std::string& id) = 0;
    // put and remove for many ids with one seal, in the given order (a null password removes the id's): all of
    // them are made, or none (the file and the map in memory stay as they were when the seal or its write
    // fails). Gives what each id held just before its change, in the same order, so that the caller can put it
    // back. Removals alone seal nothing when no id is held, and succeed doing nothing while locked; a put while
    // locked is "Unlock the vault first.". Ids in ascending order go in fastest, as new ones are drawn.
    using Change = std::pair<std::string_view, const cred::Secret*>;
    using Before = std::vector<std::optional<cred::Secret>>;
    virtual Result<Before> change_all(const std::vector<Change>& changes) = 0;
    // The tag of the password under the id (vault::password_tag), made with the unlocked vault's key: what a file
    // on the disk names in place of a password put into the vault. "Unlock the vault first." when locked.
    virtual Result<std::string> tag(std::string_view id, const cred::Secret& password) = 0;
    // Whether vault.json, read again under its lock, holds under the id the password of that tag. "Unlock the
    // vault first." when locked.
    virtual Result<bool> holds_tagged(const std::string& id, std::string_view tag) = 0;
    // Under vault.json.lock, after reading it again: each id whose password the file still holds as put gets
    // back what it held before, with one seal; an id changed since is left as it is. What cannot be given back
    // now (the vault locked, the seal refused) is kept, and made first by this process's next change of the
    // vault (put, remove, change_all, an unlock's give_back of nothing): fails then, with the reason.
    virtual Result<void> give_back(std::vector<GiveBack> back) = 0;
    // A change of the vault that the book's rename commits (an import), journaled under the caller's hold_file:
    // vault.json as it stands kept beside it, sealed as it is, with the versions of a few entries the change
    // writes. Until settle_former, whatever stops the change, the next taker of vault.json.lock settles it as the
    // book says: the new versions named, the former file goes; named as they were, it is put back. Nothing is done
    // while the vault is locked (nothing is changed then either).
    virtual Result<void> keep_former(const std::filesystem::path& book_path, const std::vector<Versions>& deciding) {
        (void)book_path;
        (void)deciding;
        return ok();
    }
    // Settled by the change itself, the file still held: committed, the former file goes; else it is put back and
    // the map brought to it. What cannot be made now is left to the next taker of the lock, which settles it alike.
    virtual Result<void> settle_former(bool committed) {
        (void)committed;
        return ok();
    }
};

// The two places a password can be kept.
struct Keepers {
    cred::CredentialStore& credentials;
    VaultAccess& vault;
    // The credential store's give-backs not made yet, made before each write of it here, each under its entry's
    // lock; none in some tests.
    CredentialGiveBacks* credential_give_backs = nullptr;
};

// Gives back what this process put in the credential store (see CredentialGiveBacks); false when any is kept
// for later.
bool give_back_credentials(Keepers keepers, std::vector<GiveBack> back);

// The entry's kept password from the place its store names, or none.
Result<std::optional<cred::Secret>> vault_read_gate(Keepers keepers, const Entry& entry);
// The same, but a vault password is read after vault.json is read again under its lock: for a password that is
// about to be copied to another store and removed from the vault.
Result<std::optional<cred::Secret>> read_current_password(Keepers keepers, const Entry& entry);
// Keeps the password where the entry's store names (nothing for none). The caller holds the entry's lock.
Result<void> put_entry_password(Keepers keepers, const Entry& entry, const cred::Secret& password);
// Removes the entry's password from where its store names; a password that is not there is no failure.
Result<void> remove_entry_password(Keepers keepers, const Entry& entry);
// The same for the password kept under the id in the given store, whatever store the entry names now. The caller
// holds the entry's lock.
Result<void> remove_password_in(Keepers keepers, Store store, const std::string& id);
// The password this process put under the id in the given store removed again, only while that store still
// holds exactly it (another password put there since stays); one that cannot be removed now is kept and removed
// before this process's next write of that store.
void take_back_password(Keepers keepers, Store store, const std::string& id, const cred::Secret& put);

}  // namespace pellora::book
