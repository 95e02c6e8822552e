#include "responder.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace devsim {

// What a reply says of the adapter a request came in on.
struct AdapterFacts {
    std::vector<std::string> ipv4;  // "a.b.c.d/prefix"
    std::optional<std::array<std::uint8_t, 16>> link_local;
    std::vector<in_addr> ipv4_sources;   // every IPv4 address, in the order listed
    std::vector<in6_addr> ipv6_sources;  // every link-local address, in the order listed
};

namespace {

constexpr std::uint8_t reply_type = 2;
constexpr std::uint8_t request_type = 1;
constexpr std::size_t full_datagram = 1500;     // the longest reply a launcher reads
constexpr std::size_t longest_kept_text = 255;  // the longest text field a launcher keeps

void put_tlv(std::vector<std::uint8_t>& out, std::uint8_t type, const void* data, std::size_t length) {
    out.push_back(type);
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length & 0xFF));
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + length);
}

void put_text(std::vector<std::uint8_t>& out, std::uint8_t type, const std::string& text) {
    put_tlv(out, type, text.data(), text.size());
}

AdapterFacts facts_of(unsigned index) {
    AdapterFacts facts;
    if (index == 0) return facts;
    // The adapter is found by its name, asked once: asking each address's adapter index is a system call per
    // address, and a host answering from thousands of addresses would spend longer on that than a scan listens
    // before its first reply went out.
    char name[IF_NAMESIZE] = {};
    if (!if_indextoname(index, name)) return facts;
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return facts;
    for (const ifaddrs* a = all; a; a = a->ifa_next) {
        if (!a->ifa_addr || std::strcmp(a->ifa_name, name) != 0) continue;
        if (a->ifa_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
            int prefix = 32;
            if (a->ifa_netmask)
                prefix = std::popcount(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
            facts.ipv4.push_back(std::string(text) + "/" + std::to_string(prefix));
            facts.ipv4_sources.push_back(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr);
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            const auto& address = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
            if (IN6_IS_ADDR_LINKLOCAL(&address)) facts.ipv6_sources.push_back(address);
            if (IN6_IS_ADDR_LINKLOCAL(&address) && !facts.link_local) {
                std::array<std::uint8_t, 16> bytes;
                std::memcpy(bytes.data(), &address, 16);
                facts.link_local = bytes;
            }
        }
    }
    freeifaddrs(all);
    return facts;
}

std::string colon_hex(const std::array<std::uint8_t, 32>& bytes) {
    std::string out;
    char pair[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(pair, sizeof pair, i ? ":%02X" : "%02X", bytes[i]);
        out += pair;
    }
    return out;
}

int open_socket(int family, std::uint16_t port, std::uint16_t& bound, std::string& why) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    const int on = 1;
    int result;
    if (family == AF_INET) {
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(port);
        result = ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    } else {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_port = htons(port);
        result = ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    }
    if (result != 0) {
        why = std::string("bind UDP port ") + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    bound = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port)
                              : ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port);
    return fd;
}

// One reply as the device says it, for the adapter whose facts are given, with its uptime.
std::vector<std::uint8_t> reply_bytes(const Announcement& said, const AdapterFacts& facts, const DeviceKey& key,
                                      const std::vector<std::uint8_t>& spki, std::chrono::seconds up) {
    std::vector<std::uint8_t> out{'K', 'L', 'V', 'R', 1, reply_type, 0, 0};
    put_text(out, 1, said.hostname);
    put_text(out, 2, said.model);
    put_text(out, 3, said.version);
    put_text(out, 4, said.serial);
    put_text(out, 5, said.mac);
    for (const auto& address : said.addresses.value_or(facts.ipv4)) put_text(out, 6, address);
    put_text(out, 7, said.uptime.value_or(std::to_string(up.count())));
    put_text(out, 8, key.public_base64());
    put_text(out, 9, said.iface);
    put_text(out, 11, said.device_class);
    if (said.link_local) {
        if (auto address = said.link_local_override ? said.link_local_override : facts.link_local)
            put_tlv(out, 12, address->data(), address->size());
    }
    if (said.signed_pin) {
        const auto pin = said.pin_override.value_or(sha256(spki));
        const auto value = sign_pin(key, said.signed_serial.value_or(said.serial), pin, said.form);
        put_tlv(out, 13, value.data(), value.size());
    }
    if (said.padding > 0) {
        const std::vector<std::uint8_t> filler(said.padding, 'x');
        put_tlv(out, 200, filler.data(), filler.size());
    }
    return out;
}

