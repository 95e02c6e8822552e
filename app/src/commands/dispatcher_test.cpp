/*
 * Puts calls into the dispatcher as a name, JSON text and a window label, and compares the answers
 * that come back through the reply, mostly word for word. One fixture runs the program's own
 * command table over fresh state. The other runs a small table of bodies defined here that echo,
 * throw, wait or hold a lock, so that answering, numbering and cancelling are checked apart from
 * the real commands. Replies may come from a runtime thread, so they are gathered under a mutex
 * and waited for with a time limit. Parameterized suites hold the argument-failure sentences and
 * the start requests.
 */
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include "commands/launcher.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace pellora::commands {
namespace {

using namespace std::chrono_literals;

// The list has no lock of its own: the tests read it after the call's answer has arrived, when the
// body that wrote it is done.
class RecordingWindows : public ports::Windows {
public:
    Result<void> hide(std::string_view label) override {
        // Noted before the refusal is looked at, so a refused hide leaves its label in the list
        // too.
        hidden.emplace_back(label);
        if (refusal) return fail(*refusal);
        return ok();
    }
    std::vector<std::string> hidden;
    // While set, hiding fails with this text; empty means that it succeeds.
    std::optional<std::string> refusal;
};

// The reason for not being portable, the language hint and the load errors keep their defaults,
// which app_info shows as null, null and an empty list.
state::StartFacts facts() {
    state::StartFacts facts;
    facts.data_folder = "/srv/pellora/data";
    facts.portable = true;
    facts.webview_version = "2.50.6";
    facts.webview_folder = "/srv/pellora/data/webview";
    return facts;
}

// Answers collected from any thread.
class Answers {
public:
    // The reply borrows this object, so it has to outlive the call it is given to.
    Reply reply() {
        return [this](Answer answer) {
            std::lock_guard lock(mutex_);
            answers_.push_back(std::move(answer));
            // Notified with the mutex still held: a waiter cannot return, and its caller destroy
            // this object, before the notification is done.
            arrived_.notify_all();
        };
    }
    // Gives a copy of what has arrived once there are count answers or two minutes have passed.
    // The list may therefore be shorter than asked for, and callers check its size before they
    // index it. The limit is longer than the minute that meet waits, so a failed meeting still
    // comes back as "false" and not as a missing answer.
    std::vector<Answer> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The condition is checked before the first sleep, so an inline command, whose answer is
        // there before the wait begins, does not wait at all.
        arrived_.wait_for(lock, 120s, [&] { return answers_.size() >= count; });
        return answers_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Answer> answers_;
};

// The dispatcher keeps references to the other three, so it is declared last and destroyed first.
// The runtime goes next, while the state and the windows its tasks borrow still exist.
struct Fixture : testing::Test {
    state::AppState state{facts()};
    RecordingWindows windows;
    runtime::Runtime runtime{2, 2};
    Dispatcher dispatcher{state, windows, runtime};

