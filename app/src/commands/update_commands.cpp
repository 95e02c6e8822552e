#include "commands/update_commands.hpp"

#include "commands/helpers.hpp"
#include "config/identity.hpp"
#include "json/writer.hpp"
#include "update/fetch.hpp"
#include "update/source.hpp"

namespace pellora::commands {

namespace {

constexpr std::uint64_t one_day = 86'400;

std::filesystem::path settings_path(const state::AppState& state) { return state.facts.data_folder / "settings.json"; }

// Every check that reached the update source counts, whatever it found: in the file when the file reads (or
// is missing), and in memory always. A file that does not read is never overwritten. The file's write is a write
// job, which the end of the process waits for (a write cut in half leaves its temporary file behind); once the
// process is ending, the file is left as it is.
void stamp_check(state::AppState& state, std::uint64_t now) {
    if (auto writing = state.write_jobs.begin()) {
        if (auto settings = settings::read_settings(settings_path(state))) {
            settings->update_checked = now;
            (void)settings::write_settings(settings_path(state), *settings);
        }
    }
    if (auto held = state.settings.lock_unless_poisoned()) (**held).update_checked = now;
}

}  // namespace

std::string_view running_version() { return config::version; }

std::string update_source_url(state::AppState& state) {
    std::string chosen;
    if (auto held = state.settings.lock_unless_poisoned()) chosen = (**held).update_url;
    return update::source_from_setting(chosen);
}

bool check_due(const settings::Settings& settings, std::uint64_t now) {
    if (!settings.check_at_start) return false;
    const std::uint64_t since = now > settings.update_checked ? now - settings.update_checked : 0;
    return since >= one_day;
}

std::string check_answer(std::string_view body, std::span<const release::ReleaseKey> keys) {
    auto bundle = release::read_manifest(body, release::platform_id());
    const auto verdict =
        bundle ? release::offer_verdict(*bundle, running_version(), keys) : release::UpdateVerdict::no_entry;
    json::Writer out;
    out.begin_object().member("current", running_version());
    if (verdict == release::UpdateVerdict::offer) {
        out.key("offer")
            .begin_object()
            .member("version", bundle->version)
            .member("size", bundle->size)
            .member("sha256", bundle->sha256)
            .end_object();
        out.key("said").null();
    } else {
        out.key("offer").null();
        out.member("said", release::verdict_sentence(verdict));
    }
    out.end_object();
    return out.take();
}

boost::asio::awaitable<Outcome> check_update(const Caller&, state::AppState& state) {
    const std::string source = update_source_url(state);
    const auto keys = release::release_keys();
    auto body = co_await update::fetch_update(source, update::manifest_limit);
    if (!body) co_return body.failure();
    std::string answer = check_answer(*body, keys);
    stamp_check(state, now_unix_secs());
    co_return JsonText{std::move(answer)};
}

Outcome update_due(const Caller&, state::AppState& state) {
    // The file, not the memory: a check made by another process sharing the data folder counts.
    auto settings = settings::read_settings(settings_path(state));
    const bool due = check_due(settings ? *settings : settings::Settings{}, now_unix_secs());
    return JsonText{due ? "true" : "false"};
}

}  // namespace pellora::commands
