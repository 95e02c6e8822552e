// open_router from the call to the signed-in answer, against the simulated device on loopback, beside its floor
// measured directly against the same device in the same run: the two handshakes the command needs (the key
// check, then the proxy's own connection) and one sign-in round trip. Goal: within 1.3 times the floor.
#include <thread>
#include <vector>

#include "benchkit/benchkit.hpp"
#include "benchkit/commands.hpp"
#include "benchkit/device_floor.hpp"
#include "pin/fingerprint.hpp"
#include "pin/pin_keys.hpp"

namespace {

// One handshake closed at once, then one on which the login is posted and its answer read.
void floor_once(benchkit::BareTls& tls, std::uint16_t port) {
    tls.connect(port);
    benchkit::TlsConnection connection = tls.connect(port);
    const std::string body = R"({"password":"admin","username":"admin"})";
    connection.write("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body);
    connection.read_until("{\"ok\":true}");
}

}  // namespace

int main() {
    using namespace pellora;
    const auto device = benchkit::start_device();
    if (!device) return 1;
    const std::uint16_t port = device->port();
    // The command's windows open at once (benchkit::NoWindows): the benchmark times the command, not the web view.
    benchkit::DataFolder folder;
    benchkit::CommandLayer layer(folder.facts(), benchkit::Stores::none, 0, 16);
    state::AppState& state = layer.state;
    **state.book.lock() = book::Book{folder / "addressbook.json", {}, {}, true};
    pin::Pins pins;
    pins.addresses[pin::pin_key("127.0.0.1", port)].push_back(
        pin::Pin{pin::fingerprint_of(device->spki_der()), pin::fingerprint_of(device->certificate_der()), 1});
    **state.pins.lock() = pin::PinStore{folder / "pins-by-device.json", folder / "pins.json", pins};

    const std::string arguments =
        R"({"req":{"address":"127.0.0.1","port":)" + std::to_string(port) + R"(,"user":"admin","password":"admin"}})";
    auto open_once = [&] { layer.call("open_router", arguments); };
    // Untimed after every run: the session the last open left ends, and its proxy is gone with its connection
    // to the device before the next run starts.
    auto end_sessions = [&] {
        std::vector<std::weak_ptr<proxy::Gate>> gates;
        {
            auto sessions = state.router_sessions.lock();
            for (const auto& [label, record] : **sessions) gates.push_back(record.proxy.gate);
            (*sessions)->clear();
        }
        for (const auto& gate : gates)
            while (!gate.expired()) std::this_thread::sleep_for(std::chrono::microseconds(20));
    };

    benchkit::BareTls tls;
    auto [floor, ours] =
        benchkit::measure_in_turn([&] { floor_once(tls, port); }, open_once, 200, 2.0, 2000, end_sessions);

    benchkit::Report report("open_router against the simulated device (loopback)");
    report.time("floor: two handshakes and one login round trip (median)", floor);
    report.time("open_router: call to signed-in answer (median)", ours);
    report.ratio("open_router / floor", ours, floor, "goal <= 1.3");
    report.print();
    return 0;
}
