// The commands that call the credential store, while its calls are held as a locked keyring holds them until
// the person answers its unlock prompt: the dispatcher returns at once, the held call waits off the caller's
// thread while the caller's other calls are answered, and once the store answers, the held call ends as it
// would have. Saves and deletes of one process still follow one another, and the close waits for them. A second
// launcher on the same data folder changes the book while this one's import waits for the store: the import keeps
// its new passwords before it takes addressbook.json.lock, so the other's change is made at once.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>

#include "testkit/store_commands_fixture.hpp"
#include "book/book_file.hpp"
#include "book/entry_locks.hpp"
#include "book/owed_passwords.hpp"
#include "cred/credentials.hpp"
#include "said/said.hpp"
#include "transfer/pending_import.hpp"

namespace pellora::commands {
namespace {

using namespace std::chrono_literals;
using testing::Process;
namespace fs = std::filesystem;

std::string save_args(const std::string& id, const std::string& store, const std::string& password) {
    return R"({"req":{"entry":{"id":")" + id + R"(","name":"n","address":"10.0.0.1","user":"u","store":")" + store +
           R"("},"password":)" + password + "}}";
}

// One call's answer, whenever and wherever it comes.
class Pending {
public:
    Reply reply() {
        return [promise = promise_](Answer answer) { promise->set_value(std::move(answer)); };
    }
    bool answered_within(std::chrono::milliseconds within) {
        return answer_.wait_for(within) == std::future_status::ready;
    }
    Answer answer() { return answered_within(30s) ? answer_.get() : Answer{false, "no answer"}; }

private:
    std::shared_ptr<std::promise<Answer>> promise_ = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answer_ = promise_->get_future();
};

class HeldCredentials : public ::testing::Test {
protected:
    testkit::TempDir dir;
    std::unique_ptr<Process> p = process();
    // Several blocking threads, as the program has, so that a second call is not held up by the pool alone.
    runtime::Runtime runtime{2, 4};
    Dispatcher dispatcher{p->state, p->windows, runtime};

    // Whatever a failed check left waiting goes on, so that the runtime can stop.
    void TearDown() override { p->credentials->release(); }

    // A book whose entry "c" keeps its password in the credential store, and a workspace holding it.
    std::unique_ptr<Process> process() {
        testkit::write_file(dir / "addressbook.json",
                            book::book_text({book::Entry{"c", "C", "10.0.0.1", "admin", book::Store::credman, ""}},
                                            {book::Workspace{"w", "W", {"c"}}}));
        auto made = std::make_unique<Process>(dir.path());
        // Sessions a workspace starts end at once.
        const_cast<state::StartFacts&>(made->state.facts).executable = fs::path("/bin/true");
        EXPECT_FALSE(made->credentials->write(cred::CredentialRecord{"c", "c.Kelvra Pellora", "", ""},
                                              cred::utf16le_bytes("kept password")));
        return made;
    }

    Answer call(const std::string& command, const std::string& arguments) {
        return testing::call_and_wait(dispatcher, command, arguments);
    }

    // Dispatches the call as the window's thread does; false when the dispatcher did not return within a minute
    // (the store is then released, so that the test ends). The wait ends as soon as it returns: the minute is
    // room for a busy machine, and a dispatcher that waits for the held store never returns within it.
    bool dispatch_returns(const std::string& command, const std::string& arguments, Pending& pending) {
        return dispatch_returns(dispatcher, command, arguments, pending);
    }
    bool dispatch_returns(Dispatcher& on, const std::string& command, const std::string& arguments, Pending& pending) {
        auto dispatched = std::async(std::launch::async, [&] {
            return on.dispatch(Call{command, arguments, "main", pending.reply()});
        });
        if (dispatched.wait_for(60s) == std::future_status::ready) return dispatched.get();
        p->credentials->release();
        return false;
    }

    std::string kept(const std::string& id) {
        auto read = cred::read_entry_password(*p->state.credentials, id);
        if (read.error) return "failed: " + *read.error;
        return read.password ? read.password->text() : "(none)";
    }
};

struct HeldCase {
    const char* name;
    const char* command;
    std::string arguments;
    bool (*answered)(const Answer&);
    const char* kept_after;  // what the store keeps for "c" once the call has ended
    // The call is made by a second launcher on the same data folder while this one's import apply waits for the
    // store with its new passwords, before it takes addressbook.json.lock: the call is answered without waiting.
    bool by_another_while_applying = false;
};

