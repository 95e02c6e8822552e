/*
 * Checks the words a session is started with, then runs the workspace commands on a planted
 * address book. In place of the app, workspace_open starts a shell script that writes what it was
 * given into a file per entry; the tests wait for those files and compare them with the command's
 * answer. The order matters: plant() writes the book first, because process() loads the stores
 * from the folder as it builds the Process.
 */
#include "commands/workspace_commands.hpp"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "new_session/session_args.hpp"
#include "testkit/store_commands_fixture.hpp"
#include "cred/credentials.hpp"
#include "json/reader.hpp"
#include "said/said.hpp"
#include "store/lock_file.hpp"
#include "testkit/processes.hpp"
#include "testkit/testkit.hpp"

namespace pellora::commands {
namespace {

using testing::Process;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SessionArgs, TheWordsOfASessionForOneEntry) {
    EXPECT_EQ(new_session::session_args(said::Language::indonesian),
              (std::vector<std::string>{"--new-session", "--lang", "id"}));
    // An empty user adds no word at all, so the address is the last one.
    EXPECT_EQ(new_session::entry_session_args(said::Language::english, "0123456789abcdef", false, "10.0.0.1", ""),
              (std::vector<std::string>{"--new-session", "--lang", "en", "--entry", "0123456789abcdef", "--",
                                        "10.0.0.1"}));
    // The "--" comes before the address, so that one like "-x" is not taken for an option.
    EXPECT_EQ(new_session::entry_session_args(said::Language::indonesian, "e", true, "-x", "admin"),
              (std::vector<std::string>{"--new-session", "--lang", "id", "--entry", "e", "--kept-on-stdin", "--", "-x",
                                        "admin"}));
}

class WorkspaceCommands : public ::testing::Test {
protected:
    testkit::TempDir dir;
    fs::path book_path = dir / "addressbook.json";
    fs::path reports = dir / "reports";

    // Has to run before process(), which reads the book from disk.
    void plant(const std::vector<book::Entry>& entries, const std::vector<book::Workspace>& workspaces) {
        testkit::write_file(book_path, book::book_text(entries, workspaces));
    }

