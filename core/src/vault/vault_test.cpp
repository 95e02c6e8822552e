// The vault file, its commands' jobs and the entry passwords' way into it, on real files.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "book/book_file.hpp"
#include "book/give_back.hpp"
#include "book/journal.hpp"
#include "json/writer.hpp"
#include "os/random.hpp"
#include "said/said.hpp"
#include "store/atomic_write.hpp"
#include "text/hex.hpp"
#include "testkit/processes.hpp"
#include "testkit/testkit.hpp"
#include "vault/vault.hpp"
#include "vault/vault_slot.hpp"
#include "testkit/unlocked_vault.hpp"

namespace pellora::vault {
namespace {

namespace fs = std::filesystem;

const std::string known_vault =
    "{\n  \"format\": \"pellora-vault-1\",\n  \"kdf\": {\n    \"alg\": \"argon2id\",\n    \"m_kib\": 65536,\n"
    "    \"t\": 3,\n    \"p\": 1,\n    \"salt\": \"000102030405060708090a0b0c0d0e0f\"\n  },\n"
    "  \"nonce\": \"101112131415161718191a1b\",\n  \"ciphertext\": \"676f7d680e80301049f5c41fe5b137f635a8\"\n}";
const std::string wrong(said::vault_wrong);

Secrets secrets_of(std::initializer_list<std::pair<const char*, const char*>> items) {
    Secrets out;
    for (auto [id, password] : items) out.emplace(id, cred::Secret(password));
    return out;
}

std::map<std::string, std::string> plain(const Secrets& secrets) {
    std::map<std::string, std::string> out;
    for (const auto& [id, password] : secrets) out[id] = password.text();
    return out;
}

sealed::File file_at(const fs::path& path) { return *sealed::parse_sealed_file(::testkit::read_file(path)); }

// Seals a plaintext of the test's choosing under the vault's key and Kdf, as another writer might have.
void seal_plaintext(const Vault& vault, std::string_view plaintext) {
    auto text = sealed::seal(sealed::vault_tag, vault.kdf, vault.key,
                             cred::SecretBytes(std::vector<std::uint8_t>(plaintext.begin(), plaintext.end())),
                             sealed::system_random(), "x");
    ::testkit::write_file(vault.path, *text);
}

class VaultFile : public ::testing::Test {
protected:
    ::testkit::TempDir dir;
    fs::path path = dir / "vault.json";
};

TEST_F(VaultFile, TheKnownFileUnlocksToTheEmptyMap) {
    ::testkit::write_file(path, known_vault);
    auto opened = unlock_vault_job(path, cred::Secret("correct horse battery"));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(opened->secrets.empty());
    EXPECT_EQ(opened->kdf.salt, "000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(text::hex_encode(opened->key.bytes()),
              "904b42492da04031a468a6d1d51689848c15e5c88d8587b0186dce574b8c4bcc");
}

TEST_F(VaultFile, UnlockRefusalsChangeNoByte) {
    auto missing = unlock_vault_job(path, cred::Secret("correct horse battery"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "cannot read " + path.string() + ": No such file or directory (os error 2)");

    std::string export_file = known_vault;
    export_file.replace(export_file.find("pellora-vault-1"), 15, "pellora-book-export-1");
    std::string marked_tag = known_vault;
    marked_tag.replace(marked_tag.find("pellora-vault-1"), 15, "pellora-vault-1\u0301");
    std::string altered = known_vault;
    altered.replace(altered.find("676f7d68"), 8, "676f7d69");
    struct Case {
        std::string text;
        std::string master;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {known_vault, "correct horse batterY", wrong},
        {altered, "correct horse battery", wrong},
        {"not json", "correct horse battery", wrong},
        {export_file, "correct horse battery",
         path.string() + " is not a vault this version can read (\"pellora-book-export-1\")"},
        {marked_tag, "correct horse battery",
         path.string() + " is not a vault this version can read (\"pellora-vault-1\\u{301}\")"},
    };
    for (const auto& c : cases) {
        ::testkit::write_file(path, c.text);
        auto opened = unlock_vault_job(path, cred::Secret(c.master));
        ASSERT_FALSE(opened) << c.sentence;
        EXPECT_EQ(opened.error(), c.sentence);
        EXPECT_EQ(::testkit::read_file(path), c.text);
    }
}

TEST_F(VaultFile, CreateMakesAnEmptyVaultReadableByItsOwnerOnly) {
    auto made = create_vault_job(path, cred::Secret("twelve chars"));
    ASSERT_TRUE(made) << made.error();
    struct stat seen {};
    ASSERT_EQ(::stat(path.c_str(), &seen), 0);
    EXPECT_EQ(seen.st_mode & 0777, 0600u);
    auto file = file_at(path);
    EXPECT_EQ(file.format, "pellora-vault-1");
    EXPECT_EQ(file.ciphertext.size(), 36u);
    EXPECT_EQ(file.kdf.salt.size(), 32u);
    EXPECT_EQ(file.kdf, made->kdf);
    EXPECT_FALSE(fs::exists(dir / ("vault.tmp" + std::to_string(::getpid()))));

    auto opened = unlock_vault_job(path, cred::Secret("twelve chars"));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(opened->secrets.empty());
    EXPECT_EQ(opened->key.bytes()[0], made->key.bytes()[0]);

    const std::string before = ::testkit::read_file(path);
    auto again = create_vault_job(path, cred::Secret("twelve chars"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), path.string() + " already exists; unlock it instead");
    EXPECT_EQ(::testkit::read_file(path), before);

    ::testkit::TempDir other;
    auto second = create_vault_job(other / "vault.json", cred::Secret("twelve chars"));
    ASSERT_TRUE(second);
    EXPECT_NE(second->kdf.salt, made->kdf.salt) << "each vault draws its own salt";
}

TEST_F(VaultFile, TheMasterPasswordIsCountedInCharacters) {
    const std::string short_sentence = "A master password needs at least 12 characters.";
    const std::string six_two_byte = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";  // 12 bytes, 6 letters
    std::string six_astral, twelve_astral;
    for (int i = 0; i < 6; ++i) six_astral += "\xf0\x9f\x94\x91";
    twelve_astral = six_astral + six_astral;
    for (const auto& master : {std::string("eleven char"), six_two_byte, six_astral}) {
        auto refused = create_vault_job(path, cred::Secret(master));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), short_sentence);
        EXPECT_FALSE(fs::exists(path));
    }
    EXPECT_EQ(count_characters(twelve_astral), 12u);
    EXPECT_EQ(count_characters("twelve chars"), 12u);
}

TEST_F(VaultFile, CreateInAMissingFolderSaysSoAndNoRandomnessWritesNothing) {
    auto missing = create_vault_job(dir / "gone/vault.json", cred::Secret("twelve chars"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "cannot open " + (dir / "gone/vault.json.lock").string() + ": No such file or directory (os error 2)");
    sealed::RandomSource none = [](std::span<std::uint8_t>) -> Result<void> {
        return fail("no randomness from the OS");
    };
    auto refused = create_vault_job(path, cred::Secret("twelve chars"), none);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "no randomness from the OS");
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(VaultFile, PlaintextsReadLeniantlyAndAreWrittenInOrderAndCompact) {
    EXPECT_EQ(plain(*read_vault_plaintext(" {\"b\" : \"2\",\n\"a\":\"1\", \"b\":\"3\"} ")),
              (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
    for (std::string_view unreadable : {"[]", "{\"a\":1}", "{\"a\":null}", "\"{}\"", "{} x", ""})
        EXPECT_FALSE(read_vault_plaintext(unreadable)) << unreadable;

    auto odd = secrets_of({{"b", "q\"b\\n\nl\x01 \xc3\xa9 \xf0\x9f\x94\x91"}, {"a", ""}});
    auto text = vault_plaintext(odd);
    EXPECT_EQ(text.text(), "{\"a\":\"\",\"b\":\"q\\\"b\\\\n\\nl\\u0001 \xc3\xa9 \xf0\x9f\x94\x91\"}");
    EXPECT_EQ(plain(*read_vault_plaintext(text.text())), plain(odd));
}

TEST_F(VaultFile, AWriteKeepsTheKdfTextsAndAReadOfAnOutOfOrderPlaintextIsRewrittenInOrder) {
    Vault vault = unlocked_for_tests(path);
    // A salt held in upper case is written back in upper case, and still opens under the same key.
    for (char& c : vault.kdf.salt) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    seal_plaintext(vault, " { \"z\" : \"1\" , \"a\" : \"2\" } ");
    auto now = reload_vault(vault);
    ASSERT_TRUE(now && *now) << (now ? "no file" : now.error());
    vault.secrets = std::move(**now);
    ASSERT_TRUE(seal_vault(vault));
    auto first = file_at(path);
    EXPECT_EQ(first.kdf.salt, vault.kdf.salt);
    ASSERT_TRUE(seal_vault(vault));
    auto second = file_at(path);
    EXPECT_EQ(first.kdf, second.kdf);
    EXPECT_NE(first.nonce, second.nonce);
    EXPECT_NE(first.ciphertext, second.ciphertext);
    auto plaintext = sealed::open_with_key(second, sealed::vault_tag, vault.key);
    ASSERT_TRUE(plaintext);
    EXPECT_EQ(plaintext->text(), "{\"a\":\"2\",\"z\":\"1\"}");
}

TEST_F(VaultFile, ReloadTellsAGoneFileAnotherVaultAndAnAlteredOne) {
    Vault vault = unlocked_for_tests(path, secrets_of({{"a", "1"}}));
    auto same = reload_vault(vault);
    ASSERT_TRUE(same && *same);
    EXPECT_EQ(plain(**same), plain(vault.secrets));

    fs::remove(path);
    auto gone = reload_vault(vault);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);

    Vault other = unlocked_for_tests(path);  // another salt
    auto replaced = reload_vault(vault);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error(), "Unlock the vault first.");

    ASSERT_TRUE(seal_vault(vault));
    std::string text = ::testkit::read_file(path);
    std::string export_tag = text;
    export_tag.replace(export_tag.find("pellora-vault-1"), 15, "pellora-book-export-1");
    ::testkit::write_file(path, export_tag);
    auto tagged = reload_vault(vault);
    ASSERT_FALSE(tagged);
    EXPECT_EQ(tagged.error(), "Unlock the vault first.");

    std::string altered = text;
    auto at = altered.find("\"ciphertext\": \"") + 15;
    altered[at] = altered[at] == '0' ? '1' : '0';
    ::testkit::write_file(path, altered);
    auto broken = reload_vault(vault);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), wrong);

