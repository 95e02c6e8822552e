#pragma once
// What the open_router suites share: the windows of the process as the command sees them, a data folder's
// start facts, the stores a fresh state is given, and one call through the dispatcher awaited to its answer.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vault/vault_testkit.hpp"
#include "commands/dispatcher.hpp"
#include "cred/fake_store.hpp"
#include "state/app_state.hpp"

namespace pellora::open_router_kit {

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

inline state::StartFacts facts_in(const std::filesystem::path& folder) {
    state::StartFacts facts;
    facts.data_folder = folder;
    facts.portable = true;
    facts.webview_folder = folder / "webview";
    return facts;
}

// An empty address book and pin store in the folder, the credential store in memory, and a real vault, unlocked
// and empty; answers the vault for the test to lock or fill.
inline std::unique_ptr<vault::TestVault> give_empty_stores(state::AppState& state, const std::filesystem::path& folder) {
    state.credentials = std::make_unique<cred::FakeStore>();
    **state.book.lock() = Book{folder / "addressbook.json", {}, {}, true};
    **state.pins.lock() = PinStore{folder / "pins-by-device.json", folder / "pins.json", Pins{}};
    auto kept = std::make_unique<vault::TestVault>(state.vault, folder / "vault.json");
    kept->unlock();
    return kept;
}

// open_router with the request's JSON text, from the window, awaited for up to 30 s.
inline commands::Answer call_open_router(commands::Dispatcher& dispatcher, const std::string& req,
                                         const std::string& window) {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<commands::Answer> answer;
    EXPECT_TRUE(dispatcher.dispatch(commands::Call{"open_router", R"({"req":)" + req + "}", window,
                                                   [&](commands::Answer a) {
                                                       std::lock_guard lock(mutex);
                                                       answer = std::move(a);
                                                       arrived.notify_all();
                                                   }}));
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, std::chrono::seconds(30), [&] { return answer.has_value(); });
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(commands::Answer{});
}

}  // namespace pellora::open_router_kit
