#include "discovery/adapter_scan.hpp"

#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <numeric>
#include <thread>
#include <tuple>

#include "os/fd.hpp"

namespace pellora::discovery {
namespace {

constexpr auto send_window = std::chrono::seconds(5);
constexpr std::size_t sends_per_window = 4;

// Sockets sharing one local address and port (SO_REUSEPORT), each with a receive buffer of its own: the system
// spreads the replies among them, so that a crowd answering at once finds room even where the system grants each
// socket little (a stock kernel: some 416 KiB, 330 honest replies), and even while a busy PC keeps the thread
// waiting for the whole time the crowd takes. Four hold 1,300 such replies there.
constexpr int sockets_per_request = 4;

// Makes the system hand each datagram for the group's port to one of its first `members` sockets, picked at
// random: a socket that joins the port later is never picked.
void keep_replies_in(int member, int members) {
    sock_filter choose[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_RANDOM)),
        BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, static_cast<std::uint32_t>(members)),
        BPF_STMT(BPF_RET | BPF_A, 0),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(choose)), choose};
    ::setsockopt(member, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program);
}

}  // namespace

std::vector<os::Fd> reply_sockets(const sockaddr* local, socklen_t length, int receive_buffer) {
    std::vector<os::Fd> group;
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    const int on = 1;
    for (int i = 0; i < sockets_per_request; ++i) {
        os::Fd socket(::socket(local->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!socket) break;
        // The system may give less than asked, and says nothing.
        ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        if (group.empty()) {
            // Bound before it may share its port, the first socket gets one that no socket holds, of this
            // program or any other; then it lets the group's others join it there.
            if (::bind(socket.get(), local, length) != 0 ||
                ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0 ||
                ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
                break;
        } else if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
                   ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&bound), bound_length) != 0) {
            break;
        }
        group.push_back(std::move(socket));
    }
    // A socket of the same user may join; one that joins before this choice, or chooses anew, takes replies.
    if (group.size() > 1) keep_replies_in(group.front().get(), static_cast<int>(group.size()));
    return group;
}

namespace {

std::vector<int> descriptors(const std::vector<os::Fd>& group) {
    std::vector<int> fds;
    for (const os::Fd& socket : group) fds.push_back(socket.get());
    return fds;
}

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

// Room for received datagrams, taken from the C allocator and given back to it directly. The program's own
// release of a block overwrites it whole first (the launcher wipes every block it releases), and so makes every
// page of it the process's, used or not: the room a scan thread keeps for a run of datagrams is mostly unused
// when few come, and a scan runs a thread for each local address and adapter. What it holds is what any host
// on the link may send to anyone, with nothing to wipe.
template <class T>
struct Unwiped {
    using value_type = T;
    Unwiped() = default;
    template <class U>
    Unwiped(const Unwiped<U>&) {}
    T* allocate(std::size_t count) {
        void* block = std::malloc(count * sizeof(T));
        if (!block) throw std::bad_alloc();
        return static_cast<T*>(block);
    }
    void deallocate(T* block, std::size_t) { std::free(block); }
    template <class U>
    bool operator==(const Unwiped<U>&) const {
        return true;
    }
};

// Who sent a datagram, in the few bytes that tell senders apart and order them: its address, port and (over
// IPv6) scope as the system gives them, then its family (4 or 6; 0 for any other). One socket hears one family.
using SenderKey = std::array<std::uint8_t, 23>;

SenderKey sender_key(const sockaddr_storage& from) {
    SenderKey key{};
    if (from.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(from);
        std::memcpy(key.data(), &in.sin_addr, 4);
        std::memcpy(key.data() + 16, &in.sin_port, 2);
        key[22] = 4;
    } else if (from.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(from);
        std::memcpy(key.data(), &in6.sin6_addr, 16);
        std::memcpy(key.data() + 16, &in6.sin6_port, 2);
        std::memcpy(key.data() + 18, &in6.sin6_scope_id, 4);
        key[22] = 6;
    }
    return key;
}

std::optional<Sender> sender_of(const SenderKey& key) {
    std::uint16_t port = 0;
    std::memcpy(&port, key.data() + 16, 2);
    if (key[22] == 4) {
        addr::Ipv4Bytes address;
        std::memcpy(address.data(), key.data(), 4);
        return Sender{address, ntohs(port), 0};
    }
    if (key[22] == 6) {
        addr::Ipv6Bytes address;
        std::memcpy(address.data(), key.data(), 16);
        std::uint32_t scope = 0;
        std::memcpy(&scope, key.data() + 18, 4);
        return Sender{address, ntohs(port), scope};
    }
    return std::nullopt;
}

// Datagrams taken from a socket and not yet parsed, their bytes one after another. Taking them all before
// parsing any is what lets a thread keep up with a crowd answering at once, whatever receive buffer the system
// grants: a receive costs far less than a parse.
class Waiting {
public:
    bool empty() const { return ends_.empty(); }
    // Some 750 honest replies, or 170 of the longest: a crowd's answer waits here in a few runs, while a flood is
    // parsed in runs of this much. Each datagram also holds its end and sender, 32 bytes: datagrams of under 32
    // bytes, far smaller than a device's reply, are parsed in runs of 8,192, with 256 KiB of those. Every thread
    // of a scan keeps this room at once: with runs of 1 MiB and 65,536 datagrams, the fifty threads of a scan
    // flooded through ten adapters of four addresses each held 3 MiB each, 150 MiB in all.
    bool full() const { return bytes_.size() >= most_bytes || ends_.size() >= most_datagrams; }