    // Runs a call and gives its one answer.
    Answer call(const std::string& command, const std::string& arguments, const std::string& window = "main") {
        Answers answers;
        // For names of the table only: an unknown name is released unanswered, and the wait below
        // would run its full two minutes.
        EXPECT_TRUE(dispatcher.dispatch(Call{command, arguments, window, answers.reply()}));
        auto got = answers.wait_for(1);
        EXPECT_EQ(got.size(), 1u);
        // After a timeout an empty answer is handed on, since front() of an empty vector is
        // undefined; the size check above has already marked the test as failed.
        return got.empty() ? Answer{} : got.front();
    }
};

// ---------------------------------------------------------------------------------------------------------------
// Names

TEST_F(Fixture, EveryCommandOfTheTableIsFoundByItsExactNameAlone) {
    // A command added to the table or taken from it must change this count too.
    ASSERT_EQ(command_table().size(), 33u);
    for (const Command& command : command_table()) {
        // Compares addresses, not names: find must give the table's own element. Two lines with
        // the same name would fail here for one of them.
        EXPECT_EQ(dispatcher.find(command.name), &command) << command.name;
    }
    // "App_info" has the same length as app_info, so only the whole-name compare tells them apart.
    // The empty name belongs to length 0. "book_import_preview_" has 20 characters, one more than
    // longest_name, and is the first length past the end of the array (indexes 0 to 19); it and
    // the longer run of x must be refused without an index into it.
    for (std::string_view near_miss : {"App_info", "app_info ", " app_info", "appinfo", "app_inf", "", "probe_",
                                       "book_import_preview_", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}) {
        EXPECT_EQ(dispatcher.find(near_miss), nullptr) << near_miss;
    }
}

TEST_F(Fixture, AnUnknownNameIsReleasedUnanswered) {
    bool answered = false;
    EXPECT_FALSE(dispatcher.dispatch(Call{"App_info", "{}", "main", [&](Answer) { answered = true; }}));
    // The false result makes the framework send its own answer, so a reply called here as well
    // would answer the call twice.
    EXPECT_FALSE(answered);
}

// Twelve commands wait on the network, a key derivation or an install; book_import_apply joins them, since an
// import of thousands of entries keeps as many passwords and must not hold the window's thread meanwhile, and
// so do the other commands that call the credential store, which may wait for the keyring's unlock prompt, and
// those that take the address book's or the vault's slot, which a change waiting for another launcher's lock
// file may hold.
TEST_F(Fixture, TwentyFourCommandsAreTasks) {
    std::vector<std::string_view> tasks;
    // Blocking commands are counted too, since blocking_command marks its line with Runs::task
    // just as task_command does.
    for (const Command& command : command_table())
        if (command.runs == Runs::task) tasks.push_back(command.name);
    // The twelve names below and the twelve that wait on the network, a key derivation or an
    // install make 24. The latter are not named here, so the total alone notices when one of them
    // becomes inline.
    EXPECT_EQ(tasks.size(), 24u);
    for (std::string_view name :
         {"book_import_apply", "book_save", "book_delete", "workspace_open", "book_list", "workspace_save",
          "workspace_delete", "settings_get", "vault_state", "vault_lock", "pins_list", "forget_pin"})
        EXPECT_NE(std::find(tasks.begin(), tasks.end(), name), tasks.end()) << name;
}

// ---------------------------------------------------------------------------------------------------------------
// Argument failures

struct Frame {
    // Becomes the last part of the test's name, so it must be unique in the suite and made of
    // letters, digits and underscores.
    const char* name;
    const char* command;
    // Handed over as raw text, so a frame can also hold JSON that cannot be read.
    const char* arguments;
    const char* expected;
};

// Found by GoogleTest through the argument's namespace; without it a failing case would be shown
// as the bytes of the struct.
void PrintTo(const Frame& frame, std::ostream* out) { *out << frame.name; }

class Frames : public Fixture, public testing::WithParamInterface<Frame> {};

// Each frame fails while its arguments are decoded, which ends the call before the window check
// and the body. Commands such as trust or book_save can therefore be named here without changing
// any state.
TEST_P(Frames, AnswerTheExactFrame) {
    const Frame& frame = GetParam();
    const Answer answer = call(frame.command, frame.arguments);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, frame.expected);
}

