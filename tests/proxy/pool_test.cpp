// The kept connections to the device: reuse, at most six, ten seconds, and the one retry.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "proxy/pool.hpp"
#include "scripted_device.hpp"
#include "session_fixture.hpp"

namespace proxytest {
namespace {

using namespace pellora::proxy;

void age_pool(Gate& gate, std::chrono::milliseconds by) {
    std::lock_guard lock(gate.io->pool_lock);
    for (auto& p : gate.io->pool) p.idle_since -= by;
}

TEST(Pool, SequentialRequestsShareOneHandshake) {
    // Each request comes on a connection of its own; with several loops, each on another loop than the last,
    // which takes the kept connection over.
    for (int loops : {0, 3}) {
        SCOPED_TRACE(loops);
        Session s({}, SessionOptions{.window_loops = loops});
        ASSERT_TRUE(std::holds_alternative<SignedIn>(s.sign_in()));
        for (int i = 0; i < 5; ++i) EXPECT_EQ(s.request("GET", "/api/whoami").status, 200u);
        EXPECT_EQ(s.device().handshakes(), 1u);
        EXPECT_EQ(pooled(s.gate()), 1u);
    }
}

TEST(Pool, WindowConnectionsOnSeveralLoopsAtOnce) {
    Session s({}, SessionOptions{.window_loops = 3});
    ASSERT_TRUE(std::holds_alternative<SignedIn>(s.sign_in()));
    constexpr int connections = 3, requests = 20;
    std::vector<std::future<int>> answered;
    for (int c = 0; c < connections; ++c)
        answered.push_back(std::async(std::launch::async, [&, c] {
            WindowClient client(s.port());
            int right = 0;
            for (int i = 0; i < requests; ++i) {
                auto size = std::to_string(1000 * (c + 1) + i);
                auto answer = client.exchange(request_bytes("GET", "/download?size=" + size, s.window_headers()));
                right += answer.status == 200 && answer.body.size() == std::stoul(size) && !answer.closed_after;
            }
            return right;
        }));
    for (auto& a : answered) EXPECT_EQ(a.get(), requests);
    // The sign-in's connection, and at most one more for each window connection, kept from request to request.
    EXPECT_LE(s.device().handshakes(), 1u + connections);
}

TEST(Pool, KeepsAtMostSix) {
    // The device answers none of the seven before all seven have arrived, so that all are under way at once
    // and none can take a connection another has given back. The bound is only for a request that never comes.
    std::mutex arrived_lock;
    std::condition_variable all_arrived;
    int arrived = 0;
    ScriptedDevice device([&](const std::string&, int) -> std::optional<std::string> {
        std::unique_lock lock(arrived_lock);
        ++arrived;
        all_arrived.notify_all();
        all_arrived.wait_for(lock, std::chrono::seconds(60), [&] { return arrived >= 7; });
        return ok_answer("{}");
    });
    ScriptedSession s(device);
    std::vector<std::future<unsigned>> answers;
    for (int i = 0; i < 7; ++i)
        answers.push_back(std::async(std::launch::async, [&] { return s.get("/slow").status; }));
    for (auto& a : answers) EXPECT_EQ(a.get(), 200u);
    EXPECT_EQ(device.handshakes(), 7);
    EXPECT_EQ(pooled(*s.handle->gate), 6u);
}

TEST(Pool, TenSecondsIdleAndTheConnectionGoes) {
    Session s;
    ASSERT_TRUE(std::holds_alternative<SignedIn>(s.sign_in()));
    // Half the limit gone: the other half is room for a slow machine between the sign-in and the next request.
    age_pool(s.gate(), std::chrono::milliseconds(5000));
    EXPECT_EQ(s.request("GET", "/api/whoami").status, 200u);
    EXPECT_EQ(s.device().handshakes(), 1u);
    age_pool(s.gate(), std::chrono::milliseconds(10000));
    EXPECT_EQ(s.request("GET", "/api/whoami").status, 200u);
    EXPECT_EQ(s.device().handshakes(), 2u);
}

TEST(Pool, AConnectionTheDeviceClosedIsNotUsed) {
    Session s;
    ASSERT_TRUE(std::holds_alternative<SignedIn>(s.sign_in()));
    s.device().go_down();
    s.device().come_up();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(s.gate().io->pool_lock);
        return s.gate().io->pool.empty() || s.gate().io->pool.front().conn->unusable();
    }));
    EXPECT_EQ(s.request("GET", "/api/whoami").status, 200u);
    EXPECT_EQ(s.device().handshakes(), 2u);
    EXPECT_FALSE(session_snapshot(s.gate()).last_error);
}

