#pragma once
// The real command layer for the benchmarks that call commands as the launcher page does: a data folder of
// their own, the application state with its stores loaded from that folder as at start, a fake credential
// store, the runtime and the dispatcher.
//
//   benchkit::DataFolder folder;                          // fresh, removed with its files when it goes
//   … write the files the benchmark needs into folder.path() …
//   benchkit::CommandLayer layer(folder.facts());         // the stores loaded from it as at start
//   layer.call("book_save", arguments);                   // waits for a task's answer too; a refusal aborts
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "runtime/runtime.hpp"
#include "start/load_stores.hpp"
#include "state/app_state.hpp"

namespace benchkit {

// A fresh folder under the system's temporary folder, removed with everything in it when it goes.
class DataFolder {
public:
    DataFolder();
    ~DataFolder();
    DataFolder(const DataFolder&) = delete;
    DataFolder& operator=(const DataFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
    // Start facts naming this folder as the data folder.
    pellora::state::StartFacts facts() const;

private:
    std::filesystem::path path_;
};

// No windows at all: hiding one succeeds, and a router window counts as opened at once, so that a benchmark
// times the commands and not a web view.
class NoWindows : public pellora::ports::Windows {
public:
    pellora::Result<void> hide(std::string_view) override { return pellora::ok(); }
    pellora::Result<void> open_router_window(const pellora::ports::RouterWindowRequest&) override {
        return pellora::ok();
    }
};

enum class Stores { load, none };

class CommandLayer {
public:
    // The state of these start facts with its stores loaded from their data folder as at start (the load's
    // errors join the facts), or with no store placed (Stores::none), and a runtime of `workers` task threads
    // (0: one per core) and `blocking` threads for blocking jobs.
    explicit CommandLayer(pellora::state::StartFacts facts, Stores stores = Stores::load, unsigned workers = 1,
                          unsigned blocking = 1);

    // A call from the launcher window, its answer waited for (a task's too). A refusal is written to standard
    // error and ends the benchmark: a figure of a refused call would measure the refusal.
    pellora::commands::Answer call(std::string_view command, const std::string& arguments);
    // `work` run as a command task runs its blocking job: from a task on a worker, on the blocking pool, waited
    // for here. A floor measured this way is handed over as often as the command it is set against, and runs on
    // the same thread, so on the same processor: on a virtual machine one processor can run at half the speed of
    // another for seconds at a time.
    void on_blocking_pool(const std::function<void()>& work);

    NoWindows windows;
    pellora::state::AppState state;
    pellora::runtime::Runtime runtime;
    pellora::commands::Dispatcher dispatcher;

private:
    CommandLayer(std::optional<pellora::start::LoadedStores> loaded, pellora::state::StartFacts facts, unsigned workers,
                 unsigned blocking);
};

}  // namespace benchkit
