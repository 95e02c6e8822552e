// The update source's address rules, and every way a fetch from a real update source on loopback ends: the
// test update source serves over HTTPS with a certificate from a CA that only this test process trusts
// (through SSL_CERT_FILE), or over plain HTTP.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/mount.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "said/said.hpp"
#include "testkit/memory.hpp"
#include "testkit/network.hpp"
#include "testkit/testkit.hpp"
#include "update/fetch.hpp"
#include "update/source.hpp"
#include "update_source/server.hpp"

namespace {

namespace update = pellora::update;
using namespace std::chrono_literals;

const std::string https_sentence = "The update source must be an https:// URL.";

// One fetch run to its end on a private io_context.
pellora::Result<std::string> fetch_update_blocking(const std::string& address, std::uint64_t limit,
                                                   update::FetchLimits limits = {}) {
    boost::asio::io_context io;
    auto held = [](boost::asio::awaitable<pellora::Result<std::string>> fetch)
        -> boost::asio::awaitable<std::optional<pellora::Result<std::string>>> { co_return co_await std::move(fetch); };
    auto result =
        boost::asio::co_spawn(io, held(update::fetch_update(address, limit, limits)), boost::asio::use_future);
    io.run();
    return std::move(*result.get());
}

TEST(UpdateAddress, TheRulesOfAnAddress) {
    struct Case {
        std::string address;
        std::string refusal;  // empty: accepted
        std::string host;
        std::uint16_t port = 0;
        bool secure = false;
        std::string target;
        std::string host_value;
    };
    const Case cases[] = {
        {"https://updates.example", "", "updates.example", 443, true, "/", "updates.example"},
        {"  https://updates.example/api/v1/downloads  ", "", "updates.example", 443, true, "/api/v1/downloads",
         "updates.example"},
        {"HTTPS://Updates.Example:443", "", "Updates.Example", 443, true, "/", "Updates.Example:443"},
        {"https://u.example:8443/m?x=%41&y#frag", "", "u.example", 8443, true, "/m?x=%41&y", "u.example:8443"},
        {"https://u.example?x=1", "", "u.example", 443, true, "/?x=1", "u.example"},
        {"https://user:secret@u.example/m", "", "u.example", 443, true, "/m", "u.example"},
        {"https://a@b@u.example/m", "", "u.example", 443, true, "/m", "u.example"},
        {"https://[::1]:9443/m", "", "[::1]", 9443, true, "/m", "[::1]:9443"},
        {"https://[::1]/m", "", "[::1]", 443, true, "/m", "[::1]"},
        {"http://127.0.0.1:8080/m", "", "127.0.0.1", 8080, false, "/m", "127.0.0.1:8080"},
        {"http://localhost", "", "localhost", 80, false, "/", "localhost"},
        {"HTTP://localhost:80/", "", "localhost", 80, false, "/", "localhost:80"},
        {"", std::string(pellora::said::no_update_source), "", 0, false, "", ""},
        {" \t\u00a0", std::string(pellora::said::no_update_source), "", 0, false, "", ""},
        {"updates.example", https_sentence, "", 0, false, "", ""},
        {"updates.example:443", https_sentence, "", 0, false, "", ""},
        {"updates.example/m", "updates.example/m is not a URL", "", 0, false, "", ""},
        {"https://up dates.example/", "https://up dates.example/ is not a URL", "", 0, false, "", ""},
        {" https://u.example/a b ", " https://u.example/a b  is not a URL", "", 0, false, "", ""},
        {"https://", "https:// is not a URL", "", 0, false, "", ""},
        {"https://u.example:99999/", "https://u.example:99999/ is not a URL", "", 0, false, "", ""},
        {"https://u.example:/", "https://u.example:/ is not a URL", "", 0, false, "", ""},
        {"https://[fe80::1%25eth0]/", "https://[fe80::1%25eth0]/ is not a URL", "", 0, false, "", ""},
        {"https://u.example/\xC3\xA9", "https://u.example/\xC3\xA9 is not a URL", "", 0, false, "", ""},
        {"1http://u.example/", "1http://u.example/ is not a URL", "", 0, false, "", ""},
        {"/api/v1/downloads", "the update URL has no host", "", 0, false, "", ""},
        {"http://localhost.example/", https_sentence, "", 0, false, "", ""},
        {"http://LOCALHOST/", https_sentence, "", 0, false, "", ""},
        {"http://127.0.0.2/", https_sentence, "", 0, false, "", ""},
        {"http://[::1]/", https_sentence, "", 0, false, "", ""},
        {"ftp://u.example/", https_sentence, "", 0, false, "", ""},
    };
    for (const auto& c : cases) {
        auto parsed = update::parse_update_address(c.address);
        if (!c.refusal.empty()) {
            ASSERT_FALSE(parsed) << c.address;
            EXPECT_EQ(parsed.error(), c.refusal) << c.address;
            continue;
        }
        ASSERT_TRUE(parsed) << c.address << ": " << parsed.error();
        EXPECT_EQ(parsed->host, c.host) << c.address;
        EXPECT_EQ(parsed->port, c.port) << c.address;
        EXPECT_EQ(parsed->secure, c.secure) << c.address;
        EXPECT_EQ(parsed->target, c.target) << c.address;
        EXPECT_EQ(parsed->host_value, c.host_value) << c.address;
    }
    EXPECT_EQ(update::parse_update_address(std::string(65'535, 'a')).error(),
              std::string(65'535, 'a') + " is not a URL");
}

TEST(UpdateAddress, TheSettingOrTheBuiltInSource) {
    EXPECT_EQ(update::source_from_setting(" https://u.example/m \n"), "https://u.example/m");
    EXPECT_EQ(update::source_from_setting(""), update::built_in_source());
    EXPECT_EQ(update::source_from_setting(" \u3000 "), update::built_in_source());
}

// The subject name hash under which OpenSSL looks a CA up in a folder of its links ("1a2b3c4d.0").
std::string hashed_name(const std::string& ca_pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> text(BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size())),
                                                   BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> root(PEM_read_bio_X509(text.get(), nullptr, nullptr, nullptr),
                                                     X509_free);
    if (!root) throw std::runtime_error("the CA does not read");
    char hashed[16];
    std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(root.get()));
    return hashed;
}

// The system's roots as this test's thread sees them: in a mount namespace of its own, the system's root folder
// and bundle are made a folder and a file of the test. Nothing outside this thread sees the change.
void stand_in_for_the_system_roots(const std::filesystem::path& folder, const std::string& bundle) {
    namespace fs = std::filesystem;
    const fs::path system_folder = fs::canonical(X509_get_default_cert_dir());
    const fs::path system_bundle = fs::weakly_canonical(X509_get_default_cert_file());
    if (::unshare(CLONE_NEWNS) != 0) throw std::runtime_error("cannot make a mount namespace");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) throw std::runtime_error("mount private");
    if (::mount(folder.c_str(), system_folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        throw std::runtime_error("cannot stand in for " + system_folder.string());
    }
    if (system_bundle.parent_path() == system_folder) {
        testkit::write_file(system_bundle, bundle);
        return;
    }
    const fs::path stand_in = folder.parent_path() / "system-bundle.pem";
    testkit::write_file(stand_in, bundle);
    if (::mount(stand_in.c_str(), system_bundle.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        throw std::runtime_error("cannot stand in for " + system_bundle.string());
    }
}

// A test update source, with its CA trusted by this process alone.
class Fetch : public ::testing::Test {
protected:
    void trust(const update_source::Server& source) {
        source.write_ca(dir / "ca.pem");
        setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
        unsetenv("SSL_CERT_DIR");
    }
    testkit::TempDir dir;
};

TEST_F(Fetch, SendsExactlyTheRequestTheAddressNames) {
    update_source::Server source;
    trust(source);
    source.answer("/m?x=1", {.body = "manifest"});
    const std::string port = std::to_string(source.port());
    auto body = fetch_update_blocking("https://someone:secret@127.0.0.1:" + port + "/m?x=1#part", 100);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body, "manifest");
    const auto all = source.seen();
    ASSERT_EQ(all.size(), 1u);
    const auto& seen = all[0];
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/m?x=1");
    EXPECT_EQ(seen.head, "GET /m?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                             "\r\nAccept: application/json, application/octet-stream\r\n\r\n");
}

TEST_F(Fetch, ByNameByIpv6AndPlainToLoopback) {
    update_source::Server source;
    trust(source);
    source.answer("/", {.body = "root"});
    const std::string port = std::to_string(source.port());
    for (const std::string& address : {"https://localhost:" + port, "https://127.0.0.1:" + port + "/"}) {
        auto body = fetch_update_blocking(address, 100);
        ASSERT_TRUE(body) << address << ": " << body.error();
        EXPECT_EQ(*body, "root");
    }
    EXPECT_EQ(source.seen()[0].headers.at("host"), "localhost:" + port);

    update_source::Server v6({.listen = "::1"});
    trust(v6);
    v6.answer("/m", {.body = "six"});
    auto six = fetch_update_blocking(v6.url("/m"), 100);
    ASSERT_TRUE(six) << six.error();
    EXPECT_EQ(*six, "six");
    EXPECT_EQ(v6.seen()[0].headers.at("host"), "[::1]:" + std::to_string(v6.port()));

    update_source::Server plain({.tls = false});
    plain.answer("/m", {.body = "plain"});
    auto got = fetch_update_blocking("http://127.0.0.1:" + std::to_string(plain.port()) + "/m", 100);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "plain");
}

TEST_F(Fetch, DefaultPortsAndTheirHostValues) {
    testkit::enter_private_network();  // ports 80 and 443 of a loopback of this test's own
    update_source::Server secure({.port = 443});
    trust(secure);
    update_source::Server plain({.port = 80, .tls = false});
    secure.answer("/m", {.body = "s"});
    plain.answer("/", {.body = "p"});
    for (const char* address : {"https://localhost/m", "https://localhost:443/m", "http://localhost"}) {
        auto got = fetch_update_blocking(address, 10);
        ASSERT_TRUE(got) << address << ": " << got.error();
    }
    EXPECT_EQ(secure.seen().at(0).headers.at("host"), "localhost");
    EXPECT_EQ(secure.seen().at(1).headers.at("host"), "localhost:443");
    EXPECT_EQ(plain.seen().at(0).headers.at("host"), "localhost");
}

TEST_F(Fetch, AnswersAndTheirSentences) {
    update_source::Server source;
    trust(source);
    const std::string at_limit(1000, 'x');
    source.answer("/empty", {});
    source.answer("/nothing", {.status = 204});
    source.answer("/exact", {.body = at_limit});
    source.answer("/over", {.body = at_limit + "y"});
    source.answer("/moved", {.status = 302, .headers = {{"Location", "/exact"}}});
    source.answer("/teapot", {.status = 418});
    source.answer("/odd", {.status = 299, .body = "fine"});
    source.answer("/strange", {.status = 599});
    source.answer("/slow", {.hang = true});
    source.answer("/stalls", {.body = at_limit, .stall_body = true});

    // Each case has the limits of a fetch, but for the silence it is about, which is cut short: an answer that
    // comes must never meet a short limit on a busy machine.
    const update::FetchLimits no_head{.head = 300ms}, no_more_body{.body_idle = 300ms};
    struct Case {
        std::string target;
        std::optional<std::string> body;
        std::string refusal;
        update::FetchLimits limits{};
    };
    const Case cases[] = {
        {"/empty", "", ""},
        {"/nothing", "", ""},
        {"/exact", at_limit, ""},
        {"/odd", "fine", ""},
        {"/over", std::nullopt, "the answer is longer than allowed"},
        {"/moved", std::nullopt, "the update source answered 302 Found"},
        {"/missing", std::nullopt, "the update source answered 404 Not Found"},
        {"/teapot", std::nullopt, "the update source answered 418 I'm a teapot"},
        {"/strange", std::nullopt, "the update source answered 599 <unknown status code>"},
        {"/slow", std::nullopt, "the update source did not answer", no_head},
        {"/stalls", std::nullopt, "the update source stopped sending (nothing in 300 ms)", no_more_body},
    };
    for (const auto& c : cases) {
        auto got = fetch_update_blocking(source.url(c.target), at_limit.size(), c.limits);
        if (c.body) {
            ASSERT_TRUE(got) << c.target << ": " << got.error();
            EXPECT_EQ(*got, *c.body) << c.target;
        } else {
            ASSERT_FALSE(got) << c.target;
            EXPECT_EQ(got.error(), c.refusal) << c.target;
        }
    }
    // The redirect was one request, and where it pointed was never asked.
    EXPECT_EQ(source.requests("/moved"), 1u);
    EXPECT_EQ(source.requests("/exact"), 1u);
}

TEST_F(Fetch, CertificatesThatDoNotVerify) {
    update_source::Server trusted;
    trust(trusted);
    update_source::Server stranger({.untrusted = true});
    update_source::Server misnamed({.names = {"other.example"}});
    stranger.answer("/m", {.body = "x"});
    misnamed.answer("/m", {.body = "x"});

    auto untrusted = fetch_update_blocking(stranger.url("/m"), 10);
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().rfind("TLS: ", 0), 0u) << untrusted.error();

    // Its CA is trusted, but the certificate names another host.
    misnamed.write_ca(dir / "ca.pem");
    auto wrong_name = fetch_update_blocking(misnamed.url("/m"), 10);
    ASSERT_FALSE(wrong_name);
    EXPECT_EQ(wrong_name.error().rfind("TLS: ", 0), 0u) << wrong_name.error();
    EXPECT_EQ(stranger.requests() + misnamed.requests(), 0u);

    // Without SSL_CERT_FILE the system's roots decide, and they do not hold the test CA.
    unsetenv("SSL_CERT_FILE");
    update_source::Server unknown;
    auto system_roots = fetch_update_blocking(unknown.url("/m"), 10);
    ASSERT_FALSE(system_roots);
    EXPECT_EQ(system_roots.error().rfind("TLS: ", 0), 0u) << system_roots.error();
}

// The roots are read for every fetch: a CA put in place of another, or added to the folder, counts for the very
// next fetch. Every file in SSL_CERT_DIR counts, whether it is named by the hash OpenSSL gives its links or not.
TEST_F(Fetch, RootsAreReadForEachFetch) {
    update_source::Server first;
    update_source::Server second;
    first.answer("/m", {.body = "first"});
    second.answer("/m", {.body = "second"});
    auto fetch = [](const update_source::Server& source) { return fetch_update_blocking(source.url("/m"), 10); };

    trust(first);
    ASSERT_TRUE(fetch(first)) << fetch(first).error();
    second.write_ca(dir / "ca.pem");
    auto replaced = fetch(first);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().rfind("TLS: ", 0), 0u) << replaced.error();
    ASSERT_TRUE(fetch(second)) << fetch(second).error();

    unsetenv("SSL_CERT_FILE");
    std::filesystem::create_directory(dir / "roots");
    setenv("SSL_CERT_DIR", (dir / "roots").c_str(), 1);
    auto empty_folder = fetch(first);
    ASSERT_FALSE(empty_folder);
    EXPECT_EQ(empty_folder.error().rfind("TLS: ", 0), 0u) << empty_folder.error();
    testkit::write_file(dir / "roots" / hashed_name(first.ca_pem()), first.ca_pem());
    auto from_folder = fetch(first);
    ASSERT_TRUE(from_folder) << from_folder.error();
    EXPECT_EQ(*from_folder, "first");
    ASSERT_FALSE(fetch(second));
    testkit::write_file(dir / "roots" / "second.crt", second.ca_pem());
    auto plain_name = fetch(second);
    ASSERT_TRUE(plain_name) << plain_name.error();
    EXPECT_EQ(*plain_name, "second");
    unsetenv("SSL_CERT_DIR");
}

// SSL_CERT_FILE and SSL_CERT_DIR name the roots instead of the system's: while either is set, neither the
// system's folder nor its bundle counts. The system's roots here are stand-ins that this test alone sees.
TEST_F(Fetch, NamedRootsReplaceTheSystemsWhole) {
    update_source::Server in_system_folder;
    update_source::Server in_system_bundle;
    update_source::Server named;
    std::filesystem::create_directory(dir / "system");
    testkit::write_file(dir / "system" / hashed_name(in_system_folder.ca_pem()), in_system_folder.ca_pem());
    stand_in_for_the_system_roots(dir / "system", in_system_bundle.ca_pem());
    std::filesystem::create_directory(dir / "named");
    testkit::write_file(dir / "named" / "ca.pem", named.ca_pem());
    named.write_ca(dir / "named.pem");

    struct Case {
        const char* file;    // SSL_CERT_FILE, when set
        const char* folder;  // SSL_CERT_DIR, when set
        bool system_trusted;
    };
    const std::string file = (dir / "named.pem").string();
    const std::string folder = (dir / "named").string();
    const Case cases[] = {
        {nullptr, nullptr, true},
        {file.c_str(), nullptr, false},
        {nullptr, folder.c_str(), false},
        {file.c_str(), folder.c_str(), false},
    };
    for (const auto& c : cases) {
        if (c.file)
            setenv("SSL_CERT_FILE", c.file, 1);
        else
            unsetenv("SSL_CERT_FILE");
        if (c.folder)
            setenv("SSL_CERT_DIR", c.folder, 1);
        else
            unsetenv("SSL_CERT_DIR");
        const std::string what = std::string(c.file ? "file " : "") + (c.folder ? "folder" : "");
        for (auto* source : {&in_system_folder, &in_system_bundle, &named}) {
            source->answer("/m", {.body = "x"});
            const bool trusted = source == &named ? !c.system_trusted : c.system_trusted;
            auto got = fetch_update_blocking(source->url("/m"), 10);
            if (trusted) {
                EXPECT_TRUE(got) << what << ": " << got.error();
            } else {
                ASSERT_FALSE(got) << what;
                EXPECT_EQ(got.error().rfind("TLS: ", 0), 0u) << got.error();
            }
        }
    }
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
}

// A name in the subject's common name alone names no host: the web looks in the subject alternative names only.
TEST_F(Fetch, ANameInTheCommonNameAloneIsNotTheHosts) {
    for (const char* host : {"localhost", "127.0.0.1"}) {
        update_source::Server source({.names = {}, .common_name = host});
        trust(source);
        source.answer("/m", {.body = "x"});
        auto got =
            fetch_update_blocking("https://" + std::string(host) + ":" + std::to_string(source.port()) + "/m", 10);
        ASSERT_FALSE(got) << host;
        EXPECT_EQ(got.error().rfind("TLS: ", 0), 0u) << got.error();
        EXPECT_EQ(source.requests(), 0u);
    }
}

// Whatever a source sends around the body counts against the limit: a chunk line or a trailer that never ends,
// or chunks whose extensions dwarf their bytes, end the fetch with the sentence of a long answer, and the
// process's memory stays within a few MiB of the limit.
TEST_F(Fetch, FramingWithoutEndIsCutOffWithinTheLimit) {
    for (bool tls : {true, false}) {
        update_source::Server source({.tls = tls});
        if (tls) trust(source);
        for (auto flood : {update_source::Flood::chunk_extension, update_source::Flood::chunk_extensions,
                           update_source::Flood::trailer}) {
            const std::string target = "/flood-" + std::to_string(static_cast<int>(flood));
            source.answer(target, {.flood = flood});
            const testkit::PeakGrowth growth;
            auto got = fetch_update_blocking(source.url(target), update::manifest_limit);
            ASSERT_FALSE(got) << target << (tls ? " over TLS" : "");
            EXPECT_EQ(got.error(), update::answer_too_long) << target << (tls ? " over TLS" : "");
            if (testkit::memory_tells) {
                EXPECT_LT(growth.bytes(), update::manifest_limit + 4 * 1024 * 1024)
                    << target << (tls ? " over TLS" : "");
            }
        }
    }
}

// A source that sends a byte now and then cannot hold a fetch beyond the limit of the whole fetch, wherever it
// is in its answer.
TEST_F(Fetch, ATricklingSourceEndsAtTheWholeFetchsLimit) {
    update_source::Server source;
    trust(source);
    source.answer("/trickle", {.body = std::string(200, 'x'), .trickle = 50ms});
    source.answer("/slow", {.hang = true});
    for (const char* target : {"/trickle", "/slow"}) {
        auto got = fetch_update_blocking(source.url(target), 1000, {.whole = 700ms});
        ASSERT_FALSE(got) << target;
        EXPECT_EQ(got.error(), "the update source did not send the whole answer in 700 ms") << target;
    }
    // Within its limits the same source is read whole.
    source.answer("/short", {.body = "abc", .trickle = 10ms});
    auto whole = fetch_update_blocking(source.url("/short"), 10, {.whole = 60'000ms});
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(*whole, "abc");
}

// Any chunking of a body within its limit is read, however small its chunks: only the framing beyond what the
// chunks need counts against the allowance. One byte more than the limit, chunked the same way, is refused.
TEST_F(Fetch, AnyChunkingOfABodyWithinItsLimitIsRead) {
    update_source::Server source;
    trust(source);
    struct Case {
        std::size_t chunk;
        std::size_t size;  // enough chunks that their framing alone is far beyond the allowance
    };
    for (const Case& c : {Case{1, 300 * 1024}, Case{16, 1 << 20}}) {
        const std::string body(c.size, 'r');
        source.answer("/exact", {.body = body, .chunk = c.chunk});
        source.answer("/over", {.body = body + "r", .chunk = c.chunk});
        auto exact = fetch_update_blocking(source.url("/exact"), c.size);
        ASSERT_TRUE(exact) << c.chunk << ": " << exact.error();
        EXPECT_EQ(exact->size(), c.size) << c.chunk;
        EXPECT_EQ(*exact, body) << c.chunk;
        auto over = fetch_update_blocking(source.url("/over"), c.size);
        ASSERT_FALSE(over) << c.chunk;
        EXPECT_EQ(over.error(), update::answer_too_long) << c.chunk;
    }
}

// A release of exactly its signed size is read whatever form of chunk line its source writes: sizes padded with
// zeros, a chunk extension, hex digits in upper case (250 bytes is "FA"), as HTTP/1.1 allows them all. The forms
// that write more than the fewest characters are also read over a body of so many chunks that their extra bytes pass
// the fixed framing allowance twice over (134,218 chunks, 4 or 6 bytes more each), as a release's would: those
// bytes are allowed for each chunk, not taken from the allowance.
TEST_F(Fetch, EveryHonestFormOfChunkLineIsRead) {
    using update_source::ChunkLine;
    update_source::Server source({.tls = false});
    constexpr std::size_t chunk = 250;
    constexpr std::size_t small = 1000, large = std::size_t{32} << 20;
    static_assert(large / chunk * 4 > 2 * update::framing_allowance);
    struct Case {
        ChunkLine form;
        const char* name;
        std::size_t size;
    };
    for (const Case& c :
         {Case{ChunkLine::minimal, "minimal", small}, Case{ChunkLine::padded, "padded", small},
          Case{ChunkLine::extension, "extension", small}, Case{ChunkLine::upper_case, "upper case", small},
          Case{ChunkLine::padded, "padded", large}, Case{ChunkLine::extension, "extension", large}}) {
        std::string body(c.size, '\0');
        for (std::size_t i = 0; i < c.size; ++i) body[i] = static_cast<char>('a' + i % 23);
        source.answer("/release", {.body = body, .chunk = chunk, .chunk_line = c.form});
        // The limit of a download: the signed size and one byte more.
        auto got = fetch_update_blocking(source.url("/release"), c.size + 1, update::download_limits(c.size));
        ASSERT_TRUE(got) << c.name << ", " << c.size << " bytes: " << got.error();
        EXPECT_EQ(got->size(), c.size) << c.name;
        EXPECT_TRUE(*got == body) << c.name << ", " << c.size << " bytes";
    }
}

// A release is read whatever length of extension its source puts on every chunk line: the framing a chunk may
// carry grows with the chunk's own length. Framing beyond that bound is refused however large the limit: chunks
// of 1 KiB that each carry an extension of 4 KiB, under the limit of a 64 MiB release. The larger body has so many
// chunks that each length of extension, over all of them, passes the fixed framing allowance twice or more.
TEST_F(Fetch, ChunkExtensionsOfAnyLengthAreReadAndAFloodOfThemIsNot) {
    update_source::Server source({.tls = false});
    constexpr std::size_t chunk = 1024;
    static_assert((std::size_t{16} << 20) / chunk * 32 >= 2 * update::framing_allowance);
    for (const std::size_t size : {std::size_t{2}, std::size_t{16} << 20}) {
        std::string body(size, '\0');
        for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 23);
        for (const std::size_t extension : {0, 32, 64, 200}) {
            source.answer("/release", {.body = body, .chunk = chunk, .extension = extension});
            auto got = fetch_update_blocking(source.url("/release"), size + 1, update::download_limits(size));
            ASSERT_TRUE(got) << extension << "-byte extensions, " << size << " bytes: " << got.error();
            EXPECT_TRUE(*got == body) << extension << "-byte extensions, " << size << " bytes";
        }
    }
    constexpr std::uint64_t release = std::uint64_t{64} << 20;
    source.answer("/flood", {.body = std::string(std::size_t{1} << 20, 'f'), .chunk = chunk, .extension = 4096});
    auto flooded = fetch_update_blocking(source.url("/flood"), release + 1, update::download_limits(release));
    ASSERT_FALSE(flooded);
    EXPECT_EQ(flooded.error(), update::answer_too_long);
}

// The whole fetch's limit covers connecting: a name whose every address keeps silent is given up at that limit,
// not after 2500 ms for each of its addresses. The addresses lie behind a link whose far end takes no packet
// for them, in a network and a hosts file of this test's thread alone.
TEST_F(Fetch, ANameWithManySilentAddressesIsGivenUpAtTheWholeLimit) {
    using Clock = std::chrono::steady_clock;
    std::string said;
    Clock::duration took{};
    std::exception_ptr failure;
    std::thread([&] {
        try {
            testkit::enter_private_network();
            testkit::sh(
                "ip link add silent-a type veth peer name silent-b && ip addr add 10.77.0.1/24 dev silent-a"
                " && ip link set silent-a up && ip link set silent-b up");
            std::string hosts = "127.0.0.1 localhost\n";
            for (int i = 2; i < 32; ++i) {
                const std::string address = "10.77.0." + std::to_string(i);
                testkit::sh("ip neigh replace " + address + " lladdr 02:00:00:00:00:99 dev silent-a nud permanent");
                hosts += address + " many.test\n";
            }
            testkit::write_file(dir / "hosts", hosts);
            if (::unshare(CLONE_NEWNS) != 0) throw std::runtime_error("cannot make a mount namespace");
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                throw std::runtime_error("mount private");
            if (::mount((dir / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
                throw std::runtime_error("cannot stand in for /etc/hosts");
            const auto start = Clock::now();
            auto got = fetch_update_blocking("https://many.test/m", 10, {.whole = 3000ms});
            took = Clock::now() - start;
            said = got ? "an answer" : got.error();
        } catch (...) { failure = std::current_exception(); }
    }).join();
    if (failure) std::rethrow_exception(failure);
    EXPECT_EQ(said, "the update source did not send the whole answer in 3000 ms");
    // A wide margin past the limit, far below the 75 s that the addresses' 2500 ms one after another would take.
    EXPECT_LT(took, 30'000ms);
}

// This thread's view of the system, for a name that only a resolver that never answers could resolve: a network
// of its own, and a mount namespace whose /etc/hosts lacks the name and whose /etc/resolv.conf names a local
// name server that takes every question and answers none. Gives that server's socket.
int behind_a_silent_resolver(const std::filesystem::path& dir) {
    testkit::enter_private_network();
    const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (silent < 0 || ::bind(silent, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
        throw std::runtime_error("cannot hold the name server's port");
    testkit::write_file(dir / "hosts", "127.0.0.1 localhost\n");
    testkit::write_file(dir / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n");
    if (::unshare(CLONE_NEWNS) != 0) throw std::runtime_error("cannot make a mount namespace");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) throw std::runtime_error("mount private");
    for (const char* file : {"hosts", "resolv.conf"}) {
        const std::string system_file = std::string("/etc/") + file;
        if (::mount((dir / file).c_str(), system_file.c_str(), nullptr, MS_BIND, nullptr) != 0)
            throw std::runtime_error("cannot stand in for " + system_file);
    }
    return silent;
}

// A resolver that never answers holds a fetch no longer than the whole fetch's limit, and a stop ends the fetch
// at once, the end of its event loop included: nothing waits for the look-up.
TEST_F(Fetch, ASilentResolverIsGivenUpAtTheWholeLimitAndAtOnceByAStop) {
    using Clock = std::chrono::steady_clock;
    std::string limited, stopped;
    Clock::duration limited_took{}, stopped_took{};
    std::exception_ptr failure;
    std::thread([&] {
        try {
            const int silent = behind_a_silent_resolver(dir.path());
            auto start = Clock::now();
            auto got = fetch_update_blocking("https://silent.test/m", 10, {.whole = 1500ms});
            limited_took = Clock::now() - start;
            limited = got ? "an answer" : got.error();

            auto stop = std::make_shared<update::FetchStop>();
            start = Clock::now();
            {
                boost::asio::io_context io;
                auto fetch = boost::asio::co_spawn(
                    io,
                    [&]() -> boost::asio::awaitable<std::optional<pellora::Result<std::string>>> {
                        co_return co_await update::fetch_update("https://silent.test/m", 10, {}, stop);
                    },
                    boost::asio::use_future);
                std::thread stopper([&] {
                    std::this_thread::sleep_for(300ms);
                    stop->stop();
                });
                io.run();
                stopper.join();
                auto got_stopped = std::move(*fetch.get());
                stopped = got_stopped ? "an answer" : got_stopped.error();
            }
            stopped_took = Clock::now() - start;
            ::close(silent);
        } catch (...) { failure = std::current_exception(); }
    }).join();
    if (failure) std::rethrow_exception(failure);
    EXPECT_EQ(limited, "the update source did not send the whole answer in 1500 ms");
    // Wide margins, for a busy machine: what fails is a wait for the resolver (30 s for each of five tries) or,
    // after a stop, for the fetch's whole limit of 60 s.
    EXPECT_LT(limited_took, 30'000ms);
    EXPECT_EQ(stopped, update::fetch_stopped);
    EXPECT_LT(stopped_took, 30'000ms);
}

// A stop from another thread ends a fetch at once, wherever it waits, and a fetch given a stop that already
// came never starts.
TEST_F(Fetch, AStopEndsTheFetchAtOnce) {
    using Clock = std::chrono::steady_clock;
    update_source::Server source;
    trust(source);
    source.answer("/hangs", {.hang = true});
    source.answer("/stalls", {.body = std::string(1000, 'x'), .stall_body = true});
    for (const char* target : {"/hangs", "/stalls", "/hangs"}) {
        auto stop = std::make_shared<update::FetchStop>();
        const bool stopped_first = source.requests(target) == 1;  // the second /hangs: stopped before it starts
        if (stopped_first) stop->stop();
        boost::asio::io_context io;
        auto fetch = boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<std::optional<pellora::Result<std::string>>> {
                co_return co_await update::fetch_update(source.url(target), 1000, {}, stop);
            },
            boost::asio::use_future);
        const auto start = Clock::now();
        std::thread stopper([&] {
            for (const auto until = Clock::now() + 60s; source.requests(target) == 0 && Clock::now() < until;)
                std::this_thread::sleep_for(10ms);
            std::this_thread::sleep_for(200ms);
            stop->stop();
        });
        io.run();
        stopper.join();
        auto got = std::move(*fetch.get());
        ASSERT_FALSE(got) << target;
        EXPECT_EQ(got.error(), update::fetch_stopped) << target;
        // A wide margin, below the silence limits a fetch without a stop would end at (15 s for the head).
        EXPECT_LT(Clock::now() - start, 12'000ms) << target;
    }
    EXPECT_EQ(source.requests("/hangs"), 1u);
}

TEST(DownloadLimits, TheWholeGrowsWithTheSignedSize) {
    using std::chrono::milliseconds;
    struct Case {
        std::uint64_t size;
        update::DownloadPace pace;
        milliseconds whole;
    };
    const Case cases[] = {
        {0, {}, 60'000ms},
        {1, {}, 61'000ms},
        {32 * 1024, {}, 61'000ms},
        {32 * 1024 + 1, {}, 62'000ms},
        {100 << 20, {}, 60'000ms + std::chrono::seconds(3200)},
        {UINT64_MAX, {}, std::chrono::hours(24)},
        {25, {.base = 100ms, .least_rate = 10}, 3100ms},
        {25, {.base = 100ms, .least_rate = 0}, std::chrono::hours(24)},
    };
    for (const auto& c : cases) {
        const auto limits = update::download_limits(c.size, c.pace);
        EXPECT_EQ(limits.whole, c.whole) << c.size;
        EXPECT_EQ(limits.head, update::FetchLimits{}.head) << c.size;
        EXPECT_EQ(limits.body_idle, update::FetchLimits{}.body_idle) << c.size;
    }
}

TEST_F(Fetch, NothingThereOrNoTls) {
    const std::string closed = "https://127.0.0.1:" + std::to_string(testkit::closed_loopback_port()) + "/m";
    auto refused = fetch_update_blocking(closed, 10);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("nothing answered (", 0), 0u) << refused.error();

    // Something that takes the connection but never speaks TLS.
    update_source::Server silent({.tls = false});
    auto no_handshake =
        fetch_update_blocking("https://127.0.0.1:" + std::to_string(silent.port()) + "/m", 10, {.handshake = 300ms});
    ASSERT_FALSE(no_handshake);
    EXPECT_EQ(no_handshake.error(), "TLS: the handshake did not finish in 300 ms");
}

}  // namespace
