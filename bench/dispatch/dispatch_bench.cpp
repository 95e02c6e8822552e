// The dispatcher's own cost for a synchronous command: reading the argument text, finding the command,
// decoding, the window check, the body (app_info) and writing the answer, per call.
#include <string>

#include "benchkit/benchkit.hpp"
#include "benchkit/commands.hpp"

using namespace pellora;

int main() {
    state::StartFacts facts;
    facts.data_folder = "/home/someone/.local/share/Kelvra Pellora";
    facts.why_not_portable = "/opt/pellora/data cannot be written (Permission denied (os error 13))";
    facts.webview_version = "2.50.6";
    facts.webview_folder = facts.data_folder / "webview";
    benchkit::CommandLayer layer(std::move(facts), benchkit::Stores::none);
    commands::Dispatcher& dispatcher = layer.dispatcher;

    constexpr int calls_per_run = 1000;
    std::size_t answered = 0;
    const auto call = [&](const char* command) {
        return benchkit::measure([&] {
            for (int i = 0; i < calls_per_run; ++i) {
                dispatcher.dispatch(commands::Call{command, "{}", "main",
                                                   [&](commands::Answer answer) { answered += answer.text.size(); }});
            }
        });
    };
    benchkit::Stats app_info = call("app_info");
    benchkit::Stats take_launch = call("take_launch");  // the lightest command: two locks, a small answer

    const auto per_call = [](benchkit::Stats stats) {
        stats.median /= calls_per_run;
        stats.min /= calls_per_run;
        stats.mean /= calls_per_run;
        return stats;
    };
    benchkit::Report report("command dispatcher, synchronous commands on the calling thread");
    report.time("app_info, per call (median)", per_call(app_info));
    report.time("take_launch, per call (median)", per_call(take_launch));
    report.value("answer bytes written", std::to_string(answered));
    report.print();
    return 0;
}
