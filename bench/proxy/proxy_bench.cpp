// The local proxy under load, side by side with the direct HTTPS path to the device and with nginx as a
// reverse proxy to the same device: small pages one at a time, 64 KiB pages six at a time, and one 100 MiB
// download with the memory it takes. Runs on loopback only (make bench puts it in a private namespace).
#include "pin/fingerprint.hpp"
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "device.hpp"
#include "proxy/session.hpp"

namespace net = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using pellora::proxy::ProxyHandle;

namespace {

std::string fingerprint_of(const std::vector<std::uint8_t>& spki_der) { return pellora::pin::fingerprint_of(spki_der); }

std::string run_and_read(const std::vector<std::string>& argv) {
    std::string command;
    for (const auto& a : argv) command += "'" + a + "' ";
    std::string output;
    if (FILE* pipe = ::popen((command + "2>&1").c_str(), "r")) {
        char buf[4096];
        while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
        ::pclose(pipe);
    }
    return output;
}

std::uint16_t free_port() {
    net::io_context io;
    net::ip::tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

double to_microseconds(double value, const std::string& unit) {
    if (unit == "us") return value;
    if (unit == "ms") return value * 1000;
    if (unit == "s") return value * 1e6;
    return value / 1000;  // ns
}

struct Load {
    double requests_per_s = 0;
    double latency_us = 0;
    double p99_us = 0;
};

Load run_wrk(const std::string& url, int connections, const std::vector<std::string>& headers, int seconds) {
    std::vector<std::string> argv = {"wrk",
                                     "-t",
                                     std::to_string(std::min(connections, 2)),
                                     "-c",
                                     std::to_string(connections),
                                     "-d",
                                     std::to_string(seconds) + "s",
                                     "--latency"};
    for (const auto& h : headers) {
        argv.push_back("-H");
        argv.push_back(h);
    }
    argv.push_back(url);
    auto out = run_and_read(argv);
    Load load;
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) load.requests_per_s = std::stod(m[1]);
    if (std::regex_search(out, m, std::regex(R"(Latency\s+([0-9.]+)(us|ms|s|ns))")))
        load.latency_us = to_microseconds(std::stod(m[1]), m[2]);
    if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s|ns))")))
        load.p99_us = to_microseconds(std::stod(m[1]), m[2]);
    if (load.requests_per_s == 0) std::cerr << "wrk said:\n" << out << "\n";
    return load;
}

// The paths measured in turn, a few short rounds each, so that a machine whose load changes during the
// measurement weighs on every path alike: rates and latencies are the means of the rounds.
std::vector<Load> run_in_turn(const std::vector<std::function<Load(int)>>& paths) {
    constexpr int rounds = 3;
    constexpr int seconds = 2;
    std::vector<Load> sums(paths.size());
    for (int round = 0; round < rounds; ++round)
        for (std::size_t i = 0; i < paths.size(); ++i) {
            Load load = paths[i](seconds);
            sums[i].requests_per_s += load.requests_per_s / rounds;
            sums[i].latency_us += load.latency_us / rounds;
            sums[i].p99_us += load.p99_us / rounds;
        }
    return sums;
}

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