std::size_t seen(const ScriptedDevice& device, const std::string& request_line) {
    std::size_t n = 0;
    for (const auto& r : device.requests()) n += r.starts_with(request_line + "\r\n");
    return n;
}

// The kept connection's TLS side is marked as closed by us without a byte on the wire: it still looks ready
// when it is taken, and the request cannot be written to it.
void close_kept_connection_quietly(Gate& gate) {
    std::lock_guard lock(gate.io->pool_lock);
    ASSERT_EQ(gate.io->pool.size(), 1u);
    SSL_set_shutdown(gate.io->pool.front().conn->stream->native_handle(), SSL_SENT_SHUTDOWN);
}

// The one retry: a request goes out once more, on a fresh connection, only when it never left a kept one.
// Once written, the device may have read it and acted on it (a reboot, a setting), answer or not.
TEST(Pool, ARequestIsSentAgainOnlyWhenItNeverLeft) {
    enum class Before { kept_connection_closed_quietly, device_reads_and_closes, nothing_kept };
    struct Case {
        const char* name;
        Before before;
        bool sign_in;  // the second request is the sign-in rather than a window request
        bool answered;
        std::size_t seen;  // how often the device read the second request
        int handshakes;
    };
    const Case cases[] = {
        {"closed before the write: retried once", Before::kept_connection_closed_quietly, false, true, 1, 2},
        {"sign-in closed before the write: retried once", Before::kept_connection_closed_quietly, true, true, 1, 2},
        {"read, then closed: nothing answered", Before::device_reads_and_closes, false, false, 1, 1},
        {"sign-in read, then closed: nothing answered", Before::device_reads_and_closes, true, false, 1, 1},
        {"a fresh connection: never retried", Before::nothing_kept, false, false, 1, 1},
        {"a fresh connection for the sign-in: never retried", Before::nothing_kept, true, false, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool gives_up_second = c.before != Before::kept_connection_closed_quietly;
        ScriptedDevice device([&](const std::string& request, int on_connection) -> std::optional<std::string> {
            bool second = !request.starts_with("GET /one ");
            if (second && gives_up_second && (on_connection > 0 || c.before == Before::nothing_kept))
                return std::nullopt;
            if (request.starts_with("POST /api/login ")) return ok_answer(R"({"ok":true})");
            return ok_answer("{}");
        });
        ScriptedSession s(device);
        if (c.before != Before::nothing_kept) {
            ASSERT_EQ(s.get("/one").status, 200u);
            if (c.before == Before::kept_connection_closed_quietly) close_kept_connection_quietly(*s.handle->gate);
        }
        const std::string second_line = c.sign_in ? "POST /api/login HTTP/1.1" : "GET /two HTTP/1.1";
        if (c.sign_in) {
            auto outcome = sign_in_blocking(s.handle->gate, false);
            if (c.answered) {
                EXPECT_TRUE(std::holds_alternative<SignedIn>(outcome));
            } else {
                ASSERT_TRUE(std::holds_alternative<Refused>(outcome));
                EXPECT_TRUE(std::get<Refused>(outcome).text.starts_with("nothing answered ("))
                    << std::get<Refused>(outcome).text;
            }
        } else {
            auto answer = s.get("/two");
            EXPECT_EQ(answer.status, c.answered ? 200u : 502u);
            if (!c.answered) {
                EXPECT_TRUE(answer.body.starts_with(R"({"error":{"code":"ROUTER_UNREACHABLE","message":")"));
            }
        }
        EXPECT_EQ(seen(device, second_line), c.seen);
        EXPECT_EQ(device.handshakes(), c.handshakes);
        EXPECT_EQ(session_snapshot(*s.handle->gate).up, c.answered);
    }
}

}  // namespace
}  // namespace proxytest