    // `more` datagrams at most are added after full() is last asked.
    void add(std::span<const std::uint8_t> datagram, const sockaddr_storage& from, std::size_t more) {
        // Room for a run whole, made once: grown by doubling, a run just past its bound would take twice the
        // room, and as much again while it moves, in every thread of a flooded scan at once. Its pages become the
        // process's only as datagrams fill them (Unwiped).
        if (bytes_.capacity() == 0) {
            bytes_.reserve(most_bytes + more * largest_datagram);
            ends_.reserve(most_datagrams + more);
        }
        bytes_.insert(bytes_.end(), datagram.begin(), datagram.end());
        ends_.emplace_back(bytes_.size(), sender_key(from));
    }

    // Hands every reply among them to `heard` until the deadline, and forgets them all: whatever is still
    // unparsed then is dropped, so that the scan's end does not wait for what a flood brought. The senders take
    // turns, each turn as many datagrams of each sender as the scan keeps new devices of one sender (a bench of
    // fresh routers answering from their one factory address), in the order they came: a host that answers many
    // times over is parsed, past that many, after the replies of a crowd that came behind it, so that on a PC too
    // busy to parse everything before the deadline, what is left unparsed is the flood's.
    void hand_over(const ReplyHeard& heard, Clock::time_point deadline) {
        // Each datagram's turn follows from how many of its sender's came before it in this run.
        std::vector<std::uint32_t> order(ends_.size());
        std::iota(order.begin(), order.end(), 0u);
        const auto key_of = [&](std::uint32_t i) -> const SenderKey& { return ends_[i].second; };
        std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return key_of(a) < key_of(b); });
        std::vector<std::uint32_t> turn(order.size(), 0);
        std::size_t before = 0;  // the sender's datagrams before this one
        for (std::size_t k = 1; k < order.size(); ++k) {
            before = key_of(order[k]) == key_of(order[k - 1]) ? before + 1 : 0;
            turn[order[k]] = static_cast<std::uint32_t>(before / scan_bounds.devices_per_sender);
        }
        std::sort(order.begin(), order.end(),
                  [&](auto a, auto b) { return std::tie(turn[a], a) < std::tie(turn[b], b); });
        for (const std::uint32_t i : order) {
            if (Clock::now() >= deadline) break;
            const std::size_t start = i == 0 ? 0 : ends_[i - 1].first;
            const auto reply = parse_discovery_reply(std::span(bytes_.data() + start, ends_[i].first - start));
            if (!reply) continue;
            const auto sender = sender_of(ends_[i].second);
            if (sender) heard(*reply, *sender);
        }
        bytes_.clear();
        ends_.clear();
    }

private:
    static constexpr std::size_t most_bytes = 256u << 10, most_datagrams = 8u << 10;
    template <class T>
    using Room = std::vector<T, Unwiped<T>>;
    Room<std::uint8_t> bytes_;
    Room<std::pair<std::size_t, SenderKey>> ends_;  // where each datagram ends, and who sent it
};