    seal_plaintext(vault, "{\"a\":1}");
    auto unreadable = reload_vault(vault);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), wrong);
}

class SlotSide : public VaultFile {
protected:
    void SetUp() override { **slot.lock() = unlocked_for_tests(path); }
    Secrets in_file() { return std::move(**reload_vault(***slot.lock())); }

    VaultSlot slot;
    SlotPasswords passwords{slot};
};

TEST_F(SlotSide, ChangesWorkOnTheMapTheFileHoldsNow) {
    ASSERT_TRUE(passwords.put("a", cred::Secret("1")));
    // Another process seals its own password into the same vault meanwhile.
    {
        auto held = slot.lock();
        Vault other{path, (**held)->kdf, (**held)->key.copy(), secrets_of({{"a", "1"}, {"b", "2"}})};
        ASSERT_TRUE(seal_vault(other));
    }
    auto stale = passwords.read("b");
    ASSERT_TRUE(stale);
    EXPECT_FALSE(*stale) << "a read looks at this process's map only";
    auto current = passwords.read_current("b");
    ASSERT_TRUE(current && *current);
    EXPECT_EQ((*current)->text(), "2");

    ASSERT_TRUE(passwords.put("c", cred::Secret("3")));
    EXPECT_EQ(plain(in_file()), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
    ASSERT_TRUE(passwords.put("a", cred::Secret("4")));
    ASSERT_TRUE(passwords.remove("b"));
    EXPECT_EQ(plain(in_file()), (std::map<std::string, std::string>{{"a", "4"}, {"c", "3"}}));

    const std::string before = ::testkit::read_file(path);
    ASSERT_TRUE(passwords.remove("nobody"));
    EXPECT_EQ(::testkit::read_file(path), before) << "removing what is not there writes nothing";
}

// A reload brings the whole map up to what the file holds now, for the reads after it; a file that is gone
// leaves the map as it is, and another vault in its place is refused.
TEST_F(SlotSide, AReloadTakesTheFilesMapForTheReadsAfterIt) {
    ASSERT_TRUE(passwords.put("a", cred::Secret("1")));
    {
        auto held = slot.lock();
        Vault other{path, (**held)->kdf, (**held)->key.copy(), secrets_of({{"b", "2"}, {"c", "3"}})};
        ASSERT_TRUE(seal_vault(other));
    }
    ASSERT_TRUE(passwords.reload());
    for (const auto& [id, expected] :
         std::vector<std::pair<std::string, std::string>>{{"a", ""}, {"b", "2"}, {"c", "3"}}) {
        auto read = passwords.read(id);
        ASSERT_TRUE(read) << id;
        EXPECT_EQ(*read ? (*read)->text() : "", expected) << id;
    }

    fs::remove(path);
    ASSERT_TRUE(passwords.reload());
    EXPECT_FALSE(fs::exists(path)) << "a reload writes nothing";
    EXPECT_EQ((*passwords.read("b"))->text(), "2");

    Vault another = unlocked_for_tests(path);
    auto refused = passwords.reload();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Unlock the vault first.");
}

TEST_F(SlotSide, AGoneFileIsWrittenAnewFromTheMapAndAnotherVaultIsRefused) {
    ASSERT_TRUE(passwords.put("a", cred::Secret("1")));
    fs::remove(path);
    ASSERT_TRUE(passwords.remove("nobody"));
    EXPECT_FALSE(fs::exists(path));
    ASSERT_TRUE(passwords.put("b", cred::Secret("2")));
    EXPECT_EQ(plain(in_file()), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));

    Vault other = unlocked_for_tests(path);
    const std::string theirs = ::testkit::read_file(path);
    auto put = passwords.put("c", cred::Secret("3"));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error(), "Unlock the vault first.");
    auto removed = passwords.remove("a");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), "Unlock the vault first.");
    EXPECT_EQ(::testkit::read_file(path), theirs);
}