void PrintTo(const HeldCase& held, std::ostream* out) { *out << held.name; }

class HeldCall : public HeldCredentials, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldCall, WaitsOffTheCallersThreadWhileOtherCallsAreAnswered) {
    const HeldCase& held = GetParam();
    p->vault.unlock();
    p->credentials->hold();

    Pending applied;
    std::unique_ptr<Process> another;
    std::optional<Dispatcher> another_dispatcher;
    Dispatcher* caller = &dispatcher;
    if (held.by_another_while_applying) {
        transfer::Payload payload;
        payload.entries = {book::Entry{"x", "X", "10.0.0.2", "admin", book::Store::credman, ""}};
        payload.passwords.emplace("x", cred::Secret("imported password"));
        (*p->state.pending_import.lock())->replace(transfer::PendingImport(std::move(payload)));
        ASSERT_TRUE(dispatch_returns("book_import_apply", R"({"choices":{}})", applied));
        ASSERT_TRUE(p->credentials->wait_for_held_calls(1, 60s)) << "the apply never reached the store";
        another = std::make_unique<Process>(dir.path());
        another_dispatcher.emplace(another->state, another->windows, runtime);
        caller = &*another_dispatcher;
    }

    Pending pending;
    ASSERT_TRUE(dispatch_returns(*caller, held.command, held.arguments, pending)) << "the dispatcher waited";
    if (!held.by_another_while_applying) {
        ASSERT_TRUE(p->credentials->wait_for_held_calls(1, 60s)) << "the call never reached the store";
    }
    // Another launcher's call is answered while the store still holds the apply's call; this one's waits.
    std::optional<Answer> early;
    if (held.by_another_while_applying) {
        early = pending.answer();
        EXPECT_FALSE(applied.answered_within(0ms));
    } else {
        EXPECT_FALSE(pending.answered_within(100ms));
    }

    const Answer listed = testing::call_and_wait(*caller, "book_list", "{}");
    EXPECT_TRUE(listed.ok && listed.text.starts_with(R"({"entries":[)")) << listed.text;
    EXPECT_EQ(testing::call_and_wait(*caller, "vault_state", "{}").ok, true);
    if (!held.by_another_while_applying) { EXPECT_FALSE(pending.answered_within(0ms)); }

    p->credentials->release();
    const Answer answer = early ? *early : pending.answer();
    EXPECT_TRUE(held.answered(answer)) << answer.text;
    EXPECT_EQ(kept("c"), held.kept_after);
    if (held.by_another_while_applying) { EXPECT_TRUE(applied.answer().ok); }
}

INSTANTIATE_TEST_SUITE_P(
    CredentialStoreCalls, HeldCall,
    ::testing::Values(
        HeldCase{"save", "book_save", save_args("c", "credman", R"("new password")"),
                 [](const Answer& a) { return a.ok && a.text.find(R"("id":"c")") != std::string::npos; },
                 "new password"},
        HeldCase{"delete", "book_delete", R"({"id":"c"})", [](const Answer& a) { return a.ok && a.text == "null"; },
                 "(none)"},
        HeldCase{"workspace", "workspace_open", R"({"id":"w","lang":"en"})",
                 [](const Answer& a) { return a.ok && a.text == R"({"started":1,"waiting":[],"left_out":0})"; },
                 "kept password"},
        HeldCase{"export", "book_export", R"({"passphrase":"correct horse battery","withPasswords":true})",
                 [](const Answer& a) { return a.ok && a.text.find(".pelbook") != std::string::npos; }, "kept password"},
        HeldCase{"workspace_save_by_another_while_applying", "workspace_save",
                 R"({"workspace":{"id":"w2","name":"Second","entries":["c"]}})",
                 [](const Answer& a) { return a.ok && a.text == R"({"id":"w2","name":"Second","entries":["c"]})"; },
                 "kept password", true},
        HeldCase{"workspace_delete_by_another_while_applying", "workspace_delete", R"({"id":"w"})",
                 [](const Answer& a) { return a.ok && a.text == "null"; }, "kept password", true}),
    [](const auto& info) { return std::string(info.param.name); });

