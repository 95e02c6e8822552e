#include "commands/update_install.hpp"

#include <fcntl.h>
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
#include "store/folders.hpp"
#include "store/lock_file.hpp"
#include "text/hex.hpp"
#include "update/fetch.hpp"
#include "update/source.hpp"

namespace pellora::commands {
namespace {

namespace fs = std::filesystem;

// The release file must be a name inside the updates folder, never a path out of it.
bool names_a_file_here(std::string_view file) {
    return file.find('/') == std::string_view::npos && file.find('\\') == std::string_view::npos &&
           file.find("..") == std::string_view::npos;
}

fs::path with_suffix(const fs::path& folder, const std::string& file, std::string_view suffix) {
    return folder / (file + std::string(suffix));
}

// 400 ms for the answer to reach the page, then the application ends and leaves the new version running. The
// install lock goes with the process.
boost::asio::awaitable<void> exit_after_handover(ports::Windows& windows, std::shared_ptr<store::LockFile> held) {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(400));
    co_await pause.async_wait(boost::asio::use_awaitable);
    windows.end_application(0);
    held.reset();
}

// The offered release, judged again: the source's answer now, under the keys this executable trusts.
boost::asio::awaitable<Result<release::Bundle>> offer_now(const std::string& source) {
    auto manifest = co_await update::fetch_update(source, update::manifest_limit);
    if (!manifest) co_return manifest.failure();
    auto bundle = release::read_manifest(*manifest, release::platform_id());
    if (!bundle) co_return fail(said::update_no_entry);
    const auto verdict = release::offer_verdict(*bundle, running_version(), release::release_keys());
    if (verdict != release::UpdateVerdict::offer) co_return fail(release::verdict_sentence(verdict));
    co_return std::move(*bundle);
}

// The whole download into the part file (made or emptied), on the disk before it is checked and kept. What
// was written stays when this fails, until the next install removes it.
Result<void> write_part_file(const fs::path& part, std::string_view bytes) {
    auto cannot_write = [&](int error) { return fail("cannot write " + part.string() + ": " + os::error_text(error)); };
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return cannot_write(errno);
    int error = 0;
    while (!bytes.empty() && error == 0) {
        const ssize_t done = ::write(fd, bytes.data(), bytes.size());
        if (done < 0 && errno != EINTR) error = errno;
        if (done == 0) error = EIO;  // a write that takes nothing will take nothing on a retry
        if (done > 0) bytes.remove_prefix(static_cast<std::size_t>(done));
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) return cannot_write(error);
    return ok();
}

// The release file fetched into the part file and held to the signed size and digest; it is then kept as the
// verified file. A download that fails a check is removed.
boost::asio::awaitable<Result<void>> download(const std::string& url, const release::Bundle& bundle,
                                              const fs::path& part, const fs::path& verified,
                                              update::DownloadPace pace) {
    // One byte over the signed size still arrives, so that the check below says so; more stops the fetch.
    const std::uint64_t limit = bundle.size == UINT64_MAX ? UINT64_MAX : bundle.size + 1;
    auto body = co_await update::fetch_update(url, limit, update::download_limits(bundle.size, pace));
    if (!body)
        co_return fail(body.error() == update::answer_too_long ? said::update_size : std::string_view(body.error()));
    if (auto written = write_part_file(part, *body); !written) co_return written;
    switch (install::file_digest_matches(part, bundle)) {
        case install::DigestCheck::match: break;
        case install::DigestCheck::size: ::unlink(part.c_str()); co_return fail(said::update_size);
        case install::DigestCheck::digest: ::unlink(part.c_str()); co_return fail(said::update_digest);
    }
    if (::rename(part.c_str(), verified.c_str()) != 0)
        co_return fail("cannot keep the download: " + os::error_text(errno));
    co_return ok();
}

}  // namespace

boost::asio::awaitable<Outcome> update_install(const Caller& caller, state::AppState& state, std::string version,
                                               std::string sha256) {
    co_return co_await update_install_timed(caller, state, std::move(version), std::move(sha256), {});
}

boost::asio::awaitable<Outcome> update_install_timed(const Caller& caller, state::AppState& state, std::string version,
                                                     std::string sha256, install::InstallTiming timing,
                                                     update::DownloadPace pace) {
    // The end of the process waits for the whole install, to its hand-over or its roll back.
    auto writing = state.write_jobs.begin();
    if (!writing) co_return writing.failure();
    // What needs neither the source nor a window comes first: without the executable's place there is nothing
    // to put the release in place of, so nothing is fetched and no router window is asked to close for it.
    if (!state.facts.executable) co_return fail("where this app is is unknown: " + state.facts.executable_unknown);

    // Taken before anything is asked or written: a second install meanwhile touches nothing.
    auto lock = store::try_lock(state.facts.data_folder / "update.lock");
    if (!lock) co_return lock.failure();
    if (!*lock) co_return fail(said::update_busy);
    auto held = std::make_shared<store::LockFile>(std::move(**lock));

    const fs::path updates = state.facts.data_folder / "updates";
    const std::string source = update_source_url(state);

    auto offered = co_await offer_now(source);
    if (!offered) co_return offered.failure();
    const release::Bundle bundle = std::move(*offered);
    if (bundle.version != version || bundle.sha256 != sha256) co_return fail(said::update_changed);
    if (!names_a_file_here(bundle.file)) co_return fail(said::update_no_file);
    auto url = install::download_url(source, bundle.href);
    if (!url) co_return url.failure();

    if (auto made = store::create_folders(updates); !made) co_return made.failure();
    const fs::path part = with_suffix(updates, bundle.file, ".part");
    const fs::path verified = with_suffix(updates, bundle.file, ".verified");
    ::unlink(part.c_str());
    ::unlink(verified.c_str());
    if (auto downloaded = co_await download(*url, bundle, part, verified, pace); !downloaded)
        co_return downloaded.failure();

    // The hand-over's token before the windows go: a refusal leaves them open.
    auto random = os::random_bytes(16);
    if (!random) co_return random.failure();
    const std::string token = text::hex_encode(*random);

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

}  // namespace pellora::commands
