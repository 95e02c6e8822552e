// The local proxy under load, side by side with the direct HTTPS path to the device, with nginx as a
// reverse proxy to the same device and with a bare relay (the least any relay can do on this machine): small
// pages one at a time, 64 KiB pages six at a time, and one 100 MiB download with the memory it takes. Runs on loopback
// only (make bench puts it in a private namespace).
#include "pin/fingerprint.hpp"
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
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
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "bare_relay.hpp"
#include "device.hpp"
#include "spent.hpp"
#include "proxy/session.hpp"

namespace net = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using bench::Spent;
using bench::spent_by;
using bench::task_schedstat;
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

double children_cpu_ns() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    auto ns = [](const timeval& t) { return t.tv_sec * 1e9 + t.tv_usec * 1e3; };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// The counts of each side of a measured path: the relay (the proxy's event loop, nginx's processes or the bare
// relay's threads) and the device; the client (wrk) is a child process, measured by what it used once it ended.
struct Sides {
    std::function<Spent()> relay;
    std::function<Spent()> device;
};

// Where one request's time goes, in microseconds per request.
struct Breakdown {
    double client_cpu = 0;
    double relay_cpu = 0;
    double relay_wait = 0;
    double device_cpu = 0;
    double device_wait = 0;
};

struct Load {
    double requests_per_s = 0;
    double latency_us = 0;
    double p99_us = 0;
    Breakdown per_request;
};

Load run_wrk(const std::string& url, int connections, const std::vector<std::string>& headers, int seconds,
             const Sides& sides) {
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
    auto relay_spent = [&] { return sides.relay ? sides.relay() : Spent{}; };
    const Spent relay_before = relay_spent(), device_before = sides.device();
    const double client_before = children_cpu_ns();
    auto out = run_and_read(argv);
    const double client_ns = children_cpu_ns() - client_before;
    const Spent relay = relay_spent() - relay_before, device = sides.device() - device_before;
    Load load;
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(([0-9]+) requests in)"))) {
        const double requests = std::max(1.0, std::stod(m[1])), us = 1000 * requests;
        load.per_request = {client_ns / us, relay.cpu_ns / us, relay.wait_ns / us, device.cpu_ns / us,
                            device.wait_ns / us};
    }
    if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) load.requests_per_s = std::stod(m[1]);
    if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s|ns))")))
        load.p99_us = to_microseconds(std::stod(m[1]), m[2]);
    if (load.requests_per_s == 0) std::cerr << "wrk said:\n" << out << "\n";
    return load;
}

