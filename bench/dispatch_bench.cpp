// The dispatcher's own cost for a synchronous command: reading the argument text, finding the command,
// decoding, the window check, the body (app_info) and writing the answer.
#include <benchmark/benchmark.h>

#include "commands/dispatcher.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace {

using namespace pellora;

class NoWindows : public commands::Windows {
public:
    Result<void> hide(std::string_view) override { return ok(); }
};

void dispatch_app_info(benchmark::State& run) {
    state::StartFacts facts;
    facts.data_folder = "/home/someone/.local/share/Kelvra Pellora";
    facts.why_not_portable = "/opt/pellora/data cannot be written (Permission denied (os error 13))";
    facts.webview_version = "2.50.6";
    facts.webview_folder = facts.data_folder / "webview";
    state::AppState state(std::move(facts));
    NoWindows windows;
    runtime::Runtime runtime(1, 1);
    commands::Dispatcher dispatcher(state, windows, runtime);

    std::size_t answered = 0;
    for (auto _ : run) {
        dispatcher.dispatch(commands::Call{"app_info", "{}", "main", [&](commands::Answer answer) {
                                               answered += answer.text.size();
                                               benchmark::DoNotOptimize(answer);
                                           }});
    }
    benchmark::DoNotOptimize(answered);
}
// Repeated runs, so that the report carries the median per call.
BENCHMARK(dispatch_app_info)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
