/*
 * Answers a read from a copy taken under the lock, and a save by checking the URL, merging,
 * writing the file and only then replacing the held settings.
 */
#include "commands/settings_commands.hpp"

#include "json/writer.hpp"
#include "said/said.hpp"
#include "text/ascii.hpp"
#include "text/white_space.hpp"

namespace pellora::commands {

bool is_https_source(std::string_view update_url) {
    auto trimmed = text::trim_white_space(update_url);
    // Trimming serves the check only: the URL itself goes on to the merge and the file with its
    // spaces as typed.
    return trimmed.empty() || text::starts_with_ignoring_ascii_case(trimmed, "https://");
}

Outcome settings_get(const Caller&, state::AppState& state) {
    settings::Settings copy;
    {
        auto held = state.settings.lock();
        if (!held) return held.failure();
        copy = **held;
    }
    json::Writer out;
    settings::write_settings_record(copy, out);
    return JsonText{out.take()};
}

Outcome settings_set(const Caller&, state::AppState& state, settings::Settings chosen) {
    if (!is_https_source(chosen.update_url)) return fail(said::update_https);
    // Held across the write, so that two saves of this process follow one another.
    auto held = state.settings.lock();
    if (!held) return held.failure();
    settings::Settings merged = settings::merge_settings(**held, chosen);
    // The write comes before the assignment below, so a failed write leaves the held settings as
    // they were.
    if (auto written = settings::write_settings(state.facts.data_folder / "settings.json", merged); !written)
        return written.failure();
    **held = std::move(merged);
    return JsonText::null();
}

}  // namespace pellora::commands
