#include "discovery/adapter_scan.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "os/fd.hpp"

namespace pellora::discovery {
namespace {

constexpr auto send_window = std::chrono::seconds(5);
constexpr std::size_t sends_per_window = 4;

// A datagram socket, closed however the thread leaves.
os::Fd datagram_socket(int family) { return os::Fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

void ask_receive_buffer(int fd, int bytes) { ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

bool set_read_limit(int fd, Clock::duration limit) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    timeval tv{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

sockaddr_in ipv4_address(const addr::Ipv4Bytes& address, std::uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&in.sin_addr, address.data(), 4);
    return in;
}

sockaddr_in6 ipv6_address(const addr::Ipv6Bytes& address, std::uint16_t port, std::uint32_t scope) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    in6.sin6_flowinfo = 0;
    in6.sin6_scope_id = scope;
    std::memcpy(&in6.sin6_addr, address.data(), 16);
    return in6;
}

std::optional<Sender> sender_of(const sockaddr_storage& from) {
    if (from.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(from);
        addr::Ipv4Bytes address;
        std::memcpy(address.data(), &in.sin_addr, 4);
        return Sender{address, ntohs(in.sin_port), 0};
    }
    if (from.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(from);
        addr::Ipv6Bytes address;
        std::memcpy(address.data(), &in6.sin6_addr, 16);
        return Sender{address, ntohs(in6.sin6_port), in6.sin6_scope_id};
    }
    return std::nullopt;
}

bool send_request(int fd, const sockaddr* to, socklen_t length) {
    const auto request = build_discovery_request();
    return ::sendto(fd, request.data(), request.size(), 0, to, length) == static_cast<ssize_t>(request.size());
}

// The replies of one thread merged per device as they arrive, so that what a thread holds stays bounded
// however many datagrams come in its window.
std::vector<Unit> gather_units(int fd, Clock::duration duration, const std::string& heard_on,
                               std::optional<std::uint32_t> zone) {
    UnitSet heard;
    receive_replies(fd, duration, [&](const FindReply& reply, const Sender& sender) {
        merge_unit(heard, make_unit(reply, sender, heard_on, zone));
    });
    return heard.take();
}

}  // namespace

bool SendLimit::let_through(const std::string& key, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // A send exactly five seconds old no longer counts; one stamped after now (a clock read late) still does.
    std::erase_if(sends_, [&](const auto& send) { return send.second <= now - send_window; });
    const auto recent =
        std::count_if(sends_.begin(), sends_.end(), [&](const auto& send) { return send.first == key; });
    if (static_cast<std::size_t>(recent) >= sends_per_window) return false;
    sends_.emplace_back(key, now);
    return true;
}

SendLimit& v6_sends() {
    static SendLimit limit;
    return limit;
}

std::string v6_job_key(const Ipv6Job& job) {
    const std::string scope = std::to_string(job.scope);
    return addr::format_ipv6(job.link_local) + "%" + scope + ">[" + addr::format_ipv6(job.destination) + "%" + scope +
           "]:" + std::to_string(job.port);
}

void receive_replies(int socket, Clock::duration duration, const ReplyHeard& heard) {
    // Room for a batch of datagrams; one call takes as many as wait, up to the batch, once the first is there.
    constexpr std::size_t batch = 128;
    std::vector<std::uint8_t> buffers(batch * largest_datagram, 0);
    std::vector<sockaddr_storage> senders(batch);
    std::vector<iovec> parts(batch);
    std::vector<mmsghdr> messages(batch);
    const auto deadline = Clock::now() + duration;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        if (!set_read_limit(socket, left)) break;

        for (std::size_t i = 0; i < batch; ++i) {
            parts[i] = iovec{buffers.data() + i * largest_datagram, largest_datagram};
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_name = &senders[i];
            messages[i].msg_hdr.msg_namelen = sizeof senders[i];
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        // MSG_TRUNC makes each datagram's length its whole length, so that a cut one is known and dropped.
        const int count = ::recvmmsg(socket, messages.data(), batch, MSG_WAITFORONE | MSG_TRUNC, nullptr);
        if (count < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < count; ++i) {
            const msghdr& message = messages[i].msg_hdr;
            const std::size_t length = messages[i].msg_len;
            if (length > largest_datagram || (message.msg_flags & MSG_TRUNC)) continue;
            auto reply = parse_discovery_reply(std::span(buffers.data() + i * largest_datagram, length));
            if (!reply) continue;
            auto sender = sender_of(senders[i]);
            if (!sender) continue;
            heard(*reply, *sender);
        }
    }
}

std::vector<Unit> scan_ipv4(const Ipv4Job& job) {
    os::Fd socket = datagram_socket(AF_INET);
    if (!socket) return {};
    const sockaddr_in local = ipv4_address(job.local, 0);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return {};
    const int on = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return {};
    if (!set_read_limit(socket.get(), listening_window)) return {};
    ask_receive_buffer(socket.get(), job.receive_buffer);
    const sockaddr_in to = ipv4_address(job.destination, job.port);
    if (!send_request(socket.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to)) return {};

    return gather_units(socket.get(), listening_window, addr::format_ipv4(job.local), std::nullopt);
}

std::optional<std::vector<Unit>> scan_ipv6(const Ipv6Job& job) {
    if (!v6_sends().let_through(v6_job_key(job), Clock::now())) return std::nullopt;

    os::Fd socket = datagram_socket(AF_INET6);
    if (!socket) return std::vector<Unit>{};
    const sockaddr_in6 local = ipv6_address(job.link_local, 0, job.scope);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return std::vector<Unit>{};
    if (!set_read_limit(socket.get(), job.read_limit)) return std::vector<Unit>{};
    ask_receive_buffer(socket.get(), job.receive_buffer);
    // The destination's scope picks the adapter; no multicast option is needed to send to the link's group.
    const sockaddr_in6 to = ipv6_address(job.destination, job.port, job.scope);
    if (!send_request(socket.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to)) return std::vector<Unit>{};

    return gather_units(socket.get(), job.read_limit, "", job.scope);
}

}  // namespace pellora::discovery
