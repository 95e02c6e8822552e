#pragma once
// The discovery responder of a simulated device: answers the launcher's request on UDP port 5959, over IPv4
// and IPv6, with the device's description and the pin of its HTTPS key signed with its device key. Switches
// make it answer the ways a faulty or forged device would.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "device_key.hpp"

namespace devsim {

struct AdapterFacts;

// What the device says about itself, and the ways it can say it wrong.
struct Announcement {
    std::string hostname = "kelvra-sim";
    std::string model = "KV-2400";
    std::string version = "7.4.2";
    std::string serial = "KV24SIM0001";
    std::string mac = "02:4B:56:00:00:01";
    std::string iface = "br-lan";
    std::string device_class = "router";
    // Unset: every IPv4 address of the adapter the request came in on, with its prefix length.
    std::optional<std::vector<std::string>> addresses;
    // Unset: the seconds since the responder started. Any text is sent as it is.
    std::optional<std::string> uptime;
    // Leaves out the link-local address (type 12); unset override: the adapter's own fe80:: address.
    bool link_local = true;
    std::optional<std::array<std::uint8_t, 16>> link_local_override;
    // Leaves out the signed pin (type 13).
    bool signed_pin = true;
    SignedForm form = SignedForm::proper;
    std::optional<std::string> signed_serial;                  // signs for another serial than the one announced
    std::optional<std::array<std::uint8_t, 32>> pin_override;  // vouches for a key the device does not have
    std::size_t padding = 0;  // extra bytes in an ignored field, to make an over-long reply
    // Above zero: a request is answered, for this long, by a flood of full 1500-byte replies instead of the
    // device's one reply, each with a serial never sent before (a hostile host on the link).
    std::chrono::milliseconds flood{0};
    // Above zero: a request is answered, instead of the device's reply, by this many tiny replies at once, each
    // naming a device never named before (a hostile host that answers first with little).
    std::size_t burst = 0;
    // The burst's replies are full 1500-byte ones, as a flood's, instead of tiny ones.
    bool burst_full = false;
    // The burst's replies go out from each address of the request's family on the adapter it came in on, in
    // turn (a host answering from many addresses of its own), instead of from one.
    bool burst_from_every_address = false;
    // Above zero: the burst's replies are tiny ones that each also carry a well-formed device key and a pin
    // signed by that key for another serial than the one they name (a host forging devices that a launcher can
    // only refuse after checking each signature); this many different ones, made when the responder starts, are
    // sent in turn.
    std::size_t burst_signed = 0;
    // Above zero: a request is answered by a crowd of this many honest devices, one from each address of the
    // request's family on the adapter it came in on (in the order the system lists them), each with a serial,
    // host name and MAC of its own ("-<n>" after the device's serial and host name), spread evenly over
    // crowd_spread after crowd_delay. With fewer addresses than devices, the devices share them in even runs (a
    // bench of fresh routers at one factory address); each device names its own address of either family.
    std::size_t crowd = 0;
    std::chrono::milliseconds crowd_spread{0};
    std::chrono::milliseconds crowd_delay{0};
};

struct ResponderOptions {
    std::uint16_t port = 5959;  // 0: the system picks (tests on loopback)
    bool ipv4 = true;
    bool ipv6 = true;
    Announcement said;
    std::optional<DeviceKey> key;  // unset: a fresh key at every start
};

// The n-th datagram of a flood: 1500 bytes naming the device of serial "FLOOD<n>", every other one with its
// texts as long as a launcher keeps them.
std::vector<std::uint8_t> flood_datagram(std::uint64_t n);

class Responder {
public:
    // The HTTPS key's SubjectPublicKeyInfo, asked at every reply, so that a new TLS key is vouched for at once.
    Responder(ResponderOptions options, std::function<std::vector<std::uint8_t>()> https_spki);
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    std::optional<std::string> start();
    void stop();

    std::uint16_t port4() const { return port4_; }
    std::uint16_t port6() const { return port6_; }

    // Changes what later replies say.
    void change(const std::function<void(Announcement&)>& edit);
    Announcement announcement() const;
    void set_key(DeviceKey key);
    DeviceKey key() const;

    std::string device_key() const;                              // the public key in base64, as replies carry it
    std::string pin_fingerprint() const;                         // the vouched pin, as 32 colon-separated hex pairs
    std::uint64_t requests() const { return requests_.load(); }  // valid requests answered
    std::uint64_t flooded() const { return flooded_.load(); }    // datagrams sent in floods and bursts

    // The reply as it would go out through the adapter with this index (0: none known).
    std::vector<std::uint8_t> reply_for(unsigned adapter_index) const;

    // Makes the crowd's replies for the adapter of this name (in the calling thread's network namespace) now, so
    // that a request is answered by sends alone. They are made once per adapter and kept while the adapter's
    // addresses, the announcement and the key stay as they were; a thousand signatures take longer than a scan
    // listens on a slow machine, and a crowd that answers only after the scan stopped listening says nothing of
    // the scan.
    void ready_crowd(const std::string& adapter);

private:
    // Where a flood goes, and until when.
    struct Flood {
        int fd = -1;
        sockaddr_storage to{};
        socklen_t length = 0;
        std::chrono::steady_clock::time_point until;
    };

    void serve();
    void answer(int fd);
    void send_floods();
    void answer_as_crowd(int fd, const sockaddr_storage& to, socklen_t length, unsigned index,
                         const Announcement& said);
    std::shared_ptr<const std::vector<std::vector<std::uint8_t>>> crowd_replies(unsigned index,
                                                                                const AdapterFacts& facts);
    std::vector<std::uint8_t> burst_datagram(const Announcement& said, std::uint64_t n) const;

    // A crowd's replies through one adapter, and the adapter's addresses they were made for.
    struct KeptCrowd {
        std::string depends;
        std::shared_ptr<const std::vector<std::vector<std::uint8_t>>> replies;
    };

    ResponderOptions options_;
    std::function<std::vector<std::uint8_t>()> https_spki_;
    mutable std::mutex mutex_;
    std::optional<DeviceKey> key_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    int fd4_ = -1, fd6_ = -1, wake_ = -1;
    std::uint16_t port4_ = 0, port6_ = 0;
    std::atomic<std::uint64_t> requests_{0};
    std::atomic<std::uint64_t> flooded_{0};
    std::map<unsigned, KeptCrowd> crowds_;           // by adapter index, under mutex_
    std::vector<std::vector<std::uint8_t>> forged_;  // the signed fakes, made at start and never changed
    std::vector<Flood> floods_;                      // only the serving thread touches it
    std::thread thread_;
};

}  // namespace devsim
