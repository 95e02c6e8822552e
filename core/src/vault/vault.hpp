#pragma once
// The portable vault: vault.json in the data folder, a sealed file (tag "pellora-vault-1") whose plaintext is
// the map of kept passwords by entry id, and the unlocked `Vault` a process holds while it may read and change
// that map without asking for the master password again.
//
//   auto opened = vault::unlock_vault_job(data / "vault.json", std::move(master));   // a blocking job: Argon2id
//   if (!opened) return opened.failure();
//   auto lock = store::lock_vault_file(vault.path, said::vault_busy);     // every change: lock, reload, change, seal
//   auto now = vault::reload_vault(vault);              // the file's map, no file, or a sentence
//   …
//   vault::seal_vault(vault);                           // a fresh nonce, the same Kdf and key
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "cred/secret.hpp"
#include "result/result.hpp"
#include "sealed/seal.hpp"

namespace pellora::vault {

inline constexpr std::size_t min_master = 12;

// The largest vault.json read or written: about half a million passwords of forty characters. A larger file is
// refused by its size before a byte of it is read ("cannot read {path}: File too large (os error 27)"), and a
// vault that would grow past it is not written ("cannot write {path}: …" alike), so that no write makes a
// vault that cannot be opened again.
inline constexpr std::uint64_t most_file_bytes = 64u << 20;

// Entry id -> password, in ascending byte order of the ids. A password leaving the map is wiped (cred::Secret).
using Secrets = std::map<std::string, cred::Secret>;

struct Vault {
    std::filesystem::path path;
    sealed::Kdf kdf;  // as read at unlock (each text as it stood in the file) or as made at creation
    sealed::Key key;
    Secrets secrets;  // the plaintext of the vault.json this process last read or wrote
};

// The compact JSON object of the map, ids in ascending byte order; its buffer is wiped when it goes.
cred::SecretBytes vault_plaintext(const Secrets& secrets);
// One object whose values are all strings (a name given twice: the later counts); nothing otherwise.
std::optional<Secrets> read_vault_plaintext(std::string_view text);

// Writes vault.json (mode 0600) from the map under the vault's key and Kdf with a fresh nonce.
// "no randomness from the OS", "cannot seal the vault", "cannot write {path}: File too large (os error 27)"
// past most_file_bytes, or write_atomically's sentences.
Result<void> seal_vault(const Vault& vault, const sealed::RandomSource& random = sealed::system_random());

// The map the file holds under the key, or the sentence on the wrong master password or an altered file.
// The format is not looked at (every caller compares it first).
Result<Secrets> open_vault(const sealed::File& file, const sealed::Key& key);

// vault.json read again under the unlocked key: its map, nothing when the file is gone, or a sentence:
// "cannot read {}: {}", the master-password sentence, or "Unlock the vault first." when the file is no longer
// the vault this one unlocked (another tag or another Kdf, texts compared byte for byte). Changes nothing.
Result<std::optional<Secrets>> reload_vault(const Vault& vault);

// Under vault.json.lock (held by the caller): the file's map takes the place of the one in memory, whose
// passwords are wiped; a missing file keeps the map in memory, to be written anew by the next seal.
Result<void> take_file_map(Vault& vault);

// Reads and opens vault.json with the master password: "cannot read {}: {}", the master-password sentence,
// "{path} is not a vault this version can read ({quoted tag})", check_kdf's and derive_key's sentences.
// The master password is wiped when the job ends, whatever its outcome.
Result<Vault> unlock_vault_job(const std::filesystem::path& path, cred::Secret master);

// Whether a vault file is at the path, as the vault bar and Create both judge it: anything but a folder counts
// (links followed); a folder, a link that leads nowhere and an entry that cannot be examined do not.
bool vault_file_exists(const std::filesystem::path& path);

// Makes a new, empty vault under the master password and writes its vault.json, never over an existing file:
// under vault.json.lock it looks for the file, and publishes the new one only where no file is
// ("{path} already exists; unlock it instead"). Where no file but something else stands (a folder, a link
// that leads nowhere), nothing takes its place: "cannot replace {path}: {}", as the write would say, before
// any key is derived. "A master password needs at least 12 characters.", "no randomness from the OS",
// derive_key's sentences and the write's. The master password is wiped.
Result<Vault> create_vault_job(const std::filesystem::path& path, cred::Secret master,
                               const sealed::RandomSource& random = sealed::system_random());

// Removes every password whose id is not kept, under vault.json.lock after reading the file again; writes
// vault.json only when one was removed. Gives the passwords removed. Reload's, lock's and seal's sentences.
Result<std::size_t> keep_only(Vault& vault, const std::vector<std::string>& keep);

// The tag of a password kept under the id: a digest of both under a key drawn from the vault's, as hex. A file on
// the disk names it in place of the password; only a process holding this vault's key makes it or matches it.
std::string password_tag(const sealed::Key& key, std::string_view id, std::string_view password);

// The length of a master password as it is judged: Unicode scalar values (invalid bytes count one each).
std::size_t count_characters(std::string_view text);

}  // namespace pellora::vault
