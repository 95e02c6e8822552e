#pragma once
// For worker programs of the multi-process tests: one process of the application over a data folder, its
// stores loaded as at start, an in-memory credential store (a worker may put another in its place), no
// windows, and the real dispatcher, called as the launcher page calls it. Header only: the workers link the
// application, the test kit does not.
//
//   testkit::WorkerProcess p(data);
//   std::string answer = p.call("vault_unlock", R"({"master":"…"})");   // "null", or "refused: " and why
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "testkit/fake_store.hpp"
#include "runtime/runtime.hpp"
#include "start/load_stores.hpp"
#include "state/app_state.hpp"

namespace testkit {

class NoWindows : public pellora::ports::Windows {
public:
    pellora::Result<void> hide(std::string_view) override { return pellora::ok(); }
};

inline pellora::state::StartFacts worker_facts(const std::filesystem::path& data, std::vector<std::string> errors) {
    pellora::state::StartFacts facts;
    facts.data_folder = data;
    facts.portable = true;
    facts.load_errors = std::move(errors);
    return facts;
}

struct WorkerProcess {
    explicit WorkerProcess(const std::filesystem::path& data)
        : WorkerProcess(data, pellora::start::load_stores(data)) {}
    WorkerProcess(const std::filesystem::path& data, pellora::start::LoadedStores loaded)
        : state(worker_facts(data, loaded.errors)) {
        pellora::start::place_stores(state, std::move(loaded));
        state.credentials = std::make_unique<pellora::cred::FakeStore>();
    }

    // The answer's text, or "refused: " and the sentence.
    std::string call(const std::string& command, const std::string& arguments) {
        std::mutex mutex;
        std::condition_variable arrived;
        std::optional<pellora::commands::Answer> answer;
        dispatcher.dispatch(pellora::commands::Call{command, arguments, "main", [&](pellora::commands::Answer a) {
                                                        std::lock_guard lock(mutex);
                                                        answer = std::move(a);
                                                        arrived.notify_all();
                                                    }});
        std::unique_lock lock(mutex);
        arrived.wait(lock, [&] { return answer.has_value(); });
        return answer->ok ? answer->text : "refused: " + answer->text;
    }

    pellora::state::AppState state;
    NoWindows windows;
    pellora::runtime::Runtime runtime{1, 2};
    pellora::commands::Dispatcher dispatcher{state, windows, runtime};
};

// A worker's end on a refusal it cannot go on from: the step and its answer on standard error, code 3.
inline int refused(const std::string& what, const std::string& answer) {
    std::cerr << what << ": " << answer << std::endl;
    return 3;
}

}  // namespace testkit