// Blame follows the table's order, not the JSON's: {"port":"x","spki":5} names address, since
// read_argument does nothing more once one argument is refused. Port 70000 is an integer above
// 65535, hence "invalid value", while "443" and 1.5 are of the wrong kind, hence "invalid type".
// In an unreadable text the first argument is blamed even if it looks whole. Columns count from 1:
// `{"master":"` takes 11 characters and the escape 12 to 17, so 18 is the character after it; the
// cut-off text for trust ends at its 36th character.
INSTANTIATE_TEST_SUITE_P(
    Arguments, Frames,
    testing::Values(
        Frame{"missing_key", "open_external", "{}",
              "invalid args `url` for command `open_external`: command open_external missing required key url"},
        Frame{"key_case_matters", "open_external", R"({"URL":"https://x"})",
              "invalid args `url` for command `open_external`: command open_external missing required key url"},
        Frame{"not_an_object", "open_external", "[\"https://x\"]",
              "invalid args `url` for command `open_external`: command open_external missing required key url"},
        Frame{"null_object", "open_external", "null",
              "invalid args `url` for command `open_external`: command open_external missing required key url"},
        Frame{"text_as_number", "open_external", R"({"url":5})",
              "invalid args `url` for command `open_external`: invalid type: integer `5`, expected a string"},
        Frame{"text_as_null", "open_external", R"({"url":null})",
              "invalid args `url` for command `open_external`: invalid type: null, expected a string"},
        Frame{"text_as_map", "vault_unlock", R"({"master":{}})",
              "invalid args `master` for command `vault_unlock`: invalid type: map, expected a string"},
        Frame{"text_as_list", "workspace_delete", R"({"id":[1]})",
              "invalid args `id` for command `workspace_delete`: invalid type: sequence, expected a string"},
        Frame{"flag_as_text", "book_export", R"({"passphrase":"p","withPasswords":"yes"})",
              "invalid args `withPasswords` for command `book_export`: invalid type: string \"yes\", expected a "
              "boolean"},
        Frame{"flag_missing", "book_export", R"({"passphrase":"p"})",
              "invalid args `withPasswords` for command `book_export`: command book_export missing required key "
              "withPasswords"},
        Frame{"optional_text_as_number", "probe", R"({"address":"10.0.0.1","entryId":3})",
              "invalid args `entryId` for command `probe`: invalid type: integer `3`, expected a string"},
        Frame{"optional_text_as_boolean", "probe", R"({"address":"10.0.0.1","entryId":true})",
              "invalid args `entryId` for command `probe`: invalid type: boolean `true`, expected a string"},
        Frame{"port_too_large", "trust", R"({"address":"a","port":70000,"spki":"s"})",
              "invalid args `port` for command `trust`: invalid value: integer `70000`, expected u16"},
        Frame{"port_negative", "trust", R"({"address":"a","port":-1,"spki":"s"})",
              "invalid args `port` for command `trust`: invalid value: integer `-1`, expected u16"},
        Frame{"port_as_text", "trust", R"({"address":"a","port":"443","spki":"s"})",
              "invalid args `port` for command `trust`: invalid type: string \"443\", expected u16"},
        Frame{"port_as_fraction", "trust", R"({"address":"a","port":1.5,"spki":"s"})",
              "invalid args `port` for command `trust`: invalid type: floating point `1.5`, expected u16"},
        Frame{"first_failure_in_table_order", "trust", R"({"port":"x","spki":5})",
              "invalid args `address` for command `trust`: command trust missing required key address"},
        Frame{"record_missing", "open_router", "{}",
              "invalid args `req` for command `open_router`: command open_router missing required key req"},
        Frame{"open_as_number", "open_router", R"({"req":5})",
              "invalid args `req` for command `open_router`: invalid type: integer `5`, expected struct Open"},
        Frame{"open_without_address", "open_router", R"({"req":{"port":443}})",
              "invalid args `req` for command `open_router`: missing field `address`"},
        Frame{"save_as_text", "book_save", R"({"req":"entry"})",
              "invalid args `req` for command `book_save`: invalid type: string \"entry\", expected struct Save"},
        Frame{"bind_as_number", "book_save",
              R"({"req":{"entry":{"id":"","name":"n","address":"a","user":"u","store":"none"},"bind":5}})",
              "invalid args `req` for command `book_save`: invalid type: integer `5`, expected struct Bind"},
        Frame{"owner_entry_without_id", "forget_pin", R"({"owner":{"kind":"entry","port":443},"spki":"s"})",
              "invalid args `owner` for command `forget_pin`: missing field `id`"},
        Frame{"owner_address_twice", "forget_pin", R"({"owner":{"kind":"address","key":"a","key":"b"},"spki":"s"})",
              "invalid args `owner` for command `forget_pin`: duplicate field `key`"},
        Frame{"second_of_two_texts", "trust_mac", R"({"mac":"m","pubkey":"p","tlsPin":false})",
              "invalid args `tlsPin` for command `trust_mac`: invalid type: boolean `false`, expected a string"},
        // A text the reader refuses as a whole: the first argument read carries the reader's reason.
        Frame{"lone_leading_surrogate", "vault_unlock", R"({"master":"\ud800 twelve chars"})",
              "invalid args `master` for command `vault_unlock`: lone leading surrogate in hex escape at line 1 "
              "column 18"},
        Frame{"lone_trailing_surrogate", "book_export", R"({"passphrase":"\udc00 twelve chars","withPasswords":true})",
              "invalid args `passphrase` for command `book_export`: invalid unicode code point at line 1 column 21"},
        Frame{"unreadable_text", "trust", R"({"address":"a","port":443,"spki":"s")",
              "invalid args `address` for command `trust`: EOF while parsing an object at line 1 column 36"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Fixture, DecodingComesBeforeTheWindowCheck) {
    // This call is wrong twice, a missing url and a foreign window; the sentence about the
    // argument shows which check came first.
    const Answer bad_arguments = call("open_external", "{}", "router-1");
    EXPECT_EQ(bad_arguments.text,
              "invalid args `url` for command `open_external`: command open_external missing required key url");

    // With arguments that decode, the window check refuses the call before the body runs, so no
    // link is opened.
    const Answer wrong_window = call("open_external", R"({"url":"https://example.com"})", "router-1");
    EXPECT_EQ(wrong_window.text, "not from this window");
}

TEST_F(Fixture, OnlyTheLauncherWindowIsServed) {
    // The label must match "main" exactly: another case, a trailing space and an empty label are
    // refused like the label of any other window.
    for (const char* window : {"Main", "main ", "router-1", "router-3_w1", ""}) {
        const Answer answer = call("launcher_hide", "{}", window);
        EXPECT_FALSE(answer.ok) << window;
        EXPECT_EQ(answer.text, "not from this window") << window;
    }
    // The body would have recorded a label even for a refused hide, so an empty list shows that it
    // did not run.
    EXPECT_TRUE(windows.hidden.empty());
    // Nothing was taken by the refused calls: the start request is still there.
    **state.start_request.lock() = state::Launch{state::Prefill{"10.0.0.1", "admin"}, std::nullopt, false};
    // take_launch empties the request when its body runs. A refusal after that point would lose
    // it, and the next call would answer a null prefill.
    EXPECT_EQ(call("take_launch", "{}", "router-1").text, "not from this window");
    EXPECT_EQ(
        call("take_launch", "{}").text,
        R"({"prefill":{"address":"10.0.0.1","user":"admin","entry":null,"handed":false},"cmdline_refused":false})");
}

TEST_F(Fixture, MembersNoArgumentNamesAreIgnored) {
    EXPECT_TRUE(call("launcher_hide", R"({"x":1,"url":2})").ok);
    EXPECT_TRUE(call("take_launch", "[1,2]").ok);
    // This command has no readers, so decoding looks at nothing, not even at the reader's
    // complaint about the text. With a single argument in its line the same text would be refused.
    EXPECT_TRUE(call("app_info", "not json at all").ok);
}

// ---------------------------------------------------------------------------------------------------------------
// Runs: synchronous and tasks, panics, cancellation, busy

// Two calls of this task each wait until both are running; run one at a time, they would give up and say so
// (after a minute: run together on a busy machine, the second may start late).
struct Rendezvous {
    std::mutex mutex;
    std::condition_variable changed;
    // Only rises, so another test that uses meet in the same process must first set it back to 0.
    int arrived = 0;
};
Rendezvous rendezvous;

boost::asio::awaitable<Outcome> meet(const Caller& caller, state::AppState&) {
    // Waits on the blocking pool, so the threads that run the coroutines stay free to start the
    // second call.
    const bool met = co_await caller.runtime.blocking([] {
        std::unique_lock lock(rendezvous.mutex);
        ++rendezvous.arrived;
        rendezvous.changed.notify_all();
        // The wait lets go of the mutex, which lets the second job in. The first job counts 1 and
        // sleeps; the second counts 2, wakes it and finds its own condition already met, so both
        // give true.
        return rendezvous.changed.wait_for(lock, 60s, [] { return rendezvous.arrived >= 2; });
    });
    co_return JsonText{met ? "true" : "false"};
}

boost::asio::awaitable<Outcome> throw_error(const Caller&, state::AppState&) {
    throw std::runtime_error("the disk \"d1\" vanished");
    // Not reached, but it makes the function a coroutine. Without it this would be an ordinary
    // function that throws when called, not when its result is awaited.
    co_return JsonText::null();
}

boost::asio::awaitable<Outcome> throw_other(const Caller&, state::AppState&) {
    // Not a std::exception, so there is no message to quote and the answer ends at "panicked".
    throw 42;
    co_return JsonText::null();
}

boost::asio::awaitable<Outcome> throw_in_blocking_job(const Caller& caller, state::AppState&) {
    // Thrown on a pool thread: the exception has to travel through the co_await into this
    // coroutine to become the task's answer. The job is declared to give an int because a job's
    // result needs a default value.
    co_await caller.runtime.blocking([]() -> int { throw std::runtime_error("job failed"); });
    co_return JsonText::null();
}

boost::asio::awaitable<Outcome> wait_forever(const Caller& caller, state::AppState&) {
    // Far longer than the two minutes an answer is waited for, so within the test only the end of
    // the runtime can finish this task.
    boost::asio::steady_timer timer(caller.runtime.executor(), std::chrono::hours(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return JsonText::null();
}

Outcome fail_holding_start_request(const Caller&, state::AppState& state) {
    auto held = state.start_request.lock();
    if (!held) return held.failure();
    // Thrown while the guard is alive, so the lock is released by unwinding and not by a normal
    // return. That is what leaves this part of the state answering "busy".
    throw std::logic_error("broken while holding");
}

// Takes no state, so it also covers the branch of run_inline that calls a body with the caller and
// the decoded arguments alone.
Outcome echo_window(const Caller& caller, std::string text) {
    json::Writer out;
    out.string(std::string(caller.window) + ":" + text);
    return JsonText{out.take()};
}

// The same as a task, counting the runs of its body.
std::atomic<int> echo_task_runs{0};
boost::asio::awaitable<Outcome> echo_task(const Caller& caller, state::AppState&, std::string text) {
    // Counted inside the body, so a call refused while decoding or at the window check leaves the
    // number as it was. It is atomic because the body runs on a runtime thread while the test
    // reads it.
    ++echo_task_runs;
    co_return echo_window(caller, std::move(text));
}

// The dispatcher keeps pointers to these elements, so the array must outlive it. The names given
// here are what calls and answers use, not the functions' own: fail_holding_start_request is
// called, and reported, as fail_holding.
const std::array test_table{
    inline_command<app_info>("app_info"),
    inline_command<take_launch>("take_launch"),
    inline_command<fail_holding_start_request>("fail_holding"),
    inline_command<echo_window, Text<"text">>("echo"),
    task_command<echo_task, Text<"text">>("echo_task"),
    task_command<meet>("meet"),
    task_command<throw_error>("throw_error"),
    task_command<throw_other>("throw_other"),
    task_command<throw_in_blocking_job>("throw_in_job"),
    task_command<wait_forever>("wait_forever"),
};

// The runtime and the dispatcher are optionals so that a test can destroy them midway while the
// state lives on. The dispatcher is declared after the runtime it refers to, and so goes first
// when a test ends as well.
struct Mechanism : testing::Test {
    state::AppState state{facts()};
    RecordingWindows windows;
    std::optional<runtime::Runtime> runtime{std::in_place, 2, 2};
    std::optional<Dispatcher> dispatcher{std::in_place, state, windows, *runtime, test_table};

    Answer call(const std::string& command, const std::string& arguments = "{}", const std::string& window = "main") {
        Answers answers;
        EXPECT_TRUE(dispatcher->dispatch(Call{command, arguments, window, answers.reply()}));
        auto got = answers.wait_for(1);
        return got.empty() ? Answer{} : got.front();
    }
};

TEST_F(Mechanism, InlineCommandsAnswerBeforeDispatchReturns) {
    std::optional<Answer> answer;
    // A plain variable without a lock will do here, because the body and the reply run on this
    // thread, inside dispatch.
    EXPECT_TRUE(dispatcher->dispatch(Call{"echo", R"({"text":"hi"})", "main", [&](Answer a) { answer = a; }}));
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok);
    // The quotes belong to the answer: a value is JSON text, here a string.
    EXPECT_EQ(answer->text, "\"main:hi\"");
}

TEST_F(Mechanism, TwoTasksRunSideBySide) {
    Answers answers;
    // Both calls are dispatched before any wait. Through call(), the first would be waited for
    // alone, give up after its minute and answer "false".
    EXPECT_TRUE(dispatcher->dispatch(Call{"meet", "{}", "main", answers.reply()}));
    EXPECT_TRUE(dispatcher->dispatch(Call{"meet", "{}", "main", answers.reply()}));
    const auto got = answers.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    for (const Answer& answer : got) EXPECT_EQ(answer.text, "true");
}

// The number in the sentence is left open here, as it depends on how many tasks the dispatcher has
// started before.
TEST_F(Mechanism, TaskFailuresAreAnsweredWithTheTaskSentences) {
    const Answer error = call("throw_error");
    EXPECT_FALSE(error.ok);
    EXPECT_TRUE(error.text.starts_with("task ")) << error.text;
    // The message between double quotes, a quote inside it escaped.
    EXPECT_TRUE(error.text.ends_with(R"( panicked with message "the disk \"d1\" vanished")")) << error.text;

    const Answer other = call("throw_other");
    EXPECT_TRUE(other.text.starts_with("task ") && other.text.ends_with(" panicked")) << other.text;

    // An exception from a blocking job reads the same as one thrown by the body itself.
    const Answer job = call("throw_in_job");
    EXPECT_TRUE(job.text.ends_with(" panicked with message \"job failed\"")) << job.text;
}

// Each test gets a new fixture and with it a new dispatcher, whose numbers start at 1.
TEST_F(Mechanism, TasksAreNumberedOnePerCall) {
    const Answer first = call("throw_other");
    const Answer second = call("throw_other");
    EXPECT_EQ(first.text, "task 1 panicked");
    EXPECT_EQ(second.text, "task 2 panicked");
}

TEST_F(Mechanism, ATaskDroppedByTheRuntimeIsAnsweredCancelled) {
    Answers answers;
    EXPECT_TRUE(dispatcher->dispatch(Call{"wait_forever", "{}", "main", answers.reply()}));
    // Goes before the runtime, to which it holds a reference. The task is still waiting on its
    // timer or yet to reach it, and its reply has to be called while the runtime is taken down.
    // The answers are declared in the test itself and outlive both.
    dispatcher.reset();
    runtime.reset();
    const auto got = answers.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "task 1 was cancelled");
}

TEST_F(Mechanism, AFailedHolderLeavesItsPartBusyAndTheOthersWorking) {
    const Answer broken = call("fail_holding");
    // An inline command has no task number, so its own name stands in the sentence.
    EXPECT_EQ(broken.text, "command fail_holding panicked with message \"broken while holding\"");

    // Asked twice, since the first "busy" must not clear the mark and let a later call read a
    // half-changed request.
    for (int again = 0; again < 2; ++again) {
        const Answer busy = call("take_launch");
        EXPECT_FALSE(busy.ok);
        EXPECT_EQ(busy.text, "busy");
    }
    EXPECT_TRUE(call("app_info").ok);
    EXPECT_EQ(call("echo", R"({"text":"still here"})").text, "\"main:still here\"");
    // The handed-over password's lock, taken first by take_launch, was left clean.
    EXPECT_TRUE(state.handed_password.lock().ok());
}

TEST_F(Mechanism, ATaskIsDecodedThenCheckedForItsWindowBeforeItsBodyRuns) {
    // The counter is shared by the whole process, so earlier runs are wiped out first.
    echo_task_runs = 0;
    EXPECT_EQ(call("echo_task", "{}", "router-1").text,
              "invalid args `text` for command `echo_task`: command echo_task missing required key text");
    EXPECT_EQ(call("echo_task", R"({"text":"x"})", "router-1").text, "not from this window");
    // Covers both refusals above: one from decoding, one from the window check.
    EXPECT_EQ(echo_task_runs, 0);
    EXPECT_EQ(call("echo_task", R"({"text":"x"})").text, "\"main:x\"");
    EXPECT_EQ(echo_task_runs, 1);
}

// ---------------------------------------------------------------------------------------------------------------
// The launcher commands

// The members of an answer object, and the text of one of them.
std::vector<std::string> keys_of(const json::Value& object) {
    std::vector<std::string> keys;
    // Keeps the members' own order and any repeated key, so comparing the lists checks order and
    // count as well as presence.
    for (const json::Member& member : object.members) keys.push_back(member.key);
    return keys;
}

// "(absent)" is not JSON, so a missing member cannot be mistaken for one that holds null.
std::string compact(const json::Value* value) { return value ? json::to_compact(*value) : "(absent)"; }

TEST_F(Fixture, AppInfoAnswersTheFactsInOrder) {
    const Answer answer = call("app_info", "{}");
    ASSERT_TRUE(answer.ok);
    auto info = json::parse(answer.text);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(keys_of(*info),
              (std::vector<std::string>{"name", "version", "build", "file_name", "copyright", "terms", "portable",
                                        "data_path", "why_not_portable", "webview2", "load_errors", "lang_hint"}));
    EXPECT_EQ(compact(info->find("name")), R"("Kelvra Pellora")");
    EXPECT_EQ(compact(info->find("version")), R"("0.9.7")");
    EXPECT_EQ(compact(info->find("build")), R"("2c3892d7")");
    EXPECT_EQ(info->find("copyright")->text.size(), 36u);
    EXPECT_TRUE(info->find("copyright")->text.starts_with("\u00A9 2026"));
    EXPECT_TRUE(info->find("terms")->text.ends_with("\n"));
    EXPECT_EQ(compact(info->find("portable")), "true");
    EXPECT_EQ(compact(info->find("data_path")), R"("/srv/pellora/data")");
    EXPECT_EQ(compact(info->find("why_not_portable")), "null");
    EXPECT_EQ(compact(info->find("webview2")), R"("2.50.6")");
    EXPECT_EQ(compact(info->find("load_errors")), "[]");
    EXPECT_EQ(compact(info->find("lang_hint")), "null");
}

TEST(AppInfo, NotPortableCarriesTheReason) {
    // Set up without the fixture, because the facts have to be complete before the state is built
    // from them.
    state::StartFacts start = facts();
    start.portable = false;
    start.why_not_portable = "/opt/pellora/data cannot be written (File exists (os error 17))";
    start.language_hint = said::Language::indonesian;
    start.load_errors = {"cannot read addressbook.json: damaged"};
    // The byte FF occurs nowhere in valid UTF-8, yet a Linux path may hold it. JSON text cannot
    // carry it, so the answer is expected to show U+FFFD, the bytes EF BF BD, in its place.
    start.data_folder = std::string("/home/a\xff/Kelvra Pellora");
    state::AppState state(std::move(start));
    RecordingWindows windows;
    runtime::Runtime runtime(1, 1);
    Dispatcher dispatcher(state, windows, runtime);
    std::optional<Answer> answer;
    // The answer is read right after this line without waiting, which holds only as long as
    // app_info is an inline command.
    dispatcher.dispatch(Call{"app_info", "{}", "main", [&](Answer a) { answer = a; }});
    ASSERT_TRUE(answer && answer->ok);
    auto info = json::parse(answer->text);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(compact(info->find("portable")), "false");
    // The delimiter x is needed because the text itself contains a parenthesis followed by a
    // quote, which would end a plain raw string early.
    EXPECT_EQ(compact(info->find("why_not_portable")),
              R"x("/opt/pellora/data cannot be written (File exists (os error 17))")x");
    EXPECT_EQ(compact(info->find("lang_hint")), R"("id")");
    EXPECT_EQ(compact(info->find("load_errors")), R"(["cannot read addressbook.json: damaged"])");
    EXPECT_EQ(info->find("data_path")->text, "/home/a\xEF\xBF\xBD/Kelvra Pellora");
}

struct LaunchCase {
    const char* name;
    // Empty leaves the request as a new state has it.
    std::optional<state::Launch> launch;
    // The id of the entry the password was handed over for; empty when none was.
    std::optional<std::string> handed_for;
    const char* first;
};

void PrintTo(const LaunchCase& c, std::ostream* out) { *out << c.name; }

class TakeLaunch : public Fixture, public testing::WithParamInterface<LaunchCase> {};

TEST_P(TakeLaunch, AnswersOnceThenNothing) {
    const LaunchCase& c = GetParam();
    // One star opens the result of lock(), the other the guard. The guard is a temporary and is
    // gone at the end of the statement, so the call below finds the lock free.
    if (c.launch) **state.start_request.lock() = *c.launch;
    if (c.handed_for) (**state.handed_password.lock()).emplace(*c.handed_for, "secret");
    EXPECT_EQ(call("take_launch", R"({"ignored":true})").text, c.first);
    // The first call took the request, so the prefill is gone and a refused command line is
    // reported once only.
    EXPECT_EQ(call("take_launch", "{}").text, R"({"prefill":null,"cmdline_refused":false})");
    // The handed-over password stays for the sign-in that follows.
    EXPECT_EQ((**state.handed_password.lock()).has_value(), c.handed_for.has_value());
}

// "handed" is true only when the password's entry id equals the request's exactly: "e1" with "e1"
// gives true, "E1" with "e1" gives false. A launch without an address answers like no launch at
// all, apart from its refused mark, and an empty user stays an empty text, not null.
INSTANTIATE_TEST_SUITE_P(
    Requests, TakeLaunch,
    testing::Values(
        LaunchCase{"nothing_kept", std::nullopt, std::nullopt, R"({"prefill":null,"cmdline_refused":false})"},
        LaunchCase{"no_address", state::Launch{std::nullopt, std::nullopt, false}, std::nullopt,
                   R"({"prefill":null,"cmdline_refused":false})"},
        LaunchCase{"refused_line", state::Launch{std::nullopt, std::nullopt, true}, std::nullopt,
                   R"({"prefill":null,"cmdline_refused":true})"},
        LaunchCase{
            "handed_for_the_entry", state::Launch{state::Prefill{"10.0.0.1", "root"}, "e1", false}, "e1",
            R"({"prefill":{"address":"10.0.0.1","user":"root","entry":"e1","handed":true},"cmdline_refused":false})"},
        LaunchCase{
            "handed_for_another_entry", state::Launch{state::Prefill{"10.0.0.1", "root"}, "e1", false}, "E1",
            R"({"prefill":{"address":"10.0.0.1","user":"root","entry":"e1","handed":false},"cmdline_refused":false})"},
        LaunchCase{
            "nothing_handed", state::Launch{state::Prefill{"10.0.0.1", ""}, "e1", false}, std::nullopt,
            R"({"prefill":{"address":"10.0.0.1","user":"","entry":"e1","handed":false},"cmdline_refused":false})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Fixture, LauncherHideHidesTheCallingWindowOrSaysWhyNot) {
    // A command with nothing to tell answers the JSON value null.
    EXPECT_EQ(call("launcher_hide", "{}").text, "null");
    EXPECT_EQ(windows.hidden, std::vector<std::string>{"main"});
    windows.refusal = "the window is gone";
    const Answer refused = call("launcher_hide", "{}");
    EXPECT_FALSE(refused.ok);
    // The window port's own sentence is passed on unchanged.
    EXPECT_EQ(refused.text, "the window is gone");
}

TEST_F(Fixture, OpenExternalRefusesAllButWebLinks) {
    for (const char* link : {"file:///etc/passwd", "mailto:a@b.c", "ftp://host/x", "javascript:alert(1)",
                             "http:/single-slash", "xhttp://x", ""}) {
        // Built by the writer, so that a link with characters JSON must escape can be added to the
        // list.
        json::Writer arguments;
        arguments.begin_object().member("url", link).end_object();
        const Answer answer = call("open_external", arguments.take());
        EXPECT_FALSE(answer.ok) << link;
        EXPECT_EQ(answer.text, std::string("only web links are opened, not ") + link);
    }
}

// A failure is a bare sentence, neither quoted nor escaped, while a value is JSON text passed
// through as it is. Only the ok flag tells which of the two the text holds.
TEST(Answer, CarriesTheValueOrTheSentenceAsTheyStand) {
    const Answer refused = Answer::failure("say \"no\"");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "say \"no\"");
    EXPECT_EQ(Answer::value(JsonText{R"({"a":1})"}).text, R"({"a":1})");
}

}  // namespace
}  // namespace pellora::commands