// Many changes with one seal give what each id held before, in order; a seal that cannot be written leaves the
// file and the map as they were; removals of nothing write nothing, also while locked.
TEST_F(SlotSide, ManyChangesAtOnceGiveWhatEachIdHeldAndAreAllMadeOrNone) {
    ASSERT_TRUE(passwords.put("b", cred::Secret("2")));
    ASSERT_TRUE(passwords.put("d", cred::Secret("4")));
    const cred::Secret one("1"), three("3"), five("5");
    // Out of order and in order alike, puts over nothing and over a password, and a removal.
    auto before = passwords.change_all({{"c", &three}, {"a", &one}, {"b", nullptr}, {"d", &five}, {"e", &five}});
    ASSERT_TRUE(before) << before.error();
    std::vector<std::string> held;
    for (const auto& password : *before) held.push_back(password ? password->text() : "(none)");
    EXPECT_EQ(held, (std::vector<std::string>{"(none)", "(none)", "2", "4", "(none)"}));
    const std::map<std::string, std::string> now{{"a", "1"}, {"c", "3"}, {"d", "5"}, {"e", "5"}};
    EXPECT_EQ(plain(in_file()), now);

    const std::string file = ::testkit::read_file(path);
    const fs::path temporary = store::temporary_path(path);
    fs::create_directory(temporary);
    auto refused = passwords.change_all({{"a", nullptr}, {"f", &one}});
    EXPECT_FALSE(refused);
    fs::remove(temporary);
    EXPECT_EQ(::testkit::read_file(path), file);
    EXPECT_EQ(plain((**slot.lock())->secrets), now);

    auto nothing = passwords.change_all({{"x", nullptr}});
    ASSERT_TRUE(nothing);
    EXPECT_EQ(::testkit::read_file(path), file);
    VaultSlot empty;
    SlotPasswords locked(empty);
    EXPECT_TRUE(locked.change_all({{"a", nullptr}}));
    EXPECT_EQ(locked.change_all({{"a", &one}}).error(), "Unlock the vault first.");
}