class Nginx {
public:
    Nginx(std::uint16_t device_port, std::uint16_t port)
        : dir_(fs::temp_directory_path() / ("proxy-bench-nginx-" + std::to_string(::getpid()))) {
        fs::create_directories(dir_ / "tmp");
        std::ofstream conf(dir_ / "nginx.conf");
        conf << "worker_processes 1;\npid " << (dir_ / "nginx.pid").string() << ";\nerror_log "
             << (dir_ / "error.log").string()
             << " error;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
             << "  client_body_temp_path " << (dir_ / "tmp").string() << ";\n  proxy_temp_path "
             << (dir_ / "tmp").string() << ";\n  upstream device { server 127.0.0.1:" << device_port
             << "; keepalive 16; }\n"
             << "  server {\n    listen 127.0.0.1:" << port << ";\n    location / {\n      proxy_pass https://device;\n"
             << "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n      proxy_ssl_verify off;\n"
             << "      proxy_ssl_session_reuse on;\n    }\n  }\n}\n";
        conf.close();
        std::string prefix = dir_.string(), config = (dir_ / "nginx.conf").string();
        const char* argv[] = {"nginx", "-p", prefix.c_str(), "-c", config.c_str(), "-g", "daemon off;", nullptr};
        if (::posix_spawnp(&pid_, "nginx", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) pid_ = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ~Nginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    bool running() const { return pid_ > 0; }

private:
    fs::path dir_;
    pid_t pid_ = 0;
};

// Reads one large download through the proxy without keeping it; answers bytes per second.
double download_through(std::uint16_t port, const std::string& cookie, std::uint64_t size, long& peak_growth_kib) {
    net::io_context io;
    net::ip::tcp::socket socket(io);
    socket.connect({net::ip::make_address("127.0.0.1"), port});
    http::request<http::string_body> request{http::verb::get, "/download?size=" + std::to_string(size), 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request.set(http::field::cookie, cookie);
    long baseline = rss_kib();
    std::atomic<long> peak{baseline};
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done) {
            long now = rss_kib();
            if (now > peak) peak = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    auto start = std::chrono::steady_clock::now();
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    http::read_header(socket, buffer, parser);
    std::vector<char> chunk(256 * 1024);
    std::uint64_t received = 0;
    while (!parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        boost::system::error_code ec;
        http::read(socket, buffer, parser, ec);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) break;
        received += chunk.size() - parser.get().body().size;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
    sampler.join();
    peak_growth_kib = peak - baseline;
    if (received != size) std::cerr << "download ended after " << received << " bytes\n";
    return static_cast<double>(received) / seconds;
}

const char* verdict(bool ok) { return ok ? "meets the goal" : "MISSES the goal"; }

}  // namespace

int main() {
    devsim::Device device;
    if (auto failure = device.start()) {
        std::cerr << "devsim: " << *failure << "\n";
        return 1;
    }
    // The program serves a router session's proxy on the one event loop of the worker that opened it.
    net::io_context io{1};
    auto work = net::make_work_guard(io);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { io.run(); });

    int status = 0;
    {
        pellora::proxy::RouterTarget target;
        target.host = "127.0.0.1";
        target.port = device.port();
        target.authority = "127.0.0.1:" + std::to_string(device.port());
        target.expected_key = fingerprint_of(device.spki_der());
        target.credentials = pellora::proxy::Login{"admin", "admin"};
        auto started = pellora::proxy::start_local_proxy(io.get_executor(), target);
        auto& handle = std::get<ProxyHandle>(started);
        if (!std::holds_alternative<pellora::proxy::SignedIn>(pellora::proxy::sign_in_blocking(handle.gate, false))) {
            std::cerr << "the sign-in through the proxy failed\n";
            return 1;
        }
        const std::string cookie = handle.gate->cookie_name + "=" + handle.token;
        const std::string proxy_base = "http://127.0.0.1:" + std::to_string(handle.port);
        const std::string direct_base = "https://127.0.0.1:" + std::to_string(device.port());
        const auto nginx_port = free_port();
        Nginx nginx(device.port(), nginx_port);
        const std::string nginx_base = "http://127.0.0.1:" + std::to_string(nginx_port);

        struct Row {
            const char* name;
            std::string path;
            int connections;
        } rows[] = {{"1 KiB GET, 1 connection", "/download?size=1024", 1},
                    {"64 KiB GET, 6 connections", "/download?size=65536", 6}};
        std::printf("%-28s %-7s %12s %12s %12s\n", "load", "path", "req/s", "mean us", "p99 us");
        for (const auto& row : rows) {
            std::vector<std::function<Load(int)>> paths =
                {[&](int s) { return run_wrk(proxy_base + row.path, row.connections, {"Cookie: " + cookie}, s); },
                 [&](int s) { return run_wrk(direct_base + row.path, row.connections, {}, s); }};
            if (nginx.running())
                paths.push_back([&](int s) { return run_wrk(nginx_base + row.path, row.connections, {}, s); });
            auto loads = run_in_turn(paths);
            const Load proxied = loads[0], direct = loads[1];
            const Load reverse = nginx.running() ? loads[2] : Load{};
            for (auto [path, load] : {std::pair{"proxy", proxied}, {"direct", direct}, {"nginx", reverse}})
                std::printf("%-28s %-7s %12.0f %12.1f %12.1f\n", row.name, path, load.requests_per_s, load.latency_us,
                            load.p99_us);
            bool latency_ok = proxied.latency_us <= 1.3 * direct.latency_us;
            bool throughput_ok = proxied.requests_per_s >= 0.85 * direct.requests_per_s;
            bool nginx_ok = !nginx.running() || proxied.requests_per_s >= reverse.requests_per_s;
            std::printf("  latency %.2fx direct (goal <= 1.3x): %s\n", proxied.latency_us / direct.latency_us,
                        verdict(latency_ok));
            std::printf("  throughput %.2fx direct (goal >= 0.85x): %s\n",
                        proxied.requests_per_s / direct.requests_per_s, verdict(throughput_ok));
            if (nginx.running())
                std::printf("  throughput %.2fx nginx (goal >= 1x): %s\n",
                            proxied.requests_per_s / reverse.requests_per_s, verdict(nginx_ok));
            else
                std::printf("  nginx could not be started: no comparison\n");
        }

        long growth_kib = 0;
        double rate = download_through(handle.port, cookie, 100ULL << 20, growth_kib);
        std::printf("100 MiB download through the proxy: %.0f MiB/s, peak memory growth %.1f MiB (goal < 16 MiB): %s\n",
                    rate / (1 << 20), growth_kib / 1024.0, verdict(growth_kib < 16 * 1024));
        if (growth_kib >= 16 * 1024) status = 1;
    }
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    return status;
}