    // A stand-in for this executable: it reports its words, its standard input and its open descriptors into a
    // file named after its entry id, then ends.
    fs::path recorder() {
        fs::create_directories(reports);
        auto path = dir / "pellora-recorder";
        // $5 is the entry id, after --new-session, --lang, the language and --entry. Standard
        // input's target and the number of open .lock files are taken first, then the words and
        // the input are written. The report is written under a .tmp name and renamed when
        // complete, so a reader does not meet half of one.
        testkit::write_file(
            path,
            "#!/bin/sh\n"
            "out=\"" +
                reports.string() +
                "/$5\"\n"
                "case $(readlink /proc/$$/fd/0) in pipe:*) input=pipe;; *) input=$(readlink /proc/$$/fd/0);; esac\n"
                "locks=$(for f in /proc/$$/fd/*; do readlink \"$f\"; done | grep -c '\\.lock$')\n"
                "{ printf '%s|' \"$@\"; echo; cat; echo; echo \"stdin=$input locks=$locks\"; } > \"$out.tmp\"\n"
                "mv \"$out.tmp\" \"$out\"\n");
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    // Without a value for `executable`, workspace_open cannot tell which program to start. It
    // reads the field at each call, so setting it after construction is early enough.
    std::unique_ptr<Process> process(std::optional<fs::path> executable) {
        auto loaded = start::load_stores(dir.path());
        auto p = std::make_unique<Process>(dir.path(), std::move(loaded));
        const_cast<state::StartFacts&>(p->state.facts).executable = std::move(executable);
        return p;
    }
    std::map<std::string, std::string> wait_for_reports(std::size_t count) {
        std::map<std::string, std::string> found;
        // Two dozen shells on a busy machine can take long to start: two minutes for a session that never reports.
        testkit::eventually(
            [&] {
                // Each try lists the folder afresh.
                found.clear();
                if (fs::exists(reports))
                    for (const auto& item : fs::directory_iterator(reports))
                        if (item.path().extension() != ".tmp")
                            found[item.path().filename().string()] = testkit::read_file(item.path());
                // More reports than asked for end the wait as well, so checking the exact number
                // is left to the caller.
                return found.size() >= count;
            },
            std::chrono::minutes(2));
        return found;
    }
};

TEST_F(WorkspaceCommands, SaveCleansTheEntriesAndDeleteAnswersNull) {
    plant({book::Entry{"a", "A", "10.0.0.1", "", book::Store::none, ""},
           book::Entry{"b", "B", "10.0.0.2", "", book::Store::none, ""}},
          {});
    auto p = process(std::nullopt);
    // "x" names no entry and the second "b" is a repeat, so ["b","x","b","a"] is saved as
    // ["b","a"]. The name loses its outer spaces but keeps its markup, and the empty id is
    // replaced by a new one.
    auto saved =
        p->text("workspace_save", R"({"workspace":{"id":"","name":" <b>Lab</b> ","entries":["b","x","b","a"]}})");
    // The matches point into `saved`, which therefore has to live until the id is used for the
    // delete below.
    std::smatch id;
    ASSERT_TRUE(
        std::regex_match(saved, id,
                         std::regex(R"re(\{"id":"([0-9a-f]{16})","name":"<b>Lab</b>","entries":\["b","a"\]\})re")))
        << saved;
    // A name of spaces alone is empty once trimmed.
    EXPECT_EQ(p->text("workspace_save", R"({"workspace":{"id":"","name":"  ","entries":[]}})"),
              "refused: A workspace needs a name.");
    EXPECT_EQ(p->text("workspace_save", R"({"workspace":{"id":"","name":"n"}})"),
              "refused: invalid args `workspace` for command `workspace_save`: missing field `entries`");
    const std::string before = testkit::read_file(book_path);
    // Deleting an id the book does not hold is no failure, and the file keeps its bytes.
    EXPECT_EQ(p->text("workspace_delete", R"({"id":"nothing"})"), "null");
    EXPECT_EQ(testkit::read_file(book_path), before);
    EXPECT_EQ(p->text("workspace_delete", R"({"id":")" + id[1].str() + R"("})"), "null");
    EXPECT_EQ(book::read_book(book_path)->workspaces.size(), 0u);
}

TEST_F(WorkspaceCommands, OpenStartsOneSessionPerEntryWithItsPasswordOnStandardInputOnly) {
    // One entry for each outcome: vault and credential store, each with and without a kept
    // password, and an entry that keeps none. The id "gone" in the workspace matches no entry and
    // is dropped silently, so five sessions start, not six.
    plant({book::Entry{"v1", "Vault kept", "10.0.0.1", "admin", book::Store::vault, ""},
           book::Entry{"v2", "Vault empty", "10.0.0.2", "admin", book::Store::vault, ""},
           book::Entry{"c1", "Cred kept", "router.lan:8443", "root", book::Store::credman, ""},
           book::Entry{"c2", "Cred empty", "10.0.0.4", "root", book::Store::credman, ""},
           book::Entry{"n1", "<i>None</i>", "02-1A-2B-3C-4D-5E", "", book::Store::none, ""}},
          {book::Workspace{"w", "W", {"v1", "gone", "v2", "c1", "c2", "n1"}}});
    auto p = process(recorder());
    p->vault.unlock();
    // The password is not plain ASCII, so the report also shows that its bytes arrive unchanged.
    p->vault.keep("v1", "vault pässword");
    ASSERT_TRUE(book::put_entry_password(p->state.keepers(), book::Entry{"c1", "", "", "", book::Store::credman, ""},
                                         cred::Secret("cred password")));
    // A lock file this process holds while it starts the sessions stays its own.
    auto lock = store::lock_store_file(book_path, said::book_busy);
    ASSERT_TRUE(lock);

    // `waiting` holds names, not ids, in the workspace's order. "Cred kept" is missing from it
    // although it is handed nothing: its session reads the credential store itself.
    EXPECT_EQ(p->text("workspace_open", R"({"id":"w","lang":"id"})"),
              R"({"started":5,"waiting":["Vault empty","Cred empty","<i>None</i>"],"left_out":0})");
    auto found = wait_for_reports(5);
    ASSERT_EQ(found.size(), 5u);
    // The password is followed by two line ends: one sent by the command, one from the script's
    // own echo. locks=0 shows that the session did not inherit the lock held above.
    EXPECT_EQ(found["v1"],
              "--new-session|--lang|id|--entry|v1|--kept-on-stdin|--|10.0.0.1|admin|\n"
              "vault pässword\n\nstdin=pipe locks=0\n");
    // With nothing to hand over there is no --kept-on-stdin, and standard input is /dev/null, so
    // the script's cat adds nothing.
    EXPECT_EQ(found["v2"], "--new-session|--lang|id|--entry|v2|--|10.0.0.2|admin|\n\nstdin=/dev/null locks=0\n");
    EXPECT_EQ(found["c1"], "--new-session|--lang|id|--entry|c1|--|router.lan:8443|root|\n\nstdin=/dev/null locks=0\n");
    EXPECT_EQ(found["n1"], "--new-session|--lang|id|--entry|n1|--|02-1A-2B-3C-4D-5E|\n\nstdin=/dev/null locks=0\n");
    for (const auto& [id, report] : found) {
        // The reports contain the words as well as the input, so this also catches a password
        // passed on the command line.
        EXPECT_EQ(report.find("cred password"), std::string::npos) << id;
        if (id != "v1") { EXPECT_EQ(report.find("vault pässword"), std::string::npos) << id; }
    }
    // Every started session was collected: no child is left, ended or not.
    EXPECT_TRUE(testkit::no_children_soon());
}

TEST_F(WorkspaceCommands, OpenStartsAtMost24AndTheLanguageIsEnglishUnlessId) {
    std::vector<book::Entry> entries;
    std::vector<std::string> ids;
    // Thirty entries against the limit of 24: e0 to e23 start and six are left out.
    for (int i = 0; i < 30; ++i) {
        entries.push_back(book::Entry{"e" + std::to_string(i), "E" + std::to_string(i),
                                      "10.0.1." + std::to_string(i + 1), "u", book::Store::none, ""});
        ids.push_back(entries.back().id);
    }
    std::vector<std::string> some_gone = ids;
    // Ids without an entry are dropped before the limit is applied: 30 less 8 leaves 22, which
    // fits under 24, so none is left out.
    for (int i = 0; i < 8; ++i) some_gone[i] = "gone" + std::to_string(i);
    plant(entries, {book::Workspace{"all", "All", ids}, book::Workspace{"some", "Some", some_gone},
                    book::Workspace{"none", "None", {}}});
    auto p = process(recorder());
    // The language code is matched by case: "ID" is not "id" and falls back to English.
    auto all = p->text("workspace_open", R"({"id":"all","lang":"ID"})");
    EXPECT_TRUE(all.starts_with(R"({"started":24,"waiting":["E0",)")) << all;
    EXPECT_TRUE(all.ends_with(R"("E23"],"left_out":6})")) << all;
    auto found = wait_for_reports(24);
    EXPECT_EQ(found.size(), 24u);
    EXPECT_TRUE(found["e0"].starts_with("--new-session|--lang|en|")) << found["e0"];
    // e24 is the first entry past the limit.
    EXPECT_EQ(found.count("e24"), 0u);

    auto some = p->text("workspace_open", R"({"id":"some","lang":"de"})");
    EXPECT_TRUE(some.starts_with(R"({"started":22,)")) << some;
    EXPECT_TRUE(some.ends_with(R"(,"left_out":0})")) << some;
    // A workspace without entries opens successfully and starts nothing, while an unknown
    // workspace id is refused.
    EXPECT_EQ(p->text("workspace_open", R"({"id":"none","lang":"en"})"), R"({"started":0,"waiting":[],"left_out":0})");
    EXPECT_EQ(p->text("workspace_open", R"({"id":"nothing","lang":"en"})"), "refused: that address book entry is gone");
}

TEST_F(WorkspaceCommands, OpenRefusals) {
    plant({book::Entry{"a", "Alpha", "10.0.0.1", "", book::Store::none, ""}}, {book::Workspace{"w", "W", {"a"}}});
    // The path is known but no program is there, so the refusal comes from starting the session
    // and names the entry it was for.
    auto missing = process(dir / "no-such-program");
    EXPECT_EQ(missing->text("workspace_open", R"({"id":"w","lang":"en"})"),
              "refused: cannot start a session for Alpha: No such file or directory (os error 2)");
    auto unknown = process(std::nullopt);
    auto answer = unknown->text("workspace_open", R"({"id":"w","lang":"en"})");
    // Only the beginning is compared; the reason after it comes from the lookup of the running
    // executable.
    EXPECT_TRUE(answer.starts_with("refused: where this app is is unknown: ")) << answer;
    EXPECT_EQ(unknown->text("workspace_open", R"({"id":"w"})"),
              "refused: invalid args `lang` for command `workspace_open`: command workspace_open missing required "
              "key lang");
}

}  // namespace
}  // namespace pellora::commands
