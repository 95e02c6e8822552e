// How bodies travel: held whole up to 1 MiB or without a length, streamed above, refused past 64 MiB.
#include <gtest/gtest.h>

#include <future>

#include "proxy/pool.hpp"
#include "session_fixture.hpp"
#include "site.hpp"

namespace proxytest {
namespace {

using namespace pellora::proxy;

const devsim::LoggedRequest* last_upload(const std::vector<devsim::LoggedRequest>& log) {
    for (auto it = log.rbegin(); it != log.rend(); ++it)
        if (it->target == "/upload") return &*it;
    return nullptr;
}

std::optional<std::string> header_of(const devsim::LoggedRequest& r, const std::string& name) {
    for (const auto& [n, v] : r.headers)
        if (n == name) return v;
    return std::nullopt;
}

TEST(Bodies, HeldUpToOneMebibyteStreamedAbove) {
    Session s;
    ASSERT_TRUE(std::holds_alternative<SignedIn>(s.sign_in()));
    ASSERT_EQ(pooled(s.gate()), 1u);
    auto handshakes = s.device().handshakes();

    auto held = s.request("POST", "/upload", {}, std::string(1'048'576, 'h'));
    EXPECT_EQ(held.status, 200u);
    EXPECT_EQ(held.body, R"({"size":1048576})");
    EXPECT_EQ(s.device().handshakes(), handshakes);  // the kept connection carried it
    EXPECT_EQ(pooled(s.gate()), 1u);

    auto streamed = s.request("POST", "/upload", {}, std::string(1'048'577, 's'));
    EXPECT_EQ(streamed.status, 200u);
    EXPECT_EQ(streamed.body, R"({"size":1048577})");
    EXPECT_EQ(s.device().handshakes(), handshakes + 1);  // a connection of its own…
    EXPECT_EQ(pooled(s.gate()), 1u);                     // …never kept
    auto log = s.device().request_log();
    ASSERT_NE(last_upload(log), nullptr);
    EXPECT_EQ(header_of(*last_upload(log), "content-length"), "1048577");
}

TEST(Bodies, ChunkedUploadsReachTheDeviceWithALength) {
    Session s;
    ASSERT_TRUE(std::holds_alternative<SignedIn>(s.sign_in()));
    WindowClient client(s.port());
    auto answer = client.exchange(request_bytes("POST", "/upload", s.window_headers({{"Transfer-Encoding", "chunked"}}),
                                                "4\r\n0123\r\n6\r\n456789\r\n0\r\n\r\n"));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, R"({"size":10})");
    auto log = s.device().request_log();
    ASSERT_NE(last_upload(log), nullptr);
    EXPECT_EQ(header_of(*last_upload(log), "content-length"), "10");
    EXPECT_EQ(header_of(*last_upload(log), "transfer-encoding"), std::nullopt);
}

TEST(Bodies, ChunkedUploadsOverSixtyFourMebibytesAreRefused) {
    Session s;
    ASSERT_TRUE(std::holds_alternative<SignedIn>(s.sign_in()));
    const auto head = request_bytes("POST", "/upload", s.window_headers({{"Transfer-Encoding", "chunked"}}));
    {
        // One chunk announcing more than the limit: refused before its bytes are sent.
        WindowClient client(s.port());
        client.send(head + "4000001\r\n" + std::string(1000, 'x'));
        auto answer = client.read();
        EXPECT_EQ(answer.status, 413u);
        EXPECT_EQ(answer.body, "Too large to send without a length.\n");
        EXPECT_TRUE(answer.closed_after);
    }
    {
        // Many small chunks: refused once they pass the limit.
        WindowClient client(s.port());
        auto sender = std::async(std::launch::async, [&] {
            try {
                client.send(head);
                const std::string chunk = "100000\r\n" + std::string(0x100000, 'y') + "\r\n";
                for (int i = 0; i < 65; ++i) client.send(chunk);
                client.send("0\r\n\r\n");
            } catch (...) {
                // the proxy stops reading once it has refused
            }
        });
        auto answer = client.read();
        EXPECT_EQ(answer.status, 413u);
        sender.wait();
    }
    EXPECT_EQ(last_upload(s.device().request_log()), nullptr);
}

TEST(Bodies, DownloadsArriveWholeAndHeadAnswersCarryNoBody) {
    Session s;
    ASSERT_TRUE(std::holds_alternative<SignedIn>(s.sign_in()));
    WindowClient client(s.port());
    const std::uint64_t size = 5 * 1024 * 1024 + 17;
    auto download = client.exchange(request_bytes("GET", "/download?size=" + std::to_string(size), s.window_headers()));
    ASSERT_EQ(download.status, 200u);
    ASSERT_EQ(download.body.size(), size);
    bool intact = true;
    for (std::uint64_t i = 0; i < size; ++i)
        intact &= static_cast<std::uint8_t>(download.body[i]) == devsim::download_byte(i);
    EXPECT_TRUE(intact);
    auto head = client.exchange(request_bytes("HEAD", "/download?size=1000", s.window_headers()), true);
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("Content-Length"), "1000");
    EXPECT_TRUE(head.body.empty());
    // The same connection goes on after the bodiless answer.
    EXPECT_EQ(client.exchange(request_bytes("GET", "/api/whoami", s.window_headers())).status, 200u);
}

// The window giving up its own upload half-way is the window's failure: the device stays up, the jar stays
// as it was, and the next request goes through.
TEST(Bodies, AnUploadTheWindowAbandonsLeavesTheDeviceUp) {
    Session s;
    ASSERT_TRUE(std::holds_alternative<SignedIn>(s.sign_in()));
    {
        WindowClient client(s.port());
        client.send(request_bytes("POST", "/upload", s.window_headers({{"Content-Length", "2097152"}}),
                                  std::string(1'500'000, 'a')));
        client.finish_sending();
        EXPECT_FALSE(client.read_or_closed().has_value());  // nobody is left to answer
    }
    auto status = session_snapshot(s.gate());
    EXPECT_TRUE(status.up);
    EXPECT_EQ(status.last_error, std::nullopt);
    EXPECT_TRUE(status.signed_in);
    EXPECT_FALSE(s.gate().state.auto_login_running);
    EXPECT_EQ(s.request("GET", "/api/whoami").status, 200u);
    EXPECT_EQ(last_upload(s.device().request_log()), nullptr);
}

}  // namespace
}  // namespace proxytest