// The paths measured in turn, a few short rounds each, so that a machine whose load changes during the
// measurement weighs on every path alike: rates are the means of the rounds, latencies the means of their requests.
std::vector<Load> run_in_turn(const std::vector<std::function<Load(int)>>& paths, int connections) {
    constexpr int rounds = 3;
    constexpr int seconds = 2;
    std::vector<Load> sums(paths.size());
    for (int round = 0; round < rounds; ++round)
        for (std::size_t i = 0; i < paths.size(); ++i) {
            Load load = paths[i](seconds);
            sums[i].requests_per_s += load.requests_per_s / rounds;
            sums[i].p99_us += load.p99_us / rounds;
            auto& b = sums[i].per_request;
            const auto& r = load.per_request;
            b = {b.client_cpu + r.client_cpu / rounds, b.relay_cpu + r.relay_cpu / rounds,
                 b.relay_wait + r.relay_wait / rounds, b.device_cpu + r.device_cpu / rounds,
                 b.device_wait + r.device_wait / rounds};
        }
    // Each connection sends its next request as soon as the last is answered, so the mean time a request takes
    // is the connections' time over the requests they made; the rounds are of equal length. wrk's own mean is
    // not that: for every answer slower than the mean pace it adds the requests that an open stream at that
    // pace would have sent meanwhile, so one stall of the machine counts many times over. Its percentiles,
    // shown beside, are counted the same way.
    for (auto& sum : sums) sum.latency_us = connections * 1e6 / std::max(sum.requests_per_s, 1e-9);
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
    // The scheduler counts of nginx's processes: the master and its workers.
    std::vector<std::string> schedstat_files() const {
        std::vector<std::string> files{"/proc/" + std::to_string(pid_) + "/schedstat"};
        std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
        for (pid_t child; children >> child;) files.push_back("/proc/" + std::to_string(child) + "/schedstat");
        return files;
    }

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
    bench::BareRelay bare_relay(device.port());
    // As the program's runtime: one event loop per processor (at least two), each on a thread of its own. The
    // session's proxy listens on one of them and serves each connection of the window on the next in turn.
    const unsigned loop_count = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<net::io_context>> loops;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
    std::vector<net::any_io_executor> loop_executors;
    for (unsigned i = 0; i < loop_count; ++i) {
        loops.push_back(std::make_unique<net::io_context>(1));
        work.push_back(net::make_work_guard(*loops.back()));
        loop_executors.push_back(loops.back()->get_executor());
    }
    std::vector<std::thread> threads;
    std::mutex loop_tids_lock;
    std::set<pid_t> loop_tids;
    for (auto& loop : loops)
        threads.emplace_back([&, io = loop.get()] {
            {
                std::lock_guard lock(loop_tids_lock);
                loop_tids.insert(::gettid());
            }
            io->run();
        });
    // The proxy's event loop threads, and the device's: every thread of this process but those, the bare
    // relay's and this one.
    auto loop_files = [&] {
        std::lock_guard lock(loop_tids_lock);
        std::vector<std::string> files;
        for (auto tid : loop_tids) files.push_back(task_schedstat(tid));
        return files;
    };
    auto device_files = [&] {
        std::lock_guard lock(loop_tids_lock);
        std::vector<std::string> files;
        for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
            auto tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
            if (tid != ::getpid() && !loop_tids.count(tid) && !bare_relay.is_relay_thread(tid))
                files.push_back(task_schedstat(tid));
        }
        return files;
    };

    int status = 0;
    {
        pellora::proxy::RouterTarget target;
        target.host = "127.0.0.1";
        target.port = device.port();
        target.authority = "127.0.0.1:" + std::to_string(device.port());
        target.expected_key = fingerprint_of(device.spki_der());
        target.credentials = pellora::proxy::Login{"admin", pellora::cred::Secret("admin")};
        auto started = pellora::proxy::start_local_proxy(loop_executors[0], std::move(target), loop_executors);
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
        const std::string bare_base = "http://127.0.0.1:" + std::to_string(bare_relay.port());

        struct Row {
            const char* name;
            std::string path;
            int connections;
        } rows[] = {{"1 KiB GET, 1 connection", "/download?size=1024", 1},
                    {"64 KiB GET, 6 connections", "/download?size=65536", 6}};
        std::printf("%-28s %-7s %12s %12s %12s\n", "load", "path", "req/s", "mean us", "wrk p99 us");
        for (const auto& row : rows) {
            auto device_spent = [&] { return spent_by(device_files()); };
            const Sides through_proxy{[&] { return spent_by(loop_files()); }, device_spent},
                direct_sides{nullptr, device_spent}, through_bare{[&] { return bare_relay.spent(); }, device_spent},
                through_nginx{[&] { return spent_by(nginx.schedstat_files()); }, device_spent};
            auto path_to = [&row](std::string base, std::vector<std::string> headers, Sides sides) {
                return [&row, base, headers, sides](int s) {
                    return run_wrk(base + row.path, row.connections, headers, s, sides);
                };
            };
            std::vector<std::function<Load(int)>> paths = {path_to(proxy_base, {"Cookie: " + cookie}, through_proxy),
                                                           path_to(direct_base, {}, direct_sides),
                                                           path_to(bare_base, {}, through_bare)};
            if (nginx.running()) paths.push_back(path_to(nginx_base, {}, through_nginx));
            auto loads = run_in_turn(paths, row.connections);
            const Load proxied = loads[0], direct = loads[1], bare = loads[2];
            const Load reverse = nginx.running() ? loads[3] : Load{};
            const std::pair<const char*, Load> shown[] = {{"proxy", proxied},
                                                          {"direct", direct},
                                                          {"nginx", reverse},
                                                          {"bare", bare}};
            for (auto [path, load] : shown)
                std::printf("%-28s %-7s %12.0f %12.1f %12.1f\n", row.name, path, load.requests_per_s, load.latency_us,
                            load.p99_us);
            // Where a request's time goes on each side: on a loaded machine the waits for a processor weigh
            // as much as the work, and a path that hands a request between more threads waits more often.
            std::printf("  us per request:  client cpu | relay cpu, wait | device cpu, wait\n");
            for (auto [path, load] : shown) {
                const auto& b = load.per_request;
                std::printf("  %-7s %18.1f | %9.1f %5.1f | %10.1f %5.1f\n", path, b.client_cpu, b.relay_cpu,
                            b.relay_wait, b.device_cpu, b.device_wait);
            }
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
            // What any relay reaches here bounds what the proxy can: the bare relay's rate to direct is the
            // ceiling of this machine at this load, the proxy's rate to the bare relay's its own cost.
            std::printf("  bare relay %.2fx direct; proxy %.2fx the bare relay (shown only)\n",
                        bare.requests_per_s / direct.requests_per_s, proxied.requests_per_s / bare.requests_per_s);
        }

        // An idle window costs no processor time: after its answer, a kept connection of the window waits a
        // second with nothing sent, and the proxy's threads are counted meanwhile (the bounded wait for a next
        // request right after an answer included).
        {
            net::io_context io;
            net::ip::tcp::socket socket(io);
            socket.connect({net::ip::make_address("127.0.0.1"), handle.port});
            http::request<http::string_body> request{http::verb::get, "/download?size=1024", 11};
            request.set(http::field::host, "127.0.0.1:" + std::to_string(handle.port));
            request.set(http::field::cookie, cookie);
            http::write(socket, request);
            boost::beast::flat_buffer buffer;
            http::response<http::string_body> answer;
            http::read(socket, buffer, answer);
            const Spent before = spent_by(loop_files());
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const Spent idle = spent_by(loop_files()) - before;
            std::printf(
                "idle window connection, 1 s after an answer: the proxy's threads used %.0f us of processor "
                "time (goal < 1000 us): %s\n",
                idle.cpu_ns / 1000, verdict(idle.cpu_ns < 1e6));
            if (idle.cpu_ns >= 1e6) status = 1;
        }

        long growth_kib = 0;
        double rate = download_through(handle.port, cookie, 100ULL << 20, growth_kib);
        std::printf("100 MiB download through the proxy: %.0f MiB/s, peak memory growth %.1f MiB (goal < 16 MiB): %s\n",
                    rate / (1 << 20), growth_kib / 1024.0, verdict(growth_kib < 16 * 1024));
        if (growth_kib >= 16 * 1024) status = 1;
    }
    work.clear();
    for (auto& loop : loops) loop->stop();
    for (auto& t : threads) t.join();
    return status;
}