// Each change of the map whose seal can be refused, made on a vault holding a=1 and b=2.
struct RefusedChange {
    const char* name;
    std::function<Result<void>(SlotPasswords&, VaultSlot&)> change;
};

const std::vector<RefusedChange> refused_changes = {
    {"a new password over a kept one", [](SlotPasswords& p, VaultSlot&) { return p.put("a", cred::Secret("new")); }},
    {"a password for a new id", [](SlotPasswords& p, VaultSlot&) { return p.put("c", cred::Secret("3")); }},
    {"a removal", [](SlotPasswords& p, VaultSlot&) { return p.remove("a"); }},
    {"a batch",
     [](SlotPasswords& p, VaultSlot&) -> Result<void> {
         const cred::Secret nine("9");
         auto before = p.change_all({{"a", nullptr}, {"b", &nine}, {"c", &nine}});
         if (!before) return before.failure();
         return ok();
     }},
    {"a give-back",
     [](SlotPasswords& p, VaultSlot&) {
         std::vector<book::GiveBack> back;
         back.push_back(book::GiveBack{"b", cred::Secret("2"), cred::Secret("earlier")});
         back.push_back(book::GiveBack{"a", cred::Secret("1"), std::nullopt});
         return p.give_back(std::move(back));
     }},
    {"the clean-up after an unlock",
     [](SlotPasswords&, VaultSlot& slot) -> Result<void> {
         // As an unlock makes it: on the vault opened, before it is in the slot, so that the slot's lock is never
         // held while vault.json.lock is taken (the process's order is the file first, then the slot).
         std::optional<Vault> opened = std::exchange(**slot.lock(), std::nullopt);
         auto removed = keep_only(*opened, {"b"});
         **slot.lock() = std::move(opened);
         if (!removed) return removed.failure();
         return ok();
     }},
};