// Sends the request, trying again until `until` while the system drops it. An adapter addresses even a broadcast
// or a multicast through a neighbour entry, and the neighbour table is the machine's, shared by every adapter (and
// every network namespace): a flood's senders can fill it, and then the system drops the request and, unless the
// socket asked to be told (IP_RECVERR), still says it went out. Told, it says ENOBUFS, and the request goes again
// once an entry is free. The option is off again before any reply is read, so that no error another host reports
// (an ICMP message) ends the receiving.
bool send_request(int fd, const sockaddr* to, socklen_t length, Clock::time_point until) {
    const bool v6 = to->sa_family == AF_INET6;
    const int level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
    const int option = v6 ? IPV6_RECVERR : IP_RECVERR;
    int on = 1;
    const bool told = ::setsockopt(fd, level, option, &on, sizeof on) == 0;
    const auto request = build_discovery_request();
    bool sent = false;
    for (;;) {
        const ssize_t count = ::sendto(fd, request.data(), request.size(), 0, to, length);
        if (count == static_cast<ssize_t>(request.size())) {
            sent = true;
            break;
        }
        if (count >= 0 || (errno != ENOBUFS && errno != EAGAIN) || Clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (told) {
        int off = 0;
        // Turning it off empties the error queue; reading SO_ERROR forgets an error noted meanwhile.
        ::setsockopt(fd, level, option, &off, sizeof off);
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    }
    return sent;
}

// A scan's port stays held after its window by one socket that drops whatever comes (a socket filter that keeps
// nothing): a flood still answering then finds the port taken, and the system drops its datagrams quietly. A port
// let go makes the system answer each late datagram with an ICMP "port unreachable", and each of those asks the
// neighbour table for an entry for its sender: a flood from a thousand addresses that answer for themselves fills
// the machine's table (shared by every adapter and every network namespace) with entries it keeps at least 5 s, and
// while it is full no adapter can send the next scan's broadcast. A flood on a busy PC can be many seconds behind,
// so a port is held for no fixed while: it goes only when `most` newer ones are held, some five scans of fifty
// shares, while a scan needs four descriptors a share besides. A later scan never takes a held port again: the
// flood still answering there would share the new scan's buffers with the honest devices.
class LingeringPorts {
public:
    void keep(os::Fd socket) {
        sock_filter none[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
        const sock_fprog program{static_cast<unsigned short>(std::size(none)), none};
        if (::setsockopt(socket.get(), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) return;
        // What came before the filter goes; what comes after never waits.
        std::uint8_t byte;
        while (::recv(socket.get(), &byte, sizeof byte, MSG_DONTWAIT | MSG_TRUNC) >= 0) {}
        os::Fd oldest;  // let go after the lock
        std::lock_guard lock(mutex_);
        if (held_.size() >= most) {
            oldest = std::move(held_.front());
            held_.pop_front();
        }
        held_.push_back(std::move(socket));
    }

private:
    static constexpr std::size_t most = 256;
    std::mutex mutex_;
    std::deque<os::Fd> held_;
};

// Never destroyed: a scan answers without waiting for its threads to let their sockets go, so one may still be
// handing its port over while the process ends.
LingeringPorts& lingering_ports() {
    static auto* ports = new LingeringPorts;
    return *ports;
}

// Each reply of one thread made a unit and handed to `heard` as it arrives, which merges it at once per device,
// so that what the scan holds stays bounded however many datagrams come in its window.
void gather_units(const std::vector<os::Fd>& group, Clock::duration duration, const std::string& heard_on,
                  std::optional<std::uint32_t> zone, const UnitHeard& heard) {
    receive_replies(descriptors(group), duration, [&](const FindReply& reply, const Sender& sender) {
        heard(make_unit(reply, sender, heard_on, zone));
    });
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
    // Never destroyed, as lingering_ports: a scan's thread left behind may still ask it as the process ends.
    static auto* limit = new SendLimit;
    return *limit;
}

std::string v6_job_key(const Ipv6Job& job) {
    const std::string scope = std::to_string(job.scope);
    return addr::format_ipv6(job.link_local) + "%" + scope + ">[" + addr::format_ipv6(job.destination) + "%" + scope +
           "]:" + std::to_string(job.port);
}

void receive_replies(std::span<const int> sockets, Clock::duration duration, const ReplyHeard& heard) {
    // Room for one call's datagrams, each in a slot of the largest reply's size.
    constexpr std::size_t batch = 64;
    // Not filled first: a datagram's bytes are read only as far as the system says it wrote them.
    auto* room = static_cast<std::uint8_t*>(std::malloc(batch * largest_datagram));
    if (!room) throw std::bad_alloc();
    const std::unique_ptr<std::uint8_t, decltype(&std::free)> slots(room, &std::free);
    std::vector<sockaddr_storage> senders(batch);
    std::vector<iovec> parts(batch);
    std::vector<mmsghdr> messages(batch);
    // Takes what waits in the socket, up to a batch, without waiting: how many, or -1 when the receive failed.
    const auto take = [&](int socket, Waiting& waiting) {
        for (std::size_t i = 0; i < batch; ++i) {
            parts[i] = iovec{slots.get() + i * largest_datagram, largest_datagram};
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_name = &senders[i];
            messages[i].msg_hdr.msg_namelen = sizeof senders[i];
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        // MSG_TRUNC makes each datagram's length its whole length, so that a cut one is known and dropped.
        const int count = ::recvmmsg(socket, messages.data(), batch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (count < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
        for (int i = 0; i < count; ++i) {
            const std::size_t length = messages[i].msg_len;
            if (length > largest_datagram || (messages[i].msg_hdr.msg_flags & MSG_TRUNC)) continue;
            waiting.add(std::span(slots.get() + i * largest_datagram, length), senders[i], batch);
        }
        return count;
    };

    std::vector<pollfd> watched;
    for (int socket : sockets) watched.push_back(pollfd{socket, POLLIN, 0});
    Waiting waiting;
    const auto deadline = Clock::now() + duration;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        // The sockets are emptied before anything taken is parsed; what was taken is parsed once they are empty,
        // or once it fills its room.
        bool took = false, failed = false;
        for (int socket : sockets) {
            const int count = take(socket, waiting);
            failed = failed || count < 0;
            took = took || count > 0;
        }
        if (failed) break;
        // Parsing takes time, up to the deadline on a busy PC: the time left is read again before any wait.
        if (waiting.full() || (!took && !waiting.empty())) {
            waiting.hand_over(heard, deadline);
            continue;
        }
        if (took) continue;
        // Nothing waits anywhere: sleep until something comes, or the deadline.
        const timespec limit{static_cast<time_t>(left.count() / 1000000000),
                             static_cast<long>(left.count() % 1000000000)};
        if (::ppoll(watched.data(), watched.size(), &limit, nullptr) < 0 && errno != EINTR) break;
    }
    // Nothing is parsed after the deadline: what still waits then came too late (or stayed behind a flood).
    if (Clock::now() < deadline) waiting.hand_over(heard, deadline);
}

void scan_ipv4(const Ipv4Job& job, const UnitHeard& heard, const Listened& listened) {
    if (job.read_limit <= std::chrono::milliseconds(0)) return;
    // The window starts here, so that the sockets' making, slow on a busy PC starting hundreds of threads, and a
    // request the system held back a while still end it in time.
    const auto started = Clock::now();
    const sockaddr_in local = ipv4_address(job.local, 0);
    auto group = reply_sockets(reinterpret_cast<const sockaddr*>(&local), sizeof local, job.receive_buffer);
    if (group.empty()) return;
    // The request goes out from the first socket of the group; the replies come to any of them.
    const int socket = group.front().get();
    const int on = 1;
    if (::setsockopt(socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return;
    if (!set_read_limit(socket, job.read_limit)) return;
    const sockaddr_in to = ipv4_address(job.destination, job.port);
    if (!send_request(socket, reinterpret_cast<const sockaddr*>(&to), sizeof to, started + job.read_limit / 2)) return;

    gather_units(group, job.read_limit - (Clock::now() - started), addr::format_ipv4(job.local), std::nullopt, heard);
    if (listened) listened();
    lingering_ports().keep(std::move(group.front()));
}

bool scan_ipv6(const Ipv6Job& job, const UnitHeard& heard, const Listened& listened) {
    // A thread started after its scan's deadline (hundreds of adapters on a busy PC) would listen for nothing.
    if (job.read_limit <= std::chrono::milliseconds(0)) return true;
    if (!v6_sends().let_through(v6_job_key(job), Clock::now())) return false;
    const auto started = Clock::now();  // as over IPv4

    const sockaddr_in6 local = ipv6_address(job.link_local, 0, job.scope);
    auto group = reply_sockets(reinterpret_cast<const sockaddr*>(&local), sizeof local, job.receive_buffer);
    if (group.empty()) return true;
    const int socket = group.front().get();
    if (!set_read_limit(socket, job.read_limit)) return true;
    // The destination's scope picks the adapter; no multicast option is needed to send to the link's group.
    const sockaddr_in6 to = ipv6_address(job.destination, job.port, job.scope);
    if (!send_request(socket, reinterpret_cast<const sockaddr*>(&to), sizeof to, started + job.read_limit / 2))
        return true;

    gather_units(group, job.read_limit - (Clock::now() - started), "", job.scope, heard);
    if (listened) listened();
    lingering_ports().keep(std::move(group.front()));
    return true;
}

}  // namespace pellora::discovery