struct HeldRoad {
    const char* name;
    book::Entry imported;  // the export's one entry, with the password "imported password"
    const char* choices;
    bool leaves_a_record;    // a killed import's record owes the removal of an item no entry names
    bool writes_held;        // the import's puts are held (before the book's lock), else its removals
    bool another_imports;    // another launcher applies the same file while this apply's calls are held
    const char* written;     // how the apply's answer starts
    const char* kept_after;  // what the store keeps for the entry at 10.0.0.1 once the import has ended
};

// The import's credential-store calls that come after its book is written, or before it takes the book's lock,
// held as a locked keyring holds them: another launcher's save (or its import of the same file) on the same data
// folder answers meanwhile, and once the store answers, the import lands whole and leaves nothing owed: every
// entry of the book has its password, no item is left that no entry names, and a replaced entry is where it was,
// under its id, in its workspace.
TEST_F(HeldCredentials, AnotherLaunchersSaveAnswersWhileAnImportsRemovalsAreHeld) {
    const book::Entry replaced{"other", "Replaced", "10.0.0.1", "admin", book::Store::credman, ""};
    const HeldRoad roads[] = {
        {"the_sweep_of_a_killed_imports_record", book::Entry{"x", "X", "10.0.0.2", "admin", book::Store::credman, ""},
         "{}", true, false, false, R"({"written":1,)", "kept password"},
        {"two_imports_of_one_file", book::Entry{"y", "Y", "10.0.0.3", "admin", book::Store::credman, ""}, "{}", false,
         true, true, R"({"written":0,)", "kept password"},
        {"a_replaced_conflicts_item_written_over", replaced, R"({"other":"replace"})", false, true, false,
         R"({"written":1,)", "imported password"},
        {"a_move_into_the_vault", book::Entry{"other", "Moved", "10.0.0.1", "admin", book::Store::vault, ""},
         R"({"other":"replace"})", false, false, false, R"({"written":1,)", "(none)"},
    };
    p->vault.unlock();
    // A launcher that lives through the table, whose import lands beside this one's: its credential store is its
    // own, and keeps what it imports.
    Process importer(dir.path());
    auto pending_of = [](const HeldRoad& road) {
        transfer::Payload payload;
        payload.entries = {road.imported};
        payload.passwords.emplace(road.imported.id, cred::Secret("imported password"));
        return transfer::PendingImport(std::move(payload));
    };
    auto kept_anywhere = [&](const std::string& id) {
        const std::string here = kept(id);
        if (here != "(none)") return here;
        auto read = cred::read_entry_password(*importer.state.credentials, id);
        return read.password ? read.password->text() : std::string("(none)");
    };
    for (const HeldRoad& road : roads) {
        SCOPED_TRACE(road.name);
        auto before = book::read_book(dir / "addressbook.json");
        ASSERT_TRUE(before) << before.error();
        const std::string first_id = before->entries.front().id;
        if (road.leaves_a_record) {
            ASSERT_FALSE(p->credentials->write(cred::CredentialRecord{"dead", "dead.Kelvra Pellora", "", ""},
                                               cred::utf16le_bytes("left")));
            auto left = book::OwedRecord::make(dir / "addressbook.json");
            ASSERT_TRUE(left) << left.error();
            ASSERT_TRUE(left->owe({{"dead", {}}}));
        }
        (*p->state.pending_import.lock())->replace(pending_of(road));

        if (road.writes_held)
            p->credentials->hold_writes();
        else
            p->credentials->hold_removals();
        Pending applied;
        ASSERT_TRUE(dispatch_returns("book_import_apply", std::string(R"({"choices":)") + road.choices + "}", applied));
        ASSERT_TRUE(p->credentials->wait_for_held_calls(1, 60s)) << "the apply never reached a held call";

        if (road.another_imports) {
            (*importer.state.pending_import.lock())->replace(pending_of(road));
            const Answer imported =
                importer.call("book_import_apply", std::string(R"({"choices":)") + road.choices + "}");
            EXPECT_TRUE(imported.ok && imported.text.starts_with(R"({"written":1,)")) << imported.text;
        }
        Process another(dir.path());
        const Answer saved =
            another.call("workspace_save", R"({"workspace":{"id":"w2","name":"Second","entries":[]}})");
        EXPECT_TRUE(saved.ok) << saved.text;
        EXPECT_FALSE(applied.answered_within(0ms));

        p->credentials->release();
        const Answer answer = applied.answer();
        EXPECT_TRUE(answer.ok && answer.text.starts_with(road.written)) << answer.text;
        EXPECT_EQ(kept("dead"), "(none)");
        auto book = book::read_book(dir / "addressbook.json");
        ASSERT_TRUE(book) << book.error();
        const book::Entry& first = book->entries.front();
        EXPECT_EQ(first.address, "10.0.0.1");
        EXPECT_EQ(first.id, first_id);
        EXPECT_EQ(kept(first.id), road.kept_after);
        EXPECT_EQ(book->workspaces.size(), 2u);
        for (const book::Workspace& workspace : book->workspaces)
            if (workspace.id == "w") { EXPECT_EQ(workspace.entries, std::vector<std::string>{first.id}); }
        // Every entry kept in the credential store has its password there, and nothing else is kept.
        std::size_t in_store = 0;
        for (const book::Entry& entry : book->entries) {
            if (entry.store != book::Store::credman) continue;
            ++in_store;
            EXPECT_NE(kept_anywhere(entry.id), "(none)") << entry.id;
        }
        EXPECT_EQ(p->credentials->size() + importer.credentials->size(), in_store);
        for (const auto& file : fs::directory_iterator(dir.path()))
            EXPECT_FALSE(file.path().filename().string().starts_with("addressbook.owed")) << file.path();
        ASSERT_TRUE(call("workspace_delete", R"({"id":"w2"})").ok);
    }
}