// A reply of a few bytes naming the device of serial "TINY<n>".
std::vector<std::uint8_t> tiny_datagram(std::uint64_t n) {
    std::vector<std::uint8_t> out{'K', 'L', 'V', 'R', 1, reply_type, 0, 0};
    put_text(out, 4, "TINY" + std::to_string(n));
    return out;
}

// A reply of a few bytes naming the device of serial "SIGNED<n>", with a device key of its own and a pin that
// key signed for the serial "OTHER<n>": well formed throughout, so that only the signature's check refuses it.
std::vector<std::uint8_t> forged_datagram(std::uint64_t n, const DeviceKey& key) {
    std::vector<std::uint8_t> out{'K', 'L', 'V', 'R', 1, reply_type, 0, 0};
    put_text(out, 4, "SIGNED" + std::to_string(n));
    put_text(out, 8, key.public_base64());
    const std::string pinned = "pin " + std::to_string(n);
    const auto pin = sha256(std::span(reinterpret_cast<const std::uint8_t*>(pinned.data()), pinned.size()));
    const auto value = sign_pin(key, "OTHER" + std::to_string(n), pin);
    put_tlv(out, 13, value.data(), value.size());
    return out;
}

// Which of `addresses` addresses the n-th of `count` devices answers from: its own while there are enough, else
// one shared in even runs.
std::size_t address_of(std::size_t n, std::size_t count, std::size_t addresses) {
    return addresses >= count ? n : n * addresses / count;
}

// Sends one datagram to `to` from the local address `from` (an in_addr or an in6_addr, by `to`'s family); says
// whether it went.
bool send_from(int fd, const std::vector<std::uint8_t>& datagram, const sockaddr_storage& to, socklen_t length,
               const void* from, unsigned index) {
    iovec part{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_storage*>(&to);
    message.msg_namelen = length;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
    if (to.ss_family == AF_INET) {
        in_pktinfo info{};
        std::memcpy(&info.ipi_spec_dst, from, sizeof(in_addr));
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        message.msg_controllen = CMSG_SPACE(sizeof info);
    } else {
        in6_pktinfo info{};
        std::memcpy(&info.ipi6_addr, from, sizeof(in6_addr));
        info.ipi6_ifindex = index;
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        message.msg_controllen = CMSG_SPACE(sizeof info);
    }
    return ::sendmsg(fd, &message, 0) == static_cast<ssize_t>(datagram.size());
}

}  // namespace

// A serial of its own, then filled to the full length by turns with empty addresses (the most texts a datagram
// can carry) and with texts of control characters as long as a launcher keeps them (the most a datagram can
// grow when written out as JSON), host name first.
std::vector<std::uint8_t> flood_datagram(std::uint64_t n) {
    std::vector<std::uint8_t> out{'K', 'L', 'V', 'R', 1, reply_type, 0, 0};
    put_text(out, 4, "FLOOD" + std::to_string(n));
    if (n % 2 == 1) {
        for (std::uint8_t type : {1, 2, 3, 5, 9, 11})
            if (out.size() + 3 + longest_kept_text <= full_datagram)
                put_text(out, type, std::string(longest_kept_text, '\x01'));
    }
    while (out.size() + 3 <= full_datagram) put_text(out, 6, "");
    out.resize(full_datagram, 0);  // zeros after the last field end the list
    return out;
}

Responder::Responder(ResponderOptions options, std::function<std::vector<std::uint8_t>()> https_spki)
    : options_(std::move(options)), https_spki_(std::move(https_spki)), key_(options_.key) {
    if (!key_) key_ = DeviceKey::generate();
}

Responder::~Responder() { stop(); }

