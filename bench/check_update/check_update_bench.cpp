// check_update's work against a local update source (HTTPS on loopback, its CA trusted through SSL_CERT_FILE):
// the fetch of the manifest with the certificate verified, the manifest read and the release judged under the
// trusted key, side by side with the floor of the same exchange made directly in the same run: one TLS
// handshake and one GET of the same manifest. A fetch may not skip the check of the source's chain and name,
// so the floor verifies them too, against the same CA file; it is timed with the roots read from the file for
// every handshake (as the check must read them) and with the roots read once, and the check should take at
// most 1.3 times as long as either. The old floor that verifies nothing stays on its own row beside them. The
// stamp of a check in settings.json (a whole-file atomic write) is timed on its own row.
#include <benchkit/benchkit.hpp>
#include <benchkit/device_floor.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <optional>
#include <tuple>
#include <stdexcept>

#include "commands/update_commands.hpp"
#include "release/release.hpp"
#include "settings/settings.hpp"
#include "testkit/release_signer.hpp"
#include "testkit/testkit.hpp"
#include "update/fetch.hpp"
#include "update/source.hpp"
#include "update_source/manifest.hpp"
#include "update_source/server.hpp"

namespace {

namespace release = pellora::release;

// A manifest as a source would list it: this platform's release and a few others.
std::string realistic_manifest(const testkit::ReleaseSigner& signer) {
    std::vector<release::Bundle> bundles;
    for (const char* platform : {"desktop-windows-x86_64", "desktop-macos-arm64", "web"}) {
        bundles.push_back(update_source::signed_release(signer, {platform, "1.0.0", "pellora-1.0.0", 31'457'280,
                                                                 std::string(64, 'b'), "", "/files/other"}));
    }
    bundles.push_back(
        update_source::signed_release(signer, {std::string(release::platform_id()), "1.0.0", "pellora-1.0.0",
                                               31'457'280, std::string(64, 'a'), "", "/files/pellora-1.0.0"}));
    return update_source::manifest_of(bundles);
}

}  // namespace

int main() {
    testkit::TempDir dir;
    update_source::Server source;
    const std::string ca_file = dir / "ca.pem";
    source.write_ca(ca_file);
    // The source's CA is the only root: a folder named in the environment would be read whole at every fetch.
    setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    unsetenv("SSL_CERT_DIR");
    const auto signer = testkit::ReleaseSigner::test_build_key();
    const std::string manifest = realistic_manifest(signer);
    source.answer("/api/v1/downloads", {.body = manifest});
    const std::string url = source.url("/api/v1/downloads");
    const auto keys = release::release_keys();
    const std::string request = "GET /api/v1/downloads HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(source.port()) +
                                "\r\nAccept: application/json, application/octet-stream\r\n\r\n";
    benchkit::BareTls unverified;
    benchkit::VerifiedTls verified_per_handshake(ca_file, benchkit::VerifiedTls::Roots::read_per_handshake);
    benchkit::VerifiedTls verified_once(ca_file, benchkit::VerifiedTls::Roots::read_once);

    // The command's task runs on an event loop that outlives it (a worker of the runtime); so does the check here.
    boost::asio::io_context loop;
    auto fetch = [&]() -> boost::asio::awaitable<std::optional<pellora::Result<std::string>>> {
        co_return co_await pellora::update::fetch_update(url, pellora::update::manifest_limit);
    };
    auto check = [&] {
        auto fetched = boost::asio::co_spawn(loop, fetch(), boost::asio::use_future);
        loop.restart();
        loop.run();
        auto body = *fetched.get();
        if (!body) throw std::runtime_error(body.error());
        if (pellora::commands::check_answer(*body, keys).find("\"said\":null") == std::string::npos) {
            throw std::runtime_error("no offer");
        }
    };
    auto get = [&](benchkit::TlsConnection connection) {
        connection.write(request);
        if (connection.read_until(manifest.substr(manifest.size() - 40)).empty()) throw std::runtime_error("no body");
    };
    const auto times = benchkit::measure_in_turn({check, [&] { get(verified_per_handshake.connect(source.port())); },
                                                  [&] { get(verified_once.connect(source.port())); },
                                                  [&] { get(unverified.connect(source.port())); }},
                                                 400, 4.0, 3000);
    const auto& [ours, floor_read_each, floor_read_once, bare] = std::tie(times[0], times[1], times[2], times[3]);

    pellora::settings::Settings settings;
    auto stamp = benchkit::measure([&] {
        settings.update_checked += 1;
        if (!pellora::settings::write_settings(dir / "settings.json", settings)) throw std::runtime_error("no write");
    });

    benchkit::Report report("check_update against a local update source (HTTPS on loopback)");
    report.value("manifest", std::to_string(manifest.size()) + " bytes");
    report.time("floor: TLS handshake verified (roots read per handshake) + one GET (median)", floor_read_each);
    report.time("floor: TLS handshake verified (roots read once) + one GET (median)", floor_read_once);
    report.time("check: fetch verified, manifest read, release judged (median)", ours);
    report.ratio("check / floor (roots read per handshake)", ours, floor_read_each, "goal <= 1.3");
    report.ratio("check / floor (roots read once)", ours, floor_read_once, "goal <= 1.3");
    report.time("old floor: TLS handshake verifying nothing + one GET (median)", bare);
    report.ratio("check / old unverified floor", ours, bare, "shown only: the check may not skip verification");
    report.time("stamp of the check in settings.json (median)", stamp);
    report.print();
    return 0;
}
