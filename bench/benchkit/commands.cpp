/*
 * Makes a temporary data folder, sets up the application state, runtime and dispatcher over it,
 * and turns the dispatcher's callback answers into blocking calls. The public constructor loads
 * the stores first and delegates to the private one, which puts the load errors into the facts
 * before the state is made and places the stores in it afterwards. An unknown or refused command
 * aborts the process, so a caller of call only ever gets an answer that is ok.
 */
#include "benchkit/commands.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "testkit/fake_store.hpp"
#include "heap_tuning.hpp"

namespace benchkit {

DataFolder::DataFolder() {
    // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string, and it
    // holds the real folder name only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "pellora-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("benchkit: a data folder");
        std::abort();
    }
    path_ = pattern;
}

DataFolder::~DataFolder() {
    // With an error code the removal reports failure instead of throwing, which must not happen in
    // a destructor; files that cannot be removed are left behind silently.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

pellora::state::StartFacts DataFolder::facts() const {
    pellora::state::StartFacts facts;
    facts.data_folder = path_;
    return facts;
}

namespace {

std::optional<pellora::start::LoadedStores> load(const pellora::state::StartFacts& facts, Stores stores) {
    if (stores == Stores::none) return std::nullopt;
    return pellora::start::load_stores(facts.data_folder);
}

pellora::state::StartFacts with_errors(pellora::state::StartFacts facts,
                                       const std::optional<pellora::start::LoadedStores>& loaded) {
    // The errors are copied because the constructor still has to move the whole of `loaded` into
    // the state afterwards.
    if (loaded) facts.load_errors = loaded->errors;
    return facts;
}

}  // namespace

// The facts are copied, not moved: the order in which the arguments are worked out is the compiler's, and a move
// done first would leave the stores to be loaded from an empty data folder, that is the current folder.
CommandLayer::CommandLayer(pellora::state::StartFacts facts, Stores stores, unsigned workers, unsigned blocking)
    : CommandLayer(load(facts, stores), facts, workers, blocking) {}

// Members are made in the order the class declares them (windows, state, runtime, dispatcher) and
// destroyed in reverse, so the dispatcher and runtime are gone before the state. Keep that order
// in the header.
CommandLayer::CommandLayer(std::optional<pellora::start::LoadedStores> loaded, pellora::state::StartFacts facts,
                           unsigned workers, unsigned blocking)
    : state(with_errors(std::move(facts), loaded)), runtime(workers, blocking), dispatcher(state, windows, runtime) {
    pellora::heap::keep_large_blocks();  // as the program's start sets it
    if (loaded) pellora::start::place_stores(state, std::move(*loaded));
    state.credentials = std::make_unique<pellora::cred::FakeStore>();
}

pellora::commands::Answer CommandLayer::call(std::string_view command, const std::string& arguments) {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<pellora::commands::Answer> answer;
    // The mutex is not held during dispatch, so the answer may come on this thread before dispatch
    // returns or later from another one.
    const bool known = dispatcher.dispatch(
        pellora::commands::Call{std::string(command), arguments, "main", [&](pellora::commands::Answer a) {
                                    std::lock_guard lock(mutex);
                                    answer = std::move(a);
                                    // Notifying under the lock keeps the waiter from returning,
                                    // and destroying these locals, while the callback still uses
                                    // the condition variable.
                                    arrived.notify_all();
                                }});
    if (!known) {
        std::fprintf(stderr, "benchkit: no command %.*s\n", static_cast<int>(command.size()), command.data());
        std::abort();
    }
    std::unique_lock lock(mutex);
    // The predicate also covers an answer that came before the wait began; its notification alone
    // would have been missed.
    arrived.wait(lock, [&] { return answer.has_value(); });
    if (!answer->ok) {
        std::fprintf(stderr, "benchkit: %.*s refused: %s\n", static_cast<int>(command.size()), command.data(),
                     answer->text.c_str());
        std::abort();
    }
    return std::move(*answer);
}

// Waiting on the future keeps `work` and the captured references alive until the task has ended.
// Do not call this from a runtime worker: with a single worker, the task would wait for the very
// thread that is blocked here.
void CommandLayer::on_blocking_pool(const std::function<void()>& work) {
    auto task = [&]() -> boost::asio::awaitable<void> {
        co_await runtime.blocking([&] {
            work();
            return true;
        });
    };
    boost::asio::co_spawn(runtime.executor(), task, boost::asio::use_future).get();
}

}  // namespace benchkit
