// Where an entry's password is when a save's password step is refused, and when a copy of it in the credential
// store is taken for a stray one: a refused save leaves the book and every store as they were, and a copy in the
// credential store goes only when vault.json itself holds that same password.
#include <unistd.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "testkit/store_commands_fixture.hpp"
#include "commands/entry_credentials.hpp"
#include "cred/credentials.hpp"
#include "testkit/processes.hpp"
#include "transfer/pending_import.hpp"

namespace pellora::commands {
namespace {

using testing::Process;
namespace fs = std::filesystem;

const book::Entry kept_entry{"c", "C", "10.0.0.1", "u", book::Store::credman, ""};

book::Entry in_store(book::Entry entry, book::Store store) {
    entry.store = store;
    return entry;
}

std::string entry_json(const book::Entry& entry) { return book::write_entry(entry); }

std::string save_args(const book::Entry& entry, const std::string& password = "null") {
    return R"({"req":{"entry":)" + entry_json(entry) + R"(,"password":)" + password + "}}";
}

// The credential store of the tests whose removals alone are refused, as a keyring can refuse one call of a
// change that it let through before.
class RefusingRemovals final : public cred::CredentialStore {
public:
    cred::FakeStore kept;
    bool refusing = false;

    std::optional<cred::StoreFailure> write(const cred::CredentialRecord& record,
                                            const std::vector<std::uint8_t>& blob) override {
        return kept.write(record, blob);
    }
    std::variant<cred::SecretBytes, cred::StoreFailure> read(const std::string& target) override {
        return kept.read(target);
    }
    std::optional<cred::StoreFailure> remove(const std::string& target) override {
        if (refusing) return cred::no_access_failure("the prompt was dismissed");
        return kept.remove(target);
    }
};

class PasswordCopies : public ::testing::Test {
protected:
    testkit::TempDir dir;
    fs::path book_path = dir / "addressbook.json";
    // A folder at the name of the vault's new file: its next write fails, as on a full disk.
    fs::path vault_obstacle = dir / ("vault.tmp" + std::to_string(::getpid()));
    fs::path book_obstacle = dir / ("addressbook.tmp" + std::to_string(::getpid()));

    void plant(const std::vector<book::Entry>& entries) {
        testkit::write_file(book_path, book::book_text(entries, {}));
    }
    std::string book_file() { return fs::exists(book_path) ? testkit::read_file(book_path) : "(none)"; }
    std::vector<book::Entry> entries() { return book::read_book(book_path)->entries; }