// For each id, what a sign-in would read from the slot, then what vault.json holds: "a=1 b=2 c=- | a=1 b=2 c=-".
std::string read_and_held(SlotPasswords& passwords, VaultSlot& slot) {
    std::string read, held;
    auto file = reload_vault(***slot.lock());
    if (!file || !*file) return "vault.json unreadable";
    for (const char* id : {"a", "b", "c"}) {
        auto one = passwords.read(id);
        read += std::string(id) + "=" + (!one ? "(" + one.error() + ")" : *one ? (*one)->text() : "-") + " ";
        auto in_file = (*file)->find(id);
        held += std::string(id) + "=" + (in_file == (*file)->end() ? "-" : in_file->second.text()) + " ";
    }
    return read + "| " + held;
}

// The change made on a fresh vault in the folder after `refuse` makes its seal fail; gives the refusal, then
// read_and_held after it.
std::string refused_then_read(const fs::path& folder, const RefusedChange& row,
                              const std::function<void(const fs::path&)>& refuse) {
    const fs::path path = folder / "vault.json";
    VaultSlot slot;
    **slot.lock() = unlocked_for_tests(path);
    SlotPasswords passwords(slot);
    if (!passwords.put("a", cred::Secret("1")) || !passwords.put("b", cred::Secret("2"))) return "not seeded";
    refuse(path);
    auto changed = row.change(passwords, slot);
    return (changed ? std::string("written") : changed.error()) + "\n" + read_and_held(passwords, slot);
}

void expect_memory_as_file(const std::string& said, const std::string& refusal) {
    const auto line = said.find('\n');
    ASSERT_NE(line, std::string::npos) << said;
    EXPECT_NE(said.substr(0, line).find(refusal), std::string::npos) << said;
    const std::string rest = said.substr(line + 1);
    const auto bar = rest.find("| ");
    ASSERT_NE(bar, std::string::npos) << said;
    EXPECT_EQ(rest.substr(0, bar), rest.substr(bar + 2)) << "what a sign-in reads is what vault.json holds";
}

// A seal refused at the write leaves the map as vault.json is: the next sign-in by each entry sends what the file
// holds, not the refused password, and a removed one is still there. Here a named pipe stands where the new file
// is made (never opened, never waited on).
TEST_F(VaultFile, ARefusedSealAtANamedPipeLeavesTheMapAsTheFileIs) {
    for (const RefusedChange& row : refused_changes) {
        SCOPED_TRACE(row.name);
        ::testkit::TempDir folder;
        const std::string said = refused_then_read(folder.path(), row, [](const fs::path& path) {
            ASSERT_EQ(::mkfifo(store::temporary_path(path).c_str(), 0600), 0);
        });
        expect_memory_as_file(said, "Invalid argument");
    }
}

// The same on a full file system: the data folder a small tmpfs of a child's own mount namespace, filled to the
// last byte before the change.
TEST_F(VaultFile, ARefusedSealOnAFullFileSystemLeavesTheMapAsTheFileIs) {
    for (const RefusedChange& row : refused_changes) {
        SCOPED_TRACE(row.name);
        ::testkit::TempDir folder;
        const std::string said = ::testkit::answer_within_memory(std::uint64_t{1} << 40, [&]() -> std::string {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("full", folder.path().c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
                return "no small file system";
            return refused_then_read(folder.path(), row, [](const fs::path& path) {
                std::FILE* filler = std::fopen((path.parent_path() / "filler").c_str(), "wb");
                if (!filler) return;
                std::setvbuf(filler, nullptr, _IONBF, 0);
                const std::vector<char> chunk(65536, 'x');
                for (std::size_t size = chunk.size(); size > 0; size /= 2)
                    while (std::fwrite(chunk.data(), 1, size, filler) == size) {}
                std::fclose(filler);
            });
        });
        if (said == "no small file system") GTEST_SKIP() << "needs a mount namespace of its own (root)";
        expect_memory_as_file(said, "No space left on device");
    }
}

TEST_F(SlotSide, ALockedOrPoisonedSlot) {
    VaultSlot empty;
    SlotPasswords locked(empty);
    EXPECT_FALSE(*locked.unlocked());
    EXPECT_EQ(locked.read("a").error(), "Unlock the vault first.");
    EXPECT_EQ(locked.read_current("a").error(), "Unlock the vault first.");
    EXPECT_EQ(locked.put("a", cred::Secret("1")).error(), "Unlock the vault first.");
    EXPECT_TRUE(locked.remove("a"));
    EXPECT_TRUE(locked.reload()) << "the reads after it say what a locked vault says";

    ::testkit::fail_while_holding(slot);
    EXPECT_EQ(passwords.unlocked().error(), "busy");
    EXPECT_EQ(passwords.put("a", cred::Secret("1")).error(), "busy");
    EXPECT_EQ(passwords.remove("a").error(), "busy");
    EXPECT_EQ(passwords.reload().error(), "busy");
}

TEST_F(VaultFile, KeepOnlyRemovesWhatTheBookNoLongerKeepsAndWritesOnlyThen) {
    Vault vault = unlocked_for_tests(path, secrets_of({{"a", "1"}, {"b", "2"}}));
    const std::string before = ::testkit::read_file(path);
    auto none_removed = keep_only(vault, {"a", "b", "c"});
    ASSERT_TRUE(none_removed);
    EXPECT_EQ(*none_removed, 0u);
    EXPECT_EQ(::testkit::read_file(path), before);

    auto removed = keep_only(vault, {"a"});
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 1u);
    EXPECT_EQ(plain(vault.secrets), (std::map<std::string, std::string>{{"a", "1"}}));
    EXPECT_EQ(plain(**reload_vault(vault)), plain(vault.secrets));
    EXPECT_NE(file_at(path).nonce, sealed::parse_sealed_file(before)->nonce);
}

