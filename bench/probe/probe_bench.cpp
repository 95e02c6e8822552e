// The probe against the simulated device, beside a bare OpenSSL handshake to the same device in the same run
// (one of each in turn, so that a change in the machine's load weighs on both alike): the probe should take at
// most 1.2 times as long. The probe runs as the command runs it, on an event loop that outlives it.
#include "pin/pin_keys.hpp"
#include "pin/verdict.hpp"
#include "trust/probe.hpp"

#include <benchkit/benchkit.hpp>
#include <benchkit/device_floor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace {

// The probe's network part and its judgement: the port search over one answering port, judge_key and the
// record.
void probe(boost::asio::io_context& io, const std::string& host, const std::vector<std::uint16_t>& ports,
           const pellora::pin::Pins& pins) {
    std::optional<pellora::Result<pellora::trust::PortSearch>> found;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> { found.emplace(co_await pellora::trust::search_ports(host, ports)); },
        boost::asio::detached);
    io.restart();
    io.run();
    if (!*found || !(*found)->answer) throw std::runtime_error("no answer");
    const std::uint16_t port = (*found)->answer->port;
    auto verdict =
        pellora::pin::judge_key(pins, pellora::pin::KeyPlace{pellora::pin::pin_key(host, port), {}, std::nullopt, port},
                                (*found)->answer->seen);
    if (pellora::trust::probe_record_json(host, **found, verdict).empty()) throw std::runtime_error("no record");
}

}  // namespace

int main() {
    const auto device = benchkit::start_device();
    if (!device) return 1;
    const std::vector<std::uint16_t> ports{device->port()};
    const std::string host = "127.0.0.1";
    const pellora::pin::Pins pins;
    benchkit::BareTls tls;

    boost::asio::io_context loop;
    auto [ours, bare] = benchkit::measure_in_turn([&] { probe(loop, host, ports, pins); },
                                                  [&] { tls.connect(device->port()); }, 200, 2.0, 5000);

    benchkit::Report report("probe against the simulated device (loopback)");
    report.time("bare OpenSSL handshake (median)", bare);
    report.time("probe: port search, key judged, record (median)", ours);
    report.ratio("probe / bare handshake", ours, bare, "goal <= 1.2");
    report.print();
    return 0;
}