// The records of owed credential-store work beside the book.
std::size_t owed_records(const fs::path& dir) {
    std::size_t found = 0;
    for (const auto& file : fs::directory_iterator(dir))
        found += file.path().filename().string().starts_with("addressbook.owed") ? 1 : 0;
    return found;
}

// The import that waits to be applied before the next command, when one does.
enum class Waiting {
    nothing,
    new_entry,      // a new entry whose password goes into the credential store
    same_entry,     // "c" as the book has it: nothing to write in any store
    kept_conflict,  // "c" changed, and the person keeps the book's: nothing to write in any store
};

struct NextOpen {
    const char* name;
    const char* command;
    std::string arguments;
    Waiting imports = Waiting::nothing;
    book::Store c_keeps = book::Store::credman;  // where the entry left beside the deleted one keeps its password
    // The command needs nothing of the credential store, and makes what is owed there as far as the store answers
    // unopened: the keyring is unlocked meanwhile, as the person may unlock it for another program.
    bool unopened = false;
    const char* answered = nullptr;  // the answer, when the row says it
};

// A delete whose removal the store refuses after the book was written without the entry leaves the removal owed;
// the next command of the same launcher that opens the store makes it, whichever command that is, and so does a
// command that would have opened it had it anything to read or write there.
TEST(OwedAtTheNextOpen, TheNextCommandThatOpensTheStoreMakesTheOwedRemoval) {
    const std::string with_passwords = R"({"passphrase":"correct horse battery","withPasswords":true})";
    const NextOpen rows[] = {
        {"save", "book_save", save_args("c", "credman", R"("new password")")},
        {"delete", "book_delete", R"({"id":"c"})"},
        {"export_with_passwords", "book_export", with_passwords},
        {.name = "export_with_passwords_none_in_the_store",
         .command = "book_export",
         .arguments = with_passwords,
         .c_keeps = book::Store::vault,
         .unopened = true},
        {.name = "export_with_passwords_none_kept",
         .command = "book_export",
         .arguments = with_passwords,
         .c_keeps = book::Store::none,
         .unopened = true},
        {"workspace_open", "workspace_open", R"({"id":"w","lang":"en"})"},
        {"import", "book_import_apply", R"({"choices":{}})", Waiting::new_entry},
        {.name = "import_with_nothing_to_write",
         .command = "book_import_apply",
         .arguments = R"({"choices":{}})",
         .imports = Waiting::same_entry,
         .unopened = true,
         .answered = R"({"written":0,"kept":0,"same":1,"twice":0})"},
        {.name = "import_keeping_the_conflict",
         .command = "book_import_apply",
         .arguments = R"({"choices":{}})",
         .imports = Waiting::kept_conflict,
         .unopened = true,
         .answered = R"({"written":0,"kept":1,"same":0,"twice":0})"},
    };
    for (const NextOpen& row : rows) {
        SCOPED_TRACE(row.name);
        testkit::TempDir dir;
        testkit::write_file(dir / "addressbook.json",
                            book::book_text({book::Entry{"c", "C", "10.0.0.1", "admin", row.c_keeps, ""},
                                             book::Entry{"d", "D", "10.0.0.4", "admin", book::Store::credman, ""}},
                                            {book::Workspace{"w", "W", {"c"}}}));
        Process p(dir.path());
        const_cast<state::StartFacts&>(p.state.facts).executable = fs::path("/bin/true");
        ASSERT_FALSE(p.credentials->write(cred::CredentialRecord{"d", "d.Kelvra Pellora", "", ""},
                                          cred::utf16le_bytes("kept password")));
        if (row.c_keeps == book::Store::credman) {
            ASSERT_FALSE(p.credentials->write(cred::CredentialRecord{"c", "c.Kelvra Pellora", "", ""},
                                              cred::utf16le_bytes("kept password")));
        }
        if (row.c_keeps == book::Store::vault) {
            p.vault.unlock();
            p.vault.keep("c", "kept password");
        }
        // The store turns locked at the delete's second call (its unlock, then the removal), made once the book was
        // written without the entry.
        p.credentials->turn_locked_at(2);
        const Answer deleted = p.call("book_delete", R"({"id":"d"})");
        ASSERT_FALSE(deleted.ok);
        ASSERT_NE(deleted.text.find(said::deleted_password_owed), std::string::npos) << deleted.text;
        ASSERT_EQ(owed_records(dir.path()), 1u);
        EXPECT_TRUE(p.credentials->blob("d.Kelvra Pellora").has_value());
        if (row.unopened) { ASSERT_FALSE(p.credentials->unlock()); }

        if (row.imports != Waiting::nothing) {
            transfer::Payload payload;
            if (row.imports == Waiting::new_entry) {
                payload.entries = {book::Entry{"x", "X", "10.0.0.2", "admin", book::Store::credman, ""}};
                payload.passwords.emplace("x", cred::Secret("imported password"));
            } else {
                const char* name = row.imports == Waiting::same_entry ? "C" : "C renamed";
                payload.entries = {book::Entry{"c", name, "10.0.0.1", "admin", book::Store::credman, ""}};
                payload.passwords.emplace("c", cred::Secret("imported password"));
            }
            (*p.state.pending_import.lock())->replace(transfer::PendingImport(std::move(payload)));
        }
        const Answer answer = p.call(row.command, row.arguments);
        EXPECT_TRUE(answer.ok) << answer.text;
        if (row.answered) { EXPECT_EQ(answer.text, row.answered); }
        EXPECT_FALSE(p.credentials->blob("d.Kelvra Pellora").has_value());
        EXPECT_EQ(owed_records(dir.path()), 0u);
    }
}