// A vault.json larger than any vault is refused by its size wherever it is read, before a byte of it is held:
// one just over the limit and a sparse one of 2 GiB, at unlock and on the way of a saved password, each refused
// at once by a process whose address space has room for much less than the file.
TEST_F(VaultFile, AnOversizedFileIsRefusedByItsSizeWithinASmallMemoryBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // AddressSanitizer and ThreadSanitizer map terabytes of shadow memory at start: no address-space bound can be set
    // under them.
    GTEST_SKIP() << "an address-space limit cannot be set under the sanitizers";
#endif
    using namespace std::chrono_literals;
    const std::string too_large = "cannot read " + path.string() + ": File too large (os error 27)";
    VaultSlot slot;
    **slot.lock() = unlocked_for_tests(path);
    SlotPasswords passwords(slot);
    for (const std::uint64_t size : {most_file_bytes + 1, std::uint64_t{2} << 30}) {
        fs::resize_file(path, size);  // the rest a hole: no disk taken
        const auto start = std::chrono::steady_clock::now();
        const std::string said = ::testkit::answer_within_memory(16 << 20, [&] {
            auto unlocked = unlock_vault_job(path, cred::Secret("correct horse battery"));
            auto put = passwords.put("a", cred::Secret("1"));
            return (unlocked ? std::string("unlocked") : unlocked.error()) + "\n" +
                   (put ? std::string("put") : put.error());
        });
        EXPECT_EQ(said, too_large + "\n" + too_large) << size;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << size;
        EXPECT_EQ(fs::file_size(path), size) << "the file is left as it was";
    }
}

// A vault that would grow past what can be read again is not written: the file keeps the vault it held.
TEST_F(VaultFile, AVaultThatWouldGrowPastTheLimitIsNotWritten) {
    Vault vault = unlocked_for_tests(path, secrets_of({{"a", "1"}}));
    const std::string before = ::testkit::read_file(path);
    vault.secrets.emplace("b", cred::Secret(std::string(most_file_bytes / 2, 'x')));
    auto sealed = seal_vault(vault);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), "cannot write " + path.string() + ": File too large (os error 27)");
    EXPECT_EQ(::testkit::read_file(path), before);
}

}  // namespace
}  // namespace pellora::vault