std::optional<std::string> Responder::start() {
    std::string why;
    // Made before the first request: thousands of signatures take longer than a scan listens.
    if (forged_.empty() && options_.said.burst_signed > 0) {
        // A few keys in turn: every fake still carries a signature of its own.
        std::vector<DeviceKey> keys;
        for (int i = 0; i < 16; ++i) keys.push_back(DeviceKey::generate());
        for (std::size_t n = 0; n < options_.said.burst_signed; ++n)
            forged_.push_back(forged_datagram(n, keys[n % keys.size()]));
    }
    if (options_.ipv4 && (fd4_ = open_socket(AF_INET, options_.port, port4_, why)) < 0) return why;
    if (options_.ipv6 && (fd6_ = open_socket(AF_INET6, options_.port, port6_, why)) < 0) {
        stop();
        return why;
    }
    wake_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
    return std::nullopt;
}

void Responder::stop() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
        thread_.join();
    }
    for (int* fd : {&fd4_, &fd6_, &wake_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void Responder::change(const std::function<void(Announcement&)>& edit) {
    std::lock_guard lock(mutex_);
    edit(options_.said);
    crowds_.clear();
}

Announcement Responder::announcement() const {
    std::lock_guard lock(mutex_);
    return options_.said;
}

void Responder::set_key(DeviceKey key) {
    std::lock_guard lock(mutex_);
    key_ = std::move(key);
    crowds_.clear();
}

DeviceKey Responder::key() const {
    std::lock_guard lock(mutex_);
    return *key_;
}

std::string Responder::device_key() const {
    std::lock_guard lock(mutex_);
    return key_->public_base64();
}

std::string Responder::pin_fingerprint() const {
    std::lock_guard lock(mutex_);
    return colon_hex(options_.said.pin_override.value_or(sha256(https_spki_())));
}

std::vector<std::uint8_t> Responder::reply_for(unsigned adapter_index) const {
    std::lock_guard lock(mutex_);
    const auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
    return reply_bytes(options_.said, facts_of(adapter_index), *key_, https_spki_(), up);
}

void Responder::serve() {
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(floods_, [&](const Flood& f) { return f.until <= now; });
        // While a flood runs, requests and the stop are looked at between its datagrams.
        pollfd watched[3] = {{wake_, POLLIN, 0}, {fd4_, POLLIN, 0}, {fd6_, POLLIN, 0}};
        if (::poll(watched, 3, floods_.empty() ? -1 : 0) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (watched[0].revents) return;
        if (watched[1].revents & POLLIN) answer(fd4_);
        if (watched[2].revents & POLLIN) answer(fd6_);
        send_floods();
    }
}

void Responder::send_floods() {
    for (const Flood& f : floods_) {
        const auto datagram = flood_datagram(flooded_.load());
        // A full send queue only skips this datagram; the flood goes on.
        if (::sendto(f.fd, datagram.data(), datagram.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&f.to),
                     f.length) == static_cast<ssize_t>(datagram.size()))
            ++flooded_;
    }
}

void Responder::answer(int fd) {
    std::uint8_t buffer[2048];
    sockaddr_storage from{};
    alignas(cmsghdr) char control[256];
    iovec part{buffer, sizeof buffer};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t length = ::recvmsg(fd, &message, 0);
    if (length < 8 || std::memcmp(buffer, "KLVR", 4) != 0 || buffer[4] != 1 || buffer[5] != request_type) return;

    // The adapter the request came in on: its addresses go into the reply, and an IPv6 answer goes back out
    // through it (the sender's scope).
    unsigned index = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
            index = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_ifindex;
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO)
            index = reinterpret_cast<in6_pktinfo*>(CMSG_DATA(c))->ipi6_ifindex;
    }
    if (from.ss_family == AF_INET6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(from);
        if (IN6_IS_ADDR_LINKLOCAL(&in6.sin6_addr) && in6.sin6_scope_id == 0) in6.sin6_scope_id = index;
    }
    ++requests_;
    const Announcement said = announcement();
    if (said.flood.count() > 0) {
        floods_.push_back(Flood{fd, from, message.msg_namelen, std::chrono::steady_clock::now() + said.flood});
        return;
    }
    if (said.burst > 0) {
        const AdapterFacts facts = said.burst_from_every_address ? facts_of(index) : AdapterFacts{};
        const bool v4 = from.ss_family == AF_INET;
        const std::size_t sources = v4 ? facts.ipv4_sources.size() : facts.ipv6_sources.size();
        for (std::size_t i = 0; i < said.burst; ++i) {
            const auto datagram = burst_datagram(said, flooded_.load());
            bool sent;
            if (sources > 0) {
                const void* source =
                    v4 ? static_cast<const void*>(&facts.ipv4_sources[i % sources]) : &facts.ipv6_sources[i % sources];
                sent = send_from(fd, datagram, from, message.msg_namelen, source, index);
            } else {
                sent = ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                message.msg_namelen) == static_cast<ssize_t>(datagram.size());
            }
            if (sent) ++flooded_;
        }
        return;
    }
    if (said.crowd > 0) {
        answer_as_crowd(fd, from, message.msg_namelen, index, said);
        return;
    }
    const auto reply = reply_for(index);
    ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), message.msg_namelen);
}