// A save beside another process's change of the same id, which holds the entry's lock while the removal its record
// owes is under way. The save waits for that lock and lands once it is let go, under the same id: brought back after
// that process deleted it, the entry keeps the save's password; still in the book, the save puts nothing meanwhile.
TEST_F(HeldCredentials, ASaveBesideAnotherProcesssRemovalOfTheSameIdLosesNothing) {
    const fs::path book_path = dir / "addressbook.json";
    {
        SCOPED_TRACE("brought back");
        auto lock = book::lock_entries(book_path, {"gone"});
        ASSERT_TRUE(lock) << lock.error();
        auto record = book::OwedRecord::make(book_path);
        ASSERT_TRUE(record) << record.error();
        ASSERT_TRUE(record->owe({{"gone", {}}}));
        ASSERT_FALSE(p->credentials->write(cred::CredentialRecord{"gone", "gone.Kelvra Pellora", "", ""},
                                           cred::utf16le_bytes("deleted password")));
        Pending pending;
        ASSERT_TRUE(dispatch_returns("book_save", save_args("gone", "credman", R"("typed")"), pending));
        EXPECT_FALSE(pending.answered_within(300ms)) << "the save did not wait for the entry's lock";
        EXPECT_EQ(kept("gone"), "deleted password");
        ASSERT_TRUE(book::make_owed(p->state.keepers(), *record));  // that process's removal, made now
        EXPECT_EQ(kept("gone"), "(none)");
        lock->release_all();
        const Answer saved = pending.answer();
        ASSERT_TRUE(saved.ok) << saved.text;
        auto book = book::read_book(book_path);
        ASSERT_TRUE(book) << book.error();
        ASSERT_EQ(book->entries.size(), 2u);
        EXPECT_EQ(book->entries.back().id, "gone");
        EXPECT_EQ(kept("gone"), "typed");
    }
    {
        SCOPED_TRACE("still in the book");
        auto lock = book::lock_entries(book_path, {"c"});
        ASSERT_TRUE(lock) << lock.error();
        auto record = book::OwedRecord::make(book_path);
        ASSERT_TRUE(record) << record.error();
        ASSERT_TRUE(record->owe({{"c", {}, true}}));
        Pending pending;
        ASSERT_TRUE(dispatch_returns("book_save", save_args("c", "credman", R"("typed")"), pending));
        EXPECT_FALSE(pending.answered_within(300ms)) << "the save did not wait for the entry's lock";
        EXPECT_EQ(kept("c"), "kept password");
        record->done();
        lock->release_all();
        const Answer saved = pending.answer();
        EXPECT_TRUE(saved.ok) << saved.text;
        EXPECT_EQ(kept("c"), "typed");
    }
}