namespace pellora::vault {
namespace {

// A vault change that the book's rename commits, stopped at each point of its journal (the process gone with
// vault.json.lock let go): the next taker of the lock settles it as the book says. The book naming the change's
// entries as written keeps the new file; naming them as they were, or not naming a new one, puts the former file
// back; entries changed since leave it standing. Nothing of the journal stays, and the map a change then works on is
// the settled file's.
TEST_F(SlotSide, AJournaledChangeLeftMidwayIsSettledByTheNextTakerOfTheLockAsTheBookSays) {
    const fs::path book_path = dir / "addressbook.json";
    const book::Entry was{"r1", "old name", "10.0.0.1", "u", book::Store::vault, ""};
    const book::Entry now{"r1", "new name", "10.0.0.1", "u", book::Store::vault, ""};
    const book::Entry fresh{"n1", "new one", "10.0.0.2", "u", book::Store::vault, ""};
    const book::Entry changed{"r1", "renamed since", "10.0.0.1", "u", book::Store::vault, ""};
    struct Row {
        const char* what;
        std::vector<book::Entry> book;  // what the book names once the change stopped
        bool sealed;                    // whether the change sealed vault.json before it stopped
        std::map<std::string, std::string> after;
    };
    const std::map<std::string, std::string> old_map{{"k", "kept"}, {"r1", "old pw"}};
    const std::map<std::string, std::string> new_map{{"k", "kept"}, {"n1", "fresh pw"}, {"r1", "new pw"}};
    const Row rows[] = {
        {"stopped before its seal", {was}, false, old_map},
        {"stopped after its seal, the book as it was", {was}, true, old_map},
        {"stopped after its seal, the book in place", {now, fresh}, true, new_map},
        {"the book in place, the replaced entry renamed since", {changed, fresh}, true, new_map},
        {"the book in place, the new entry deleted since", {now}, true, new_map},
        {"the book as it was, the replaced entry renamed since: the new one unnamed", {changed}, true, old_map},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(passwords.change_all({{"k", nullptr}, {"n1", nullptr}}));
        ASSERT_TRUE(passwords.put("k", cred::Secret("kept")));
        ASSERT_TRUE(passwords.put("r1", cred::Secret("old pw")));
        ASSERT_TRUE(
            store::write_atomically(book_path, book::book_text({was}, {}), {.most_bytes = store::not_read_back}));
        {
            SlotPasswords writer(slot);  // the process that is stopped: what it holds goes with it
            auto hold = writer.hold_file();
            ASSERT_TRUE(hold && *hold);
            ASSERT_TRUE(writer.keep_former(book_path, {{"r1", book::version_of(&was), book::version_of(&now)},
                                                       {"n1", "", book::version_of(&fresh)}}));
            if (row.sealed) {
                const cred::Secret pw("new pw"), fresh_pw("fresh pw");
                ASSERT_TRUE(writer.change_all({{"n1", &fresh_pw}, {"r1", &pw}}));
            }
            ASSERT_TRUE(store::write_atomically(book_path, book::book_text(row.book, {}),
                                                {.most_bytes = store::not_read_back}));
        }
        EXPECT_TRUE(fs::exists(path.string() + ".journal"));
        auto current = passwords.read_current("r1");  // takes the lock: settles first
        ASSERT_TRUE(current && *current) << (current ? "" : current.error());
        EXPECT_EQ((*current)->text(), row.after.at("r1"));
        EXPECT_EQ(plain(in_file()), row.after);
        EXPECT_FALSE(fs::exists(path.string() + ".journal"));
        EXPECT_FALSE(fs::exists(path.string() + ".former"));
    }
}

// The change settled by its own writer: committed, the new file stays; refused, the former file is back and the
// map this process reads is the one it holds.
TEST_F(SlotSide, AJournaledChangeSettledByItsWriterKeepsOrPutsBackTheFile) {
    for (const bool committed : {true, false}) {
        SCOPED_TRACE(committed);
        ASSERT_TRUE(passwords.put("r1", cred::Secret("old pw")));
        {
            auto hold = passwords.hold_file();
            ASSERT_TRUE(hold && *hold);
            ASSERT_TRUE(passwords.keep_former(dir / "addressbook.json", {}));
            const cred::Secret pw("new pw");
            ASSERT_TRUE(passwords.change_all({{"r1", &pw}}));
            ASSERT_TRUE(passwords.settle_former(committed));
        }
        const std::string expected = committed ? "new pw" : "old pw";
        auto memory = passwords.read("r1");
        ASSERT_TRUE(memory && *memory);
        EXPECT_EQ((*memory)->text(), expected);
        EXPECT_EQ(plain(in_file()).at("r1"), expected);
        EXPECT_FALSE(fs::exists(path.string() + ".journal"));
        EXPECT_FALSE(fs::exists(path.string() + ".former"));
    }
}

}  // namespace
}  // namespace pellora::vault