    static std::string credential(cred::CredentialStore& store, const std::string& id) {
        auto read = cred::read_entry_password(store, id);
        if (read.error) return "failed: " + *read.error;
        return read.password ? read.password->text() : "(none)";
    }
    static void keep_credential(cred::CredentialStore& store, const std::string& id, const std::string& password) {
        ASSERT_FALSE(
            store.write(cred::CredentialRecord{id, id + ".Kelvra Pellora", "", ""}, cred::utf16le_bytes(password)));
    }
};

// ----- the stray copy

// Another launcher on the same data folder, unlocked with the same vault: its own slot, the same key.
void unlock_like(Process& other, Process& p) {
    auto from = p.state.vault.lock();
    const vault::Vault& v = ***from;
    vault::Secrets secrets;
    for (const auto& [id, password] : v.secrets) secrets.emplace(id, password.copy());
    **other.state.vault.lock() = vault::Vault{v.path, v.kdf, v.key.copy(), std::move(secrets)};
}

enum class Trigger { save_again, rename, import_same };
enum class Lacking { failed_seal, removed_by_another, another_password_by_another };

struct StrayCase {
    const char* name;
    Trigger trigger;
    Lacking lacking;
};

void PrintTo(const StrayCase& c, std::ostream* out) { *out << c.name; }

class StrayCopy : public PasswordCopies, public ::testing::WithParamInterface<StrayCase> {};

// The book keeps "c" in the vault while the credential store holds its password "c0" (as an apply or a move
// stopped midway leaves it), and this launcher's vault in memory holds "c0" too, but vault.json does not: the
// credential store's copy is the only one, and it stays whatever the save or import that meets the entry.
TEST_P(StrayCopy, TheCredentialStoreCopyStaysWhenVaultJsonLacksThatPassword) {
    const StrayCase& c = GetParam();
    const book::Entry entry = in_store(kept_entry, book::Store::vault);
    plant({entry});
    Process p(dir.path());
    p.vault.unlock();
    keep_credential(*p.credentials, "c", "c0");

    switch (c.lacking) {
        case Lacking::failed_seal:
            // The person types "c0" for the entry while the vault's file cannot be written.
            fs::create_directory(vault_obstacle);
            EXPECT_FALSE(p.call("book_save", save_args(entry, R"("c0")")).ok);
            fs::remove(vault_obstacle);
            break;
        case Lacking::removed_by_another:
        case Lacking::another_password_by_another: {
            p.vault.keep("c", "c0");
            Process other(dir.path());
            unlock_like(other, p);
            if (c.lacking == Lacking::removed_by_another)
                ASSERT_TRUE(other.state.vault_passwords->remove("c"));
            else
                ASSERT_TRUE(other.state.vault_passwords->put("c", cred::Secret("v1")));
            break;
        }
    }
    auto in_memory = p.state.vault_passwords->read("c");
    const std::string in_file = p.vault.in_file("c");
    ASSERT_NE(in_file, "c0");
    if (c.lacking == Lacking::failed_seal)
        // A refused seal leaves the map as the file is: a sign-in never sends what vault.json does not hold.
        ASSERT_TRUE(in_memory && !*in_memory) << "the refused password stays out of the map";
    else
        ASSERT_TRUE(in_memory && *in_memory) << "the map in memory holds a password";

    switch (c.trigger) {
        case Trigger::save_again: EXPECT_TRUE(p.call("book_save", save_args(entry)).ok); break;
        case Trigger::rename: {
            book::Entry renamed = entry;
            renamed.name = "Renamed";
            EXPECT_TRUE(p.call("book_save", save_args(renamed)).ok);
            break;
        }
        case Trigger::import_same: {
            transfer::Payload payload;
            payload.entries = {entry};
            (*p.state.pending_import.lock())->replace(transfer::PendingImport(std::move(payload)));
            EXPECT_EQ(p.text("book_import_apply", R"({"choices":{}})"), R"({"written":0,"kept":0,"same":1,"twice":0})");
            break;
        }
    }
    EXPECT_EQ(credential(*p.credentials, "c"), "c0");
    EXPECT_EQ(p.vault.in_file("c"), in_file);
}

INSTANTIATE_TEST_SUITE_P(
    SavesAndImports, StrayCopy,
    ::testing::Values(
        StrayCase{"save_again_after_a_failed_seal", Trigger::save_again, Lacking::failed_seal},
        StrayCase{"rename_after_a_failed_seal", Trigger::rename, Lacking::failed_seal},
        StrayCase{"import_same_after_a_failed_seal", Trigger::import_same, Lacking::failed_seal},
        StrayCase{"save_again_after_another_removed_it", Trigger::save_again, Lacking::removed_by_another},
        StrayCase{"rename_after_another_removed_it", Trigger::rename, Lacking::removed_by_another},
        StrayCase{"import_same_after_another_removed_it", Trigger::import_same, Lacking::removed_by_another},
        StrayCase{"save_again_after_another_put_its_own", Trigger::save_again, Lacking::another_password_by_another},
        StrayCase{"rename_after_another_put_its_own", Trigger::rename, Lacking::another_password_by_another},
        StrayCase{"import_same_after_another_put_its_own", Trigger::import_same, Lacking::another_password_by_another}),
    [](const auto& info) { return std::string(info.param.name); });

// ----- a refused save

enum class Refusal { credential_store, credential_removal, vault_file, book_file };

struct RefusedCase {
    const char* name;
    std::optional<book::Entry> former;  // planted with its password; none for a new entry
    book::Entry saved;                  // what the save asks (an empty id for a new entry)
    const char* password;               // typed, or nullptr
    Refusal refusal;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class RefusedSave : public PasswordCopies, public ::testing::WithParamInterface<RefusedCase> {
protected:
    RefusingRemovals* store = nullptr;

    void use_store(Process& p) {
        auto made = std::make_unique<RefusingRemovals>();
        store = made.get();
        p.state.credentials = std::move(made);
    }
};

// Whatever step of the password is refused, the answer is that refusal and addressbook.json, the vault and the
// credential store are as they were: a new entry is not added, a moved one stays in its former store with its
// password there. Saved again once nothing refuses, the save lands once.
TEST_P(RefusedSave, ChangesNothingAndASecondSaveLandsOnce) {
    const RefusedCase& c = GetParam();
    plant(c.former ? std::vector<book::Entry>{*c.former} : std::vector<book::Entry>{});
    Process p(dir.path());
    use_store(p);
    p.vault.unlock();
    if (c.former && c.former->store == book::Store::vault) p.vault.keep(c.former->id, "before");
    if (c.former && c.former->store == book::Store::credman) keep_credential(*store, c.former->id, "before");
    const std::string book_before = book_file();
    const auto vault_before = p.vault.in_file();
    const std::string credential_before = c.former ? credential(*store, c.former->id) : "(none)";

    const std::string password = c.password ? std::string("\"") + c.password + "\"" : "null";
    switch (c.refusal) {
        case Refusal::credential_store:
            store->kept.fail_with(cred::no_access_failure("the prompt was dismissed"));
            break;
        case Refusal::credential_removal: store->refusing = true; break;
        case Refusal::vault_file: fs::create_directory(vault_obstacle); break;
        case Refusal::book_file: fs::create_directory(book_obstacle); break;
    }
    const Answer refused = p.call("book_save", save_args(c.saved, password));
    EXPECT_FALSE(refused.ok) << refused.text;
    store->kept.fail_with(std::nullopt);
    store->refusing = false;
    fs::remove(vault_obstacle);
    fs::remove(book_obstacle);

    EXPECT_EQ(book_file(), book_before);
    EXPECT_EQ(p.vault.in_file(), vault_before);
    if (c.former) { EXPECT_EQ(credential(*store, c.former->id), credential_before); }
    EXPECT_EQ(store->kept.size(), c.former && c.former->store == book::Store::credman ? 1u : 0u);
    std::string listed = R"({"entries":[)";
    for (const book::Entry& entry : entries()) listed += (listed.back() == '[' ? "" : ",") + entry_json(entry);
    EXPECT_TRUE(p.text("book_list", "{}").starts_with(listed + "]")) << "the list shows the book as it is";
    // A sign-in by each entry sends the password that the store its book names holds on disk.
    for (const book::Entry& entry : entries()) {
        auto login = resolve_entry_credentials(p.state, entry.id);
        ASSERT_TRUE(login) << login.error();
        const std::string sent = *login ? (*login)->password.text() : "(none)";
        EXPECT_EQ(sent, entry.store == book::Store::vault     ? p.vault.in_file(entry.id)
                        : entry.store == book::Store::credman ? credential(*store, entry.id)
                                                              : "(none)");
    }

    const Answer again = p.call("book_save", save_args(c.saved, password));
    ASSERT_TRUE(again.ok) << again.text;
    const auto after = entries();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].store, c.saved.store);
    const std::string expected = c.password ? c.password : "before";
    const std::string id = after[0].id;
    EXPECT_EQ(c.saved.store == book::Store::vault ? p.vault.in_file(id) : credential(*store, id),
              c.saved.store == book::Store::none ? "(none)" : expected);
}

const book::Entry in_vault = in_store(kept_entry, book::Store::vault);
const book::Entry in_credentials = kept_entry;
const book::Entry kept_nowhere = in_store(kept_entry, book::Store::none);
book::Entry fresh(book::Store store) {
    book::Entry entry = in_store(kept_entry, store);
    entry.id.clear();
    return entry;
}
book::Entry renamed(book::Entry entry) {
    entry.name = "Renamed";
    return entry;
}

INSTANTIATE_TEST_SUITE_P(
    PasswordSteps, RefusedSave,
    ::testing::Values(
        RefusedCase{"new_in_the_credential_store", std::nullopt, fresh(book::Store::credman), "typed",
                    Refusal::credential_store},
        RefusedCase{"new_in_the_vault", std::nullopt, fresh(book::Store::vault), "typed", Refusal::vault_file},
        RefusedCase{"renamed_with_a_new_password_in_the_credential_store", in_credentials, renamed(in_credentials),
                    "typed", Refusal::credential_store},
        RefusedCase{"new_password_in_the_vault", in_vault, renamed(in_vault), "typed", Refusal::vault_file},
        RefusedCase{"a_new_password_in_the_credential_store_whose_book_write_fails", in_credentials,
                    renamed(in_credentials), "typed", Refusal::book_file},
        RefusedCase{"moved_from_the_vault_to_the_credential_store", in_vault, in_credentials, nullptr,
                    Refusal::credential_store},
        RefusedCase{"moved_from_the_vault_whose_removal_fails", in_vault, in_credentials, nullptr, Refusal::vault_file},
        RefusedCase{"moved_from_the_credential_store_to_the_vault", in_credentials, in_vault, nullptr,
                    Refusal::credential_store},
        RefusedCase{"moved_from_the_credential_store_whose_removal_fails", in_credentials, in_vault, nullptr,
                    Refusal::credential_removal},
        RefusedCase{"moved_with_a_new_password_from_the_credential_store", in_credentials, renamed(in_vault), "typed",
                    Refusal::credential_removal},
        RefusedCase{"kept_nowhere_from_the_vault_whose_removal_fails", in_vault, kept_nowhere, nullptr,
                    Refusal::vault_file},
        RefusedCase{"kept_nowhere_from_the_credential_store", in_credentials, kept_nowhere, nullptr,
                    Refusal::credential_store}),
    [](const auto& info) { return std::string(info.param.name); });

// The save's put of its new password waits for the credential store, under the entry's lock and before the save
// takes addressbook.json.lock; meanwhile another launcher renames the entry, and its rename waits for that lock.
// Refused once the store answers, the save changes nothing; the rename then lands: it is what the book keeps, and
// the password is the one kept before.
TEST_F(PasswordCopies, AnotherLaunchersRenameWaitsForASaveHeldAtTheStoreAndLandsAfterItsRefusal) {
    plant({kept_entry});
    Process p(dir.path());
    keep_credential(*p.credentials, "c", "before");
    p.credentials->hold_writes();
    std::promise<Answer> answered;
    ASSERT_TRUE(p.dispatcher.dispatch(Call{"book_save", save_args(renamed(kept_entry), R"("typed")"), "main",
                                           [&](Answer a) { answered.set_value(std::move(a)); }}));
    ASSERT_TRUE(p.credentials->wait_for_held_calls(1, std::chrono::seconds(60)));

    Process other(dir.path());
    book::Entry theirs = kept_entry;
    theirs.name = "Theirs";
    auto their_answer = std::async(std::launch::async, [&] { return other.call("book_save", save_args(theirs)); });
    EXPECT_NE(their_answer.wait_for(std::chrono::milliseconds(200)), std::future_status::ready)
        << "the rename did not wait for the entry's lock";
    EXPECT_EQ(entries(), std::vector<book::Entry>{kept_entry});

    p.credentials->fail_with(cred::no_access_failure("the prompt was dismissed"));
    p.credentials->release();
    auto answer = answered.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(answer.get().ok);
    p.credentials->fail_with(std::nullopt);
    const Answer theirs_answered = their_answer.get();
    EXPECT_TRUE(theirs_answered.ok) << theirs_answered.text;
    EXPECT_EQ(entries(), std::vector<book::Entry>{theirs});
    EXPECT_EQ(credential(*p.credentials, "c"), "before");
}

}  // namespace
}  // namespace pellora::commands
