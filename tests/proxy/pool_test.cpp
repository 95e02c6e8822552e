// The kept connections to the device: reuse, at most six, ten seconds, and the one retry.
#include <gtest/gtest.h>

#include <future>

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

struct ScriptedSession {
  explicit ScriptedSession(ScriptedDevice& device) {
    RouterTarget target;
    target.host = "127.0.0.1";
    target.port = device.port();
    target.authority = "127.0.0.1:" + std::to_string(device.port());
    target.expected_key = device.fingerprint();
    handle.emplace(std::move(std::get<ProxyHandle>(start_local_proxy(runtime.io().get_executor(), target))));
  }
  ~ScriptedSession() { handle.reset(); }
  Answer get(const std::string& target) {
    WindowClient client(handle->port);
    return client.exchange(request_bytes("GET", target,
                                         {{"Host", "127.0.0.1:" + std::to_string(handle->port)},
                                          {"Cookie", handle->gate->cookie_name + "=" + handle->token}}));
  }
  Runtime runtime;
  std::optional<ProxyHandle> handle;
};

TEST(Pool, SequentialRequestsShareOneHandshake) {
  Session s;
  ASSERT_TRUE(std::holds_alternative<SignedIn>(s.sign_in()));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s.request("GET", "/api/whoami").status, 200u);
  EXPECT_EQ(s.device().handshakes(), 1u);
  EXPECT_EQ(pooled(s.gate()), 1u);
}

TEST(Pool, KeepsAtMostSix) {
  ScriptedDevice device([](const std::string&, int) -> std::optional<std::string> {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return ok_answer("{}");
  });
  ScriptedSession s(device);
  std::vector<std::future<unsigned>> answers;
  for (int i = 0; i < 7; ++i) answers.push_back(std::async(std::launch::async, [&] { return s.get("/slow").status; }));
  for (auto& a : answers) EXPECT_EQ(a.get(), 200u);
  EXPECT_EQ(device.handshakes(), 7);
  EXPECT_EQ(pooled(*s.handle->gate), 6u);
}

TEST(Pool, TenSecondsIdleAndTheConnectionGoes) {
  Session s;
  ASSERT_TRUE(std::holds_alternative<SignedIn>(s.sign_in()));
  // A second short of the limit: room for a slow machine between the sign-in and the next request.
  age_pool(s.gate(), std::chrono::milliseconds(9000));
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

TEST(Pool, AKeptConnectionThatCannotTakeTheRequestIsRetriedOnceOnAFreshOne) {
  // The device answers the first request of a connection and silently gives up the connection at the next.
  ScriptedDevice device([](const std::string&, int on_connection) -> std::optional<std::string> {
    if (on_connection > 0) return std::nullopt;
    return ok_answer("{}");
  });
  ScriptedSession s(device);
  EXPECT_EQ(s.get("/one").status, 200u);
  EXPECT_EQ(pooled(*s.handle->gate), 1u);
  EXPECT_EQ(s.get("/two").status, 200u);
  EXPECT_EQ(device.handshakes(), 2);
  EXPECT_EQ(device.requests().size(), 3u);  // /one, /two on the kept connection, /two again
}

TEST(Pool, AFailureOnAFreshConnectionIsNotRetried) {
  ScriptedDevice device([](const std::string&, int) -> std::optional<std::string> { return std::nullopt; });
  ScriptedSession s(device);
  auto answer = s.get("/x");
  EXPECT_EQ(answer.status, 502u);
  EXPECT_TRUE(answer.body.starts_with(R"({"error":{"code":"ROUTER_UNREACHABLE")"));
  EXPECT_EQ(device.requests().size(), 1u);
}

}  // namespace
}  // namespace proxytest