namespace pellora::vault {
namespace {

// What stands at a journal's names that this user's launcher did not leave there (another user's file, one who may
// write into the data folder; a named pipe; a link) is neither obeyed nor removed: the vault stays as it is and
// answers, and a change that would journal beside it is refused with the system's reason instead of writing
// through it or waiting on it.
TEST_F(SlotSide, WhatStandsAtAJournalsNamesThatThisUserDidNotWriteIsNeitherObeyedNorRemoved) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a file to another user";
    constexpr uid_t plain_user = 65534;
    const fs::path book_path = dir / "addressbook.json";
    const fs::path journal = path.string() + ".journal";
    const fs::path former = path.string() + ".former";
    const book::Entry was{"r1", "old name", "10.0.0.1", "u", book::Store::vault, ""};
    // A journal that, obeyed, rolls the change back: with no file before it, vault.json would go.
    auto rolling_back = [&](bool file) {
        json::Writer out;
        out.begin_object().member("book", book_path.string()).member("file", file).key("deciding").begin_array();
        out.begin_object().member("id", "r1").member("was", book::version_of(&was)).member("now", "x").end_object();
        out.end_array().end_object();
        return out.take();
    };
    const std::string rolls_back_to_nothing = rolling_back(false);
    const std::string rolls_back_to_former = rolling_back(true);
    enum class Kind { theirs, pipe, link_to_theirs, mine };
    struct Thing {
        Kind kind;
        std::string text;
    };
    struct Row {
        const char* what;
        std::optional<Thing> at_journal, at_former;
    };
    const Row rows[] = {
        {"another user's journal, no file before", Thing{Kind::theirs, rolls_back_to_nothing}, std::nullopt},
        {"another user's journal and former file", Thing{Kind::theirs, rolls_back_to_former},
         Thing{Kind::theirs, "their own vault"}},
        {"another user's former file alone", std::nullopt, Thing{Kind::theirs, "their own vault"}},
        {"a named pipe at the journal", Thing{Kind::pipe, ""}, std::nullopt},
        {"a link at the journal to another user's journal", Thing{Kind::link_to_theirs, rolls_back_to_nothing},
         std::nullopt},
        {"this user's journal, a link at the former file", Thing{Kind::mine, rolls_back_to_former},
         Thing{Kind::link_to_theirs, "their own vault"}},
        {"this user's journal, another user's former file", Thing{Kind::mine, rolls_back_to_former},
         Thing{Kind::theirs, "their own vault"}},
    };
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(passwords.put("r1", cred::Secret("old pw")));
        ASSERT_TRUE(
            store::write_atomically(book_path, book::book_text({was}, {}), {.most_bytes = store::not_read_back}));
        const std::string before = ::testkit::read_file(path);
        auto place = [&](const fs::path& name, const Thing& thing) {
            const fs::path target = elsewhere / name.filename();
            switch (thing.kind) {
                case Kind::pipe: ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); break;
                case Kind::link_to_theirs:
                    ::testkit::write_file(target, thing.text);
                    ASSERT_EQ(::chown(target.c_str(), plain_user, plain_user), 0);
                    fs::create_symlink(target, name);
                    break;
                case Kind::theirs:
                case Kind::mine: ::testkit::write_file(name, thing.text); break;
            }
            if (thing.kind != Kind::mine) { ASSERT_EQ(::lchown(name.c_str(), plain_user, plain_user), 0); }
        };
        if (row.at_journal) place(journal, *row.at_journal);
        if (row.at_former) place(former, *row.at_former);

        auto current = passwords.read_current("r1");  // takes vault.json.lock: settles what is its own first
        ASSERT_TRUE(current && *current) << (current ? "" : current.error());
        EXPECT_EQ((*current)->text(), "old pw");
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        EXPECT_EQ(::testkit::read_file(path), before);
        if (row.at_journal && row.at_journal->kind == Kind::mine) { EXPECT_FALSE(fs::exists(journal)) << "settled"; }
        for (const auto& [name, thing] : {std::pair{journal, row.at_journal}, std::pair{former, row.at_former}}) {
            if (!thing || thing->kind == Kind::mine) continue;
            struct stat seen {};
            ASSERT_EQ(::lstat(name.c_str(), &seen), 0) << name << " was removed";
            EXPECT_EQ(seen.st_uid, plain_user);
        }
        // A change that journals now is refused with the reason, never writing through what stands there.
        {
            auto hold = passwords.hold_file();
            ASSERT_TRUE(hold && *hold);
            auto kept = passwords.keep_former(book_path, {});
            ASSERT_FALSE(kept);
            EXPECT_NE(kept.error().find("cannot write"), std::string::npos) << kept.error();
            ASSERT_TRUE(passwords.settle_former(false));
        }
        EXPECT_EQ(::testkit::read_file(path), before);
        for (const fs::path& name : {journal, former}) {
            struct stat seen {};
            if (::lstat(name.c_str(), &seen) == 0) { EXPECT_EQ(seen.st_uid, plain_user) << name; }
            fs::remove(name);
        }
    }
}

}  // namespace
}  // namespace pellora::vault
