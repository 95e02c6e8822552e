#include "commands/launcher.hpp"

#include "browser/open_link.hpp"
#include "config/about.hpp"
#include "config/identity.hpp"
#include "json/writer.hpp"
#include "said/language.hpp"
#include "text/utf8.hpp"

namespace pellora::commands {
Outcome app_info(const Caller&, state::AppState& state) {
    // Only start facts: set once before the first command and never changed, so no lock is taken.
    const state::StartFacts& facts = state.facts;
    json::Writer out;
    out.begin_object()
        .member("name", config::product_name)
        .member("version", config::version)
        .member("build", config::build)
        .member("file_name", config::file_name)
        .member("copyright", config::copyright)
        .member("terms", config::terms)
        .member("portable", facts.portable)
        .member("data_path", text::lossy_utf8(facts.data_folder.native()));
    out.member("why_not_portable", facts.why_not_portable);
    out.member("webview2", facts.webview_version);
    out.key("load_errors").begin_array();
    for (const std::string& error : facts.load_errors) out.string(error);
    out.end_array();
    std::optional<std::string_view> language_hint;
    if (facts.language_hint) language_hint = said::code_of(*facts.language_hint);
    out.member("lang_hint", language_hint);
    out.end_object();
    return JsonText{out.take()};
}

Outcome take_launch(const Caller&, state::AppState& state) {
    // One lock at a time: the handed-over password's, then the start request's.
    std::optional<std::string> handed_for;
    {
        auto handed = state.handed_password.lock();
        if (!handed) return handed.failure();
        if (**handed) handed_for = (**handed)->entry_id();
    }
    std::optional<state::Launch> launch;
    {
        auto request = state.start_request.lock();
        if (!request) return request.failure();
        launch = std::exchange(**request, std::nullopt);
    }

    json::Writer out;
    out.begin_object().key("prefill");
    if (launch && launch->prefill) {
        out.begin_object().member("address", launch->prefill->address).member("user", launch->prefill->user);
        out.member("entry", launch->entry);
        out.member("handed", launch->entry.has_value() && handed_for == launch->entry).end_object();
    } else {
        out.null();
    }
    out.member("cmdline_refused", launch ? launch->cmdline_refused : false).end_object();
    return JsonText{out.take()};
}

Outcome launcher_hide(const Caller& caller) {
    auto hidden = caller.windows.hide(caller.window);
    if (!hidden) return hidden.failure();
    return JsonText::null();
}

// The page opened something under a pointer that has not moved (a dialog over the button pressed): what is
// under it now decides the tooltip, not what was there at the last move.
Outcome recheck_pointer(const Caller& caller) {
    caller.windows.recheck_pointer(caller.window);
    return JsonText::null();
}

Outcome open_external(const Caller&, std::string url) {
    if (auto refused = browser::open_link_externally(url)) return fail(std::move(*refused));
    return JsonText::null();
}

}  // namespace pellora::commands
