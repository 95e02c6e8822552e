#pragma once
// What the tests of the commands share: a real dispatcher over a real state whose data folder is a fresh
// temporary folder, the in-memory credential store in place of the system's, and the real vault, which a test
// can lock and unlock; one call through a dispatcher awaited to its answer; the router windows a command asks
// for, recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "book/book_file.hpp"
#include "commands/dispatcher.hpp"
#include "cred/credentials.hpp"
#include "testkit/fake_store.hpp"
#include "runtime/runtime.hpp"
#include "start/load_stores.hpp"
#include "state/app_state.hpp"
#include "testkit/testkit.hpp"
#include "testkit/unlocked_vault.hpp"

namespace pellora::commands::testing {

class NoWindows : public ports::Windows {
public:
    Result<void> hide(std::string_view) override { return ok(); }
};

// Each router window is recorded; a set refusal makes opening one fail as the desktop layer would.
class RecordedWindows : public ports::Windows {
public:
    Result<void> hide(std::string_view) override { return ok(); }
    Result<void> open_router_window(const ports::RouterWindowRequest& request) override {
        std::lock_guard lock(mutex_);
        opened.push_back(request);
        if (refusal) return fail(*refusal);
        return ok();
    }
    std::vector<ports::RouterWindowRequest> opened;
    std::optional<std::string> refusal;

private:
    std::mutex mutex_;
};

// A portable process's start facts over the data folder.
inline state::StartFacts facts_for(const std::filesystem::path& data, std::vector<std::string> load_errors = {}) {
    state::StartFacts facts;
    facts.data_folder = data;
    facts.portable = true;
    facts.webview_folder = data / "webview";
    facts.load_errors = std::move(load_errors);
    return facts;
}

// An empty address book and pin store in the folder, the credential store in memory, and a real vault, unlocked
// and empty; answers the vault for the test to lock or fill.
inline std::unique_ptr<pellora::vault::TestVault> give_empty_stores(state::AppState& state,
                                                                    const std::filesystem::path& folder) {
    state.credentials = std::make_unique<cred::FakeStore>();
    **state.book.lock() = book::Book{folder / "addressbook.json", {}, {}, true};
    **state.pins.lock() = pin::PinStore{folder / "pins-by-device.json", folder / "pins.json", pin::Pins{}};
    auto kept = std::make_unique<pellora::vault::TestVault>(state.vault, folder / "vault.json");
    kept->unlock();
    return kept;
}

// The password an in-memory credential store keeps for the entry id, "(none)" when it keeps none.
inline std::string stored_password(cred::FakeStore& store, const std::string& id) {
    auto blob = store.blob(id + ".Kelvra Pellora");
    if (!blob) return "(none)";
    auto text = cred::text_from_utf16le(*blob);
    return text ? text->text() : "(bad)";
}

// A call from the window, awaited for up to four minutes: a bound against a command that never answers, wide
// enough that a busy machine working through a book near its size limit never meets it. A call that does not
// answer by then fails the test and reads as refused with "no answer"; its late answer lands in a place of its
// own, never in this frame.
inline Answer call_and_wait(Dispatcher& dispatcher, const std::string& command, std::string arguments,
                            const std::string& window = "main") {
    struct Awaited {
        std::mutex mutex;
        std::condition_variable arrived;
        std::optional<Answer> answer;
    };
    auto awaited = std::make_shared<Awaited>();
    EXPECT_TRUE(dispatcher.dispatch(Call{command, std::move(arguments), window, [awaited](Answer a) {
                                             std::lock_guard lock(awaited->mutex);
                                             awaited->answer = std::move(a);
                                             awaited->arrived.notify_all();
                                         }}));
    std::unique_lock lock(awaited->mutex);
    awaited->arrived.wait_for(lock, std::chrono::minutes(4), [&] { return awaited->answer.has_value(); });
    EXPECT_TRUE(awaited->answer.has_value()) << command << " did not answer";
    return awaited->answer.value_or(Answer{false, "no answer"});
}

// One process's state over a data folder, loaded as start-up loads it.
struct Process {
    explicit Process(const std::filesystem::path& data) : Process(data, start::load_stores(data)) {}
    Process(const std::filesystem::path& data, start::LoadedStores loaded) : state(facts_for(data, loaded.errors)) {
        start::place_stores(state, std::move(loaded));
        auto fake = std::make_unique<cred::FakeStore>();
        credentials = fake.get();
        state.credentials = std::move(fake);
    }

    // Runs a call from a window and gives its one answer.
    Answer call(const std::string& command, const std::string& arguments, const std::string& window = "main") {
        return call_and_wait(dispatcher, command, arguments, window);
    }
    // The answer's text when the call succeeded; the refusal marked "refused: " otherwise.
    std::string text(const std::string& command, const std::string& arguments) {
        auto answer = call(command, arguments);
        return answer.ok ? answer.text : "refused: " + answer.text;
    }

    state::AppState state;
    cred::FakeStore* credentials = nullptr;
    // The real vault of this data folder, locked until a test unlocks it.
    pellora::vault::TestVault vault{state.vault, state.facts.data_folder / "vault.json"};
    NoWindows windows;
    runtime::Runtime runtime{1, 1};
    Dispatcher dispatcher{state, windows, runtime};
};

}  // namespace pellora::commands::testing