// The store answers a held call with a refusal, as a cancelled unlock prompt does: the save answers that refusal
// with the sentence it always had.
TEST_F(HeldCredentials, ARefusalAfterTheWaitIsTheSaveAnswer) {
    p->credentials->hold();
    Pending pending;
    ASSERT_TRUE(dispatch_returns("book_save", save_args("c", "credman", R"("new password")"), pending));
    ASSERT_TRUE(p->credentials->wait_for_held_calls(1, 60s));
    p->credentials->fail_with(cred::no_access_failure("the prompt was dismissed"));
    p->credentials->release();
    const Answer answer = pending.answer();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "Credential Manager: " + cred::no_access_failure("the prompt was dismissed").text);
}

// A second change of the same entry, asked while the first waits for the store, comes after the first whole:
// the entry then keeps its password where it says, and nowhere else.
TEST_F(HeldCredentials, TwoSavesOfOneEntryFollowOneAnother) {
    p->vault.unlock();
    p->credentials->hold();
    Pending first;
    Pending second;
    ASSERT_TRUE(dispatch_returns("book_save", save_args("c", "credman", R"("first password")"), first));
    ASSERT_TRUE(p->credentials->wait_for_held_calls(1, 60s));
    ASSERT_TRUE(dispatch_returns("book_save", save_args("c", "vault", R"("second password")"), second));
    EXPECT_FALSE(p->credentials->wait_for_held_calls(2, 300ms)) << "the second save did not wait for the first";

    p->credentials->release();
    const Answer one = first.answer();
    const Answer two = second.answer();
    EXPECT_TRUE(one.ok) << one.text;
    EXPECT_TRUE(two.ok) << two.text;
    EXPECT_EQ(book::read_book(dir / "addressbook.json")->entries.at(0).store, book::Store::vault);
    EXPECT_EQ(p->vault.in_file("c"), "second password");
    EXPECT_EQ(kept("c"), "(none)");
}

// The launcher's close while a save waits for the store ends the process only once the save has ended, and no
// change starts once the close has begun.
TEST_F(HeldCredentials, TheCloseWaitsForASaveThatWaitsForTheStore) {
    p->credentials->hold();
    Pending pending;
    ASSERT_TRUE(dispatch_returns("book_save", save_args("c", "credman", R"("new password")"), pending));
    ASSERT_TRUE(p->credentials->wait_for_held_calls(1, 60s));

    std::promise<void> ended;
    EXPECT_FALSE(p->state.write_jobs.end_when_idle([&] { ended.set_value(); }));
    EXPECT_EQ(call("book_delete", R"({"id":"c"})").text, "the launcher is closing, so nothing was written");
    p->credentials->release();
    EXPECT_TRUE(pending.answer().ok);
    EXPECT_EQ(ended.get_future().wait_for(60s), std::future_status::ready);
    EXPECT_EQ(kept("c"), "new password");
}

}  // namespace
}  // namespace pellora::commands
