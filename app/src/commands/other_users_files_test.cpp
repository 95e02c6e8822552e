// Files of another user in the data folder (one who may write into it): whatever its name, such a file is neither
// obeyed nor removed. A record of owed credential-store removals, the older shared record, a named pipe at a
// record's name: the item it names stays, and so does the file. A lock file that this user may not open: every
// command answers, those that need the lock with "cannot open" and the system's reason, with nothing written, the
// others done. The same files of this user are obeyed (a record, the shared one) or used (a lock file) as ever.
//
// The commands run in a child as a plain user, on a data folder of that user's; the other user is root, who planted
// the file: as the tests run as root, that is the one way to meet a file one may not open.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "book/book_file.hpp"
#include "book/owed_passwords.hpp"
#include "cred/credentials.hpp"
#include "testkit/processes.hpp"
#include "testkit/store_commands_fixture.hpp"
#include "testkit/testkit.hpp"

namespace pellora::commands {
namespace {

namespace fs = std::filesystem;
using testing::Process;

constexpr uid_t plain_user = 65534;

bool become_plain_user() {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(plain_user, plain_user, plain_user) == 0 &&
           ::setresuid(plain_user, plain_user, plain_user) == 0;
}

// The ids of the book: "x" kept in the credential store, "v" in the vault, "d" nowhere; "gone" is named by no
// entry, its item owed a removal by the records planted.
const char* const kept_id = "00000000000000c1";
const char* const vault_id = "00000000000000c2";
const char* const nowhere_id = "00000000000000c3";
const char* const gone_id = "00000000000000c4";

std::string save_args(const std::string& id, book::Store store, const std::string& password) {
    return R"({"req":{"entry":)" + book::write_entry(book::Entry{id, "n", "10.0.0.1", "u", store, ""}) +
           R"(,"password":)" + password + "}}";
}

struct Kind {
    const char* name;
    // The file planted beside the book, given the book's path; gives its path.
    std::function<fs::path(const fs::path& book_path)> plant;
    bool a_record;          // it names "gone" for removal
    bool a_lock;            // a lock file: "cannot open" for the commands that need it, when another user's
    const char* needed_by;  // for a lock: the commands refused, as the letters of their answers below
};

// A record as this version writes it, at a name of its own, owing the removal of "gone".
fs::path plant_record(const fs::path& book_path) {
    const fs::path path = book_path.parent_path() / "addressbook.owed.4242.00000000000000ab";
    testkit::write_file(path,
                        "{\"folder\":\"" + book::folder_identity(book_path) + "\"}\n{\"id\":\"" + gone_id + "\"}\n");
    return path;
}

// The older versions' one shared record, owing the same.
fs::path plant_shared_record(const fs::path& book_path) {
    const fs::path path = book_path.parent_path() / "addressbook.owed";
    testkit::write_file(path, "{\"folder\":\"" + book::folder_identity(book_path) + "\",\"owed\":[{\"id\":\"" +
                                  gone_id + "\",\"store\":\"credman\"}]}");
    return path;
}

fs::path plant_pipe(const fs::path& book_path) {
    const fs::path path = book_path.parent_path() / "addressbook.owed.4243.00000000000000ac";
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
}

std::function<fs::path(const fs::path&)> plant_lock(const char* name) {
    return [name](const fs::path& book_path) {
        const fs::path path = book_path.parent_path() / name;
        testkit::write_file(path, "");
        return path;
    };
}

// The commands each row runs, in this order, their answers said as one letter each: s (a save of a new password in
// the credential store), v (a save of a password into the vault), d (a delete of the entry kept nowhere), e (an
// export with passwords).
const Kind kinds[] = {
    {"a_record", plant_record, true, false, ""},
    {"the_older_shared_record", plant_shared_record, true, false, ""},
    {"a_named_pipe_at_a_records_name", plant_pipe, false, false, ""},
    {"the_entries_lock_file", plant_lock("addressbook.entries.lock"), false, true, "svde"},
    {"the_books_lock_file", plant_lock("addressbook.json.lock"), false, true, "svd"},
    {"the_vaults_lock_file", plant_lock("vault.json.lock"), false, true, "ve"},
    {"the_pin_stores_lock_file", plant_lock("pins-by-device.json.lock"), false, true, "d"},
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

class OtherUsersFiles : public ::testing::TestWithParam<std::tuple<Kind, bool>> {};

TEST_P(OtherUsersFiles, AreNeitherObeyedNorRemovedAndEveryCommandAnswers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as two users";
    const auto& [kind, another_users] = GetParam();
    testkit::TempDir dir;
    const fs::path data = dir / "data";
    fs::create_directories(data);
    const fs::path book_path = data / "addressbook.json";
    testkit::write_file(book_path,
                        book::book_text({book::Entry{kept_id, "X", "10.0.0.1", "u", book::Store::credman, ""},
                                         book::Entry{vault_id, "V", "10.0.0.2", "u", book::Store::vault, ""},
                                         book::Entry{nowhere_id, "D", "10.0.0.3", "u", book::Store::none, ""}},
                                        {}));
    const fs::path planted = kind.plant(book_path);
    // Everything is the plain user's, the file planted too unless it is another user's (root's): readable by all for
    // a record, so that only its owner tells it from one of this user's; a lock file as its owner alone may open it.
    fs::permissions(dir.path(), fs::perms(0755));
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
        if (entry.path() != planted || !another_users) {
            ASSERT_EQ(::lchown(entry.path().c_str(), plain_user, plain_user), 0) << entry.path();
        }
    }
    ASSERT_EQ(::chown(data.c_str(), plain_user, plain_user), 0);
    if (another_users && !kind.a_lock && fs::is_regular_file(planted)) { ASSERT_EQ(::chmod(planted.c_str(), 0644), 0); }
    if (another_users && kind.a_lock) { ASSERT_EQ(::chmod(planted.c_str(), 0600), 0); }
    const std::string book_before = testkit::read_file(book_path);

    const std::string said = testkit::answer_within_memory(std::uint64_t{1} << 30, [&]() -> std::string {
        if (!become_plain_user()) return "cannot become a plain user";
        Process p(data);
        p.vault.unlock();
        for (const auto& [id, password] : {std::pair{kept_id, "p0"}, std::pair{gone_id, "left"}})
            if (p.credentials->write(cred::CredentialRecord{id, std::string(id) + ".Kelvra Pellora", "", ""},
                                     cred::utf16le_bytes(password)))
                return "cannot plant";
        const Answer answers[] = {
            p.call("book_save", save_args(kept_id, book::Store::credman, R"("p1")")),
            p.call("book_save", save_args(vault_id, book::Store::vault, R"("pv")")),
            p.call("book_delete", std::string(R"({"id":")") + nowhere_id + R"("})"),
            p.call("book_export", R"({"passphrase":"correct horse battery","withPasswords":true})"),
        };
        std::string out;
        for (const Answer& answer : answers) out += (answer.ok ? "done" : answer.text) + "\n";
        out += "x:" + testing::stored_password(*p.credentials, kept_id) +
               " gone:" + testing::stored_password(*p.credentials, gone_id);
        return out;
    });

    const std::string refused = "cannot open " + planted.string() + ": Permission denied (os error 13)";
    const char letters[] = {'s', 'v', 'd', 'e'};
    std::string expected;
    for (char letter : letters) {
        const bool needs =
            another_users && kind.a_lock && std::string(kind.needed_by).find(letter) != std::string::npos;
        expected += (needs ? refused : std::string("done")) + "\n";
    }
    const bool saved = !(another_users && kind.a_lock && std::string(kind.needed_by).find('s') != std::string::npos);
    // The item a record names goes only when the record is this user's.
    const bool obeyed = kind.a_record && !another_users;
    expected += std::string("x:") + (saved ? "p1" : "p0") + " gone:" + (obeyed ? "(none)" : "left");
    EXPECT_EQ(said, expected);

    // Another user's file is where it was, as it was; of this user's, a record obeyed goes, and so does a pipe at a
    // record's name; a lock file stays.
    struct stat seen {};
    const bool stays = another_users || kind.a_lock;
    EXPECT_EQ(::lstat(planted.c_str(), &seen) == 0, stays) << planted;
    if (stays) { EXPECT_EQ(seen.st_uid, another_users ? 0u : plain_user); }
    // A command refused by a lock wrote nothing in the book.
    if (another_users && kind.a_lock && std::string(kind.needed_by).find('d') != std::string::npos) {
        auto book = book::read_book(book_path);
        ASSERT_TRUE(book) << book.error();
        EXPECT_EQ(book->entries.size(), 3u);
        if (std::string(kind.needed_by).find('s') != std::string::npos) {
            EXPECT_EQ(testkit::read_file(book_path), book_before);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(KindsAndOwners, OtherUsersFiles,
                         ::testing::Combine(::testing::ValuesIn(kinds), ::testing::Bool()), [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_of_another_user" : "_of_this_user");
                         });

}  // namespace
}  // namespace pellora::commands
