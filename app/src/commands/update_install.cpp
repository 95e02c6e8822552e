#include "commands/update_install.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <optional>

#include "commands/update_commands.hpp"
#include "os/error.hpp"
#include "os/random.hpp"
#include "release/release.hpp"
#include "router_open/labels.hpp"
#include "runtime/runtime.hpp"
#include "said/said.hpp"
#include "store/atomic_write.hpp"
#include "store/folders.hpp"
#include "store/lock_file.hpp"
#include "text/hex.hpp"
#include "update/fetch.hpp"
#include "update/source.hpp"

namespace pellora::commands {
namespace {

namespace fs = std::filesystem;

fs::path with_suffix(const fs::path& folder, const std::string& file, std::string_view suffix) {
    return folder / (file + std::string(suffix));
}

// The locks an install holds from its first step to its end: the executable's, so that one program is installed
// by one launcher at a time whatever data folder each uses, and the data folder's, so that the downloads of its
// folder "updates" are one install's whatever executable each launcher sharing the folder runs.
struct InstallLocks {
    store::LockFile program;
    store::LockFile downloads;
};

// 400 ms for the answer to reach the page, then the application ends and leaves the new version running. The
// install locks go with the process.
boost::asio::awaitable<void> exit_after_handover(ports::Windows& windows, std::shared_ptr<InstallLocks> held) {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(400));
    co_await pause.async_wait(boost::asio::use_awaitable);
    windows.end_application(0);
    held.reset();
}

// The data folder's install lock, held by the install under way from its first step to its end.
constexpr std::string_view install_lock_name = "update.lock";

// Both install locks, taken without waiting, the executable's first: nothing when another install holds either.
Result<std::optional<InstallLocks>> try_install_locks(const fs::path& executable, const fs::path& data_folder) {
    auto program = install::try_install_lock(executable);
    if (!program) return program.failure();
    if (!*program) return std::optional<InstallLocks>{};
    auto downloads = store::try_lock(data_folder / install_lock_name);
    if (!downloads) return downloads.failure();
    if (!*downloads) return std::optional<InstallLocks>{};
    return std::optional<InstallLocks>(InstallLocks{std::move(**program), std::move(**downloads)});
}

// The answer of an install that the end of the process stopped before anything was put in place.
constexpr std::string_view stopped_by_the_end = "the launcher is closing, so nothing was installed";

// A fetch's failure as the install answers it: a stopped fetch is the end of the process.
std::string fetch_refusal(std::string_view sentence) {
    return std::string(sentence == update::fetch_stopped ? stopped_by_the_end : sentence);
}

// The offered release, judged again: the source's answer now, under the keys this executable trusts.
boost::asio::awaitable<Result<release::Bundle>> offer_now(const std::string& source,
                                                          std::shared_ptr<update::FetchStop> stop) {
    auto manifest = co_await update::fetch_update(source, update::manifest_limit, {}, std::move(stop));
    if (!manifest) co_return fail(fetch_refusal(manifest.error()));
    auto bundle = release::read_manifest(*manifest, release::platform_id());
    if (!bundle) co_return fail(said::update_no_entry);
    const auto verdict = release::offer_verdict(*bundle, running_version(), release::release_keys());
    if (verdict != release::UpdateVerdict::offer) co_return fail(release::verdict_sentence(verdict));
    co_return std::move(*bundle);
}

// The download written whole into the part file (made afresh, on the disk; a write that fails takes its file
// with it), held to the signed size and digest and kept as the verified file; one that fails a check is removed.
Result<void> keep_download(const fs::path& part, std::string body, const release::Bundle& bundle,
                           const fs::path& verified) {
    // Moved into a temporary of this statement: the body is released once written, before the check.
    if (auto written = store::write_flushed(part, std::string(std::move(body)), {.most_bytes = store::not_read_back});
        !written)
        return written;
    switch (install::file_digest_matches(part, bundle)) {
        case install::DigestCheck::match: break;
        case install::DigestCheck::size: ::unlink(part.c_str()); return fail(said::update_size);
        case install::DigestCheck::digest: ::unlink(part.c_str()); return fail(said::update_digest);
    }
    if (::rename(part.c_str(), verified.c_str()) != 0)
        return fail("cannot keep the download: " + os::error_text(errno));
    return ok();
}

// The release file fetched, then written, checked and kept on the blocking pool. The body is held once, at the
// signed size and one byte more, from the fetch to the write.
boost::asio::awaitable<Result<void>> download(runtime::Runtime& runtime, const std::string& url,
                                              const release::Bundle& bundle, const fs::path& part,
                                              const fs::path& verified, update::DownloadPace pace,
                                              std::shared_ptr<update::FetchStop> stop) {
    // One byte over the signed size still arrives, so that the check below says so; more stops the fetch.
    const std::uint64_t limit = bundle.size == UINT64_MAX ? UINT64_MAX : bundle.size + 1;
    auto body = co_await update::fetch_update(url, limit, update::download_limits(bundle.size, pace), std::move(stop));
    if (!body)
        co_return fail(body.error() == update::answer_too_long ? std::string(said::update_size)
                                                               : fetch_refusal(body.error()));
    // The job reads the body, the paths and the bundle where this command keeps them until it resumes, and
    // takes the body from there; what a blocking job gives must have a default value.
    auto kept = co_await runtime.blocking(
        [&]() -> std::optional<Result<void>> { return keep_download(part, std::move(*body), bundle, verified); });
    co_return std::move(*kept);
}

}  // namespace