std::vector<std::uint8_t> Responder::burst_datagram(const Announcement& said, std::uint64_t n) const {
    if (!forged_.empty()) return forged_[n % forged_.size()];
    return said.burst_full ? flood_datagram(n) : tiny_datagram(n);
}

void Responder::ready_crowd(const std::string& adapter) {
    if (const unsigned index = if_nametoindex(adapter.c_str())) crowd_replies(index, facts_of(index));
}

std::shared_ptr<const std::vector<std::vector<std::uint8_t>>> Responder::crowd_replies(unsigned index,
                                                                                       const AdapterFacts& facts) {
    // What the crowd's replies depend on besides the announcement and the key, which clear them when changed.
    std::string depends(reinterpret_cast<const char*>(facts.ipv6_sources.data()),
                        facts.ipv6_sources.size() * sizeof(in6_addr));
    for (const auto& address : facts.ipv4) depends += "\n" + address;

    std::lock_guard lock(mutex_);
    auto& kept = crowds_[index];
    if (kept.replies && kept.depends == depends) return kept.replies;
    const Announcement& said = options_.said;
    const auto spki = https_spki_();
    const auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
    auto replies = std::make_shared<std::vector<std::vector<std::uint8_t>>>();
    for (std::size_t n = 0; n < said.crowd; ++n) {
        Announcement member = said;
        member.serial += "-" + std::to_string(n);
        member.hostname += "-" + std::to_string(n);
        char mac[18];
        std::snprintf(mac, sizeof mac, "02:4B:57:%02X:%02X:%02X", unsigned(n >> 16) & 0xFF, unsigned(n >> 8) & 0xFF,
                      unsigned(n) & 0xFF);
        member.mac = mac;
        // Each device has its own one address of each family, whichever family asked.
        member.addresses = std::vector<std::string>{};
        if (!facts.ipv4.empty()) member.addresses->push_back(facts.ipv4[address_of(n, said.crowd, facts.ipv4.size())]);
        if (!facts.ipv6_sources.empty()) {
            std::array<std::uint8_t, 16> own;
            std::memcpy(own.data(), &facts.ipv6_sources[address_of(n, said.crowd, facts.ipv6_sources.size())], 16);
            member.link_local_override = own;
        }
        replies->push_back(reply_bytes(member, facts, *key_, spki, up));
    }
    kept = {std::move(depends), replies};
    return replies;
}

void Responder::answer_as_crowd(int fd, const sockaddr_storage& to, socklen_t length, unsigned index,
                                const Announcement& said) {
    const AdapterFacts facts = facts_of(index);
    const bool v4 = to.ss_family == AF_INET;
    const std::size_t sources = v4 ? facts.ipv4_sources.size() : facts.ipv6_sources.size();
    if (sources == 0) return;
    const auto replies = crowd_replies(index, facts);
    const std::size_t count = replies->size();
    const auto start = std::chrono::steady_clock::now() + said.crowd_delay;
    std::this_thread::sleep_until(start);
    for (std::size_t n = 0; n < count; ++n) {
        if (said.crowd_spread.count() > 0)
            std::this_thread::sleep_until(start + said.crowd_spread * static_cast<long>(n) / static_cast<long>(count));
        const std::size_t source = address_of(n, count, sources);
        send_from(fd, (*replies)[n], to, length,
                  v4 ? static_cast<const void*>(&facts.ipv4_sources[source]) : &facts.ipv6_sources[source], index);
    }
}

}  // namespace devsim