boost::asio::awaitable<Outcome> update_install(const Caller& caller, state::AppState& state, std::string version,
                                               std::string sha256) {
    co_return co_await update_install_timed(caller, state, std::move(version), std::move(sha256), {});
}

boost::asio::awaitable<Outcome> update_install_timed(const Caller& caller, state::AppState& state, std::string version,
                                                     std::string sha256, install::InstallTiming timing,
                                                     update::DownloadPace pace) {
    // While the release is fetched and checked, the end of the process stops the install: nothing is installed
    // after the person closed the program. Only the swap, once begun, is waited for.
    auto stop = std::make_shared<update::FetchStop>();
    auto fetching = state.write_jobs.begin_stoppable([stop] { stop->stop(); });
    if (!fetching) co_return fetching.failure();
    // What needs neither the source nor a window comes first: without the executable's place there is nothing
    // to put the release in place of, so nothing is fetched and no router window is asked to close for it.
    if (!state.facts.executable) co_return fail("where this app is is unknown: " + state.facts.executable_unknown);

    // Taken before anything is asked or written: a second install meanwhile, into this executable or from this
    // data folder, touches nothing.
    auto locks = try_install_locks(*state.facts.executable, state.facts.data_folder);
    if (!locks) co_return locks.failure();
    if (!*locks) co_return fail(said::update_busy);
    auto held = std::make_shared<InstallLocks>(std::move(**locks));

    const fs::path updates = state.facts.data_folder / "updates";
    const std::string source = update_source_url(state);

    auto offered = co_await offer_now(source, stop);
    if (!offered) co_return offered.failure();
    const release::Bundle bundle = std::move(*offered);
    if (bundle.version != version || bundle.sha256 != sha256) co_return fail(said::update_changed);
    if (!install::names_a_release_file(bundle.file)) co_return fail(said::update_no_file);
    auto url = install::download_url(source, bundle.href);
    if (!url) co_return url.failure();

    if (auto made = store::create_folders(updates); !made) co_return made.failure();
    // A linked updates folder is not this data folder's own: nothing is written or removed through it.
    if (std::error_code error; fs::is_symlink(fs::symlink_status(updates, error)))
        co_return fail("cannot keep the download: the folder \"updates\" is a link");
    const fs::path part = with_suffix(updates, bundle.file, ".part");
    const fs::path verified = with_suffix(updates, bundle.file, ".verified");
    // This release's part and verified files go with those of every earlier one.
    install::remove_leftovers(*state.facts.executable, updates);
    if (auto downloaded = co_await download(caller.runtime, *url, bundle, part, verified, pace, stop); !downloaded)
        co_return downloaded.failure();

    // The hand-over's token before the windows go: a refusal leaves them open.
    auto random = os::random_bytes(16);
    if (!random) co_return random.failure();
    const std::string token = text::hex_encode(*random);

    // From here the end of the process waits for the swap, to its hand-over or its roll back. An end that came
    // while the download was written and checked leaves nothing of it.
    auto swapping = state.write_jobs.begin();
    if (!swapping || stop->stopped()) {
        ::unlink(verified.c_str());
        co_return fail(stopped_by_the_end);
    }

    // Router windows end their sessions as a person's close would, whatever the install then answers.
    caller.windows.ask_to_close(
        [](const std::string& label) { return label.starts_with(router_open::router_label_prefix); });

    const install::InstallJob job{*state.facts.executable, verified, bundle, token, updates / ("started-" + token)};
    // The job reads the record where this command keeps it until it resumes; what a blocking job gives must have
    // a default value.
    auto installed = co_await caller.runtime.blocking(
        [&]() -> std::optional<Result<void>> { return install::install_update(job, timing); });
    if (!*installed) co_return installed->failure();

    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, exit_after_handover(caller.windows, held),
                          boost::asio::detached);
    co_return JsonText::null();
}

void remove_install_leftovers(const fs::path& data_folder, const std::optional<fs::path>& executable) {
    if (!executable) return;
    const fs::path updates = data_folder / "updates";
    std::error_code ignored;
    const bool downloads = fs::exists(updates, ignored);
    // Where no install left anything, no lock file is made either.
    if (!downloads && store::temporaries(*executable).empty()) return;
    // Under the install locks: the copy beside the executable of an install under way from another data folder,
    // and the download of one in another process, are not leftovers.
    auto locks = try_install_locks(*executable, data_folder);
    if (!locks || !*locks) return;
    install::remove_leftovers(*executable, updates);
}

}  // namespace pellora::commands
