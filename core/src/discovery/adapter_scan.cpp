#include "discovery/adapter_scan.hpp"

#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <new>
#include <numeric>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <variant>

#include "os/fd.hpp"

namespace pellora::discovery {
namespace {

constexpr auto send_window = std::chrono::seconds(5);
constexpr std::size_t sends_per_window = 4;

// Descriptors a scan leaves for the rest of the process's work meanwhile (files, connections, the page).
constexpr std::size_t reserved_descriptors = 64;

std::size_t soft_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    return limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(limit.rlim_cur);
}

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

ReplySockets reply_sockets(const sockaddr* local, socklen_t length, int receive_buffer, int count) {
    ReplySockets made;
    std::vector<os::Fd>& group = made.group;
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    const int on = 1;
    for (int i = 0; i < count; ++i) {
        os::Fd socket(::socket(local->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!socket) {
            made.error = errno;
            break;
        }
        // The system may give less than asked, and says nothing.
        ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        // A socket of the IPv6 wildcard address hears IPv6 only, as one of a link-local address does.
        if (local->sa_family == AF_INET6 &&
            ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
            made.error = errno;
            break;
        }
        if (group.empty()) {
            // Bound before it may share its port, the first socket gets one that no socket holds, of this
            // program or any other; then it lets the group's others join it there.
            if (::bind(socket.get(), local, length) != 0 ||
                ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0 ||
                ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
                made.error = errno;
                break;
            }
        } else if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
                   ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&bound), bound_length) != 0) {
            made.error = errno;
            break;
        }
        group.push_back(std::move(socket));
    }
    // A socket of the same user may join; one that joins before this choice, or chooses anew, takes replies.
    if (group.size() > 1) keep_replies_in(group.front().get(), static_cast<int>(group.size()));
    return made;
}

std::size_t spare_descriptors() {
    std::size_t open = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator fd("/proc/self/fd", error), end; !error && fd != end; fd.increment(error))
        ++open;
    const std::size_t soft = soft_descriptor_limit();
    return soft > open + reserved_descriptors ? soft - open - reserved_descriptors : 0;
}

int sockets_each(std::size_t spare, std::size_t shares) {
    if (shares == 0) return sockets_per_request;
    return static_cast<int>(std::clamp<std::size_t>(spare / shares, 1, sockets_per_request));
}

namespace {

std::vector<int> descriptors(const std::vector<os::Fd>& group) {
    std::vector<int> fds;
    for (const os::Fd& socket : group) fds.push_back(socket.get());
    return fds;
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
    // The datagrams not yet parsed.
    std::size_t size() const { return ends_.size() - next_; }
    // Some 750 honest replies, or 170 of the longest: a crowd's answer waits here in a few runs, while a flood is
    // parsed in runs of this much. Each datagram also holds its end and sender, 32 bytes: datagrams of under 32
    // bytes, far smaller than a device's reply, are parsed in runs of 8,192, with 256 KiB of those. Every thread
    // of a scan keeps this room at once: with runs of 1 MiB and 65,536 datagrams, the fifty threads of a scan
    // flooded through ten adapters of four addresses each held 3 MiB each, 150 MiB in all. A run being handed
    // over counts as full: nothing more is taken from a share's own sockets until it is parsed (a pool's socket,
    // which other shares' replies share, is read on into the next run).
    bool full() const { return handing() || bytes_.size() >= most_bytes || ends_.size() >= most_datagrams; }
    // A run is being handed over a slice at a time.
    bool handing() const { return next_ < order_.size(); }
    // Two runs are held: the one being handed over and the next, full.
    bool overflowing() const { return bytes_.size() >= 2 * most_bytes || ends_.size() >= 2 * most_datagrams; }

    // `more` datagrams at most are added after full() is last asked.
    void add(std::span<const std::uint8_t> datagram, const sockaddr_storage& from, std::size_t more) {
        // Room for two runs whole (the one parsed, and the next from a pool), made once: grown by doubling, a run just
        // past its bound would take twice the room, and as much again while it moves, in every thread of a flooded scan
        // at once. Its pages become the process's only as datagrams fill them (Unwiped).
        if (bytes_.capacity() == 0) {
            bytes_.reserve(2 * most_bytes + more * largest_datagram);
            ends_.reserve(2 * most_datagrams + more);
        }
        bytes_.insert(bytes_.end(), datagram.begin(), datagram.end());
        ends_.emplace_back(bytes_.size(), sender_key(from));
    }

    // Hands the replies among them to `heard` until the deadline, `most` at a time: a thread gives every share
    // with something to parse a slice in turn, so that a flood's run keeps another share waiting for one slice at
    // most, never for the whole run. Whatever is still unparsed when the time runs out is dropped, so that the
    // scan's end does not wait for what a flood brought. The senders take turns over the run taken before its
    // first slice, each turn as many datagrams of each sender as the scan keeps new devices of one sender (a bench
    // of fresh routers answering from their one factory address), in the order they came: a host that answers many
    // times over is parsed, past that many, after the replies of a crowd that came behind it, so that on a PC too
    // busy to parse everything before the deadline, what is left unparsed is the flood's. What comes while a run
    // is handed over waits for the next run.
    void hand_over(const ReplyHeard& heard, Clock::time_point deadline, Clock::time_point until, std::size_t& late_left,
                   std::size_t most) {
        if (!handing()) order_run();
        for (std::size_t parsed = 0; parsed < most && handing(); ++parsed) {
            const auto now = Clock::now();
            const bool cut = now >= until || (now >= deadline && late_left == 0);
            if (cut) {
                forget();
                return;
            }
            if (now >= deadline) --late_left;
            const std::uint32_t i = order_[next_++];
            const std::size_t start = i == 0 ? 0 : ends_[i - 1].first;
            const auto reply = parse_discovery_reply(std::span(bytes_.data() + start, ends_[i].first - start));
            if (!reply) continue;
            const auto sender = sender_of(ends_[i].second);
            if (sender) heard(*reply, *sender);
        }
        if (!handing()) drop_run();
    }

private:
    static constexpr std::size_t most_bytes = 256u << 10, most_datagrams = 8u << 10;
    template <class T>
    using Room = std::vector<T, Unwiped<T>>;
    Room<std::uint8_t> bytes_;
    Room<std::pair<std::size_t, SenderKey>> ends_;  // where each datagram ends, and who sent it
    std::vector<std::uint32_t> order_;              // the run being handed over, in the order it is parsed
    std::size_t next_ = 0;                          // how much of it is parsed

    // Each datagram's turn follows from how many of its sender's came before it in this run.
    void order_run() {
        order_.resize(ends_.size());
        next_ = 0;
        std::iota(order_.begin(), order_.end(), 0u);
        const auto key_of = [&](std::uint32_t i) -> const SenderKey& { return ends_[i].second; };
        std::stable_sort(order_.begin(), order_.end(), [&](auto a, auto b) { return key_of(a) < key_of(b); });
        std::vector<std::uint32_t> turn(order_.size(), 0);
        std::size_t before = 0;  // the sender's datagrams before this one
        for (std::size_t k = 1; k < order_.size(); ++k) {
            before = key_of(order_[k]) == key_of(order_[k - 1]) ? before + 1 : 0;
            turn[order_[k]] = static_cast<std::uint32_t>(before / scan_bounds.devices_per_sender);
        }
        std::sort(order_.begin(), order_.end(),
                  [&](auto a, auto b) { return std::tie(turn[a], a) < std::tie(turn[b], b); });
    }
    // The run is parsed: what came meanwhile moves to the front as the next run.
    void drop_run() {
        const std::size_t run = order_.size();
        order_.clear();
        next_ = 0;
        if (run == 0) return;
        const std::size_t offset = ends_[run - 1].first;
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
        ends_.erase(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(run));
        for (auto& end : ends_) end.first -= offset;
    }
    void forget() {
        bytes_.clear();
        ends_.clear();
        order_.clear();
        next_ = 0;
    }
};

// Where a pool's datagram came to, from what the system wrote beside it.
std::optional<Arrival> arrival_of(const msghdr& header) {
    auto& message = const_cast<msghdr&>(header);  // the macros take no const
    for (cmsghdr* part = CMSG_FIRSTHDR(&message); part; part = CMSG_NXTHDR(&message, part)) {
        if (part->cmsg_level == IPPROTO_IP && part->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(part), sizeof info);
            addr::Ipv4Bytes local;
            std::memcpy(local.data(), &info.ipi_addr, 4);
            return Arrival{local, static_cast<std::uint32_t>(info.ipi_ifindex)};
        }
        if (part->cmsg_level == IPPROTO_IPV6 && part->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(part), sizeof info);
            addr::Ipv6Bytes local;
            std::memcpy(local.data(), &info.ipi6_addr, 16);
            return Arrival{local, info.ipi6_ifindex};
        }
    }
    return std::nullopt;
}

// A group's state once made: ready; gone when the first bind found the local address gone (an adapter taken
// away since it was listed), which leaves the share empty as a silent adapter's is; refused otherwise.
Request::State made_state(const ReplySockets& made) {
    if (!made.group.empty()) return Request::State::ready;
    return made.error == EADDRNOTAVAIL || made.error == ENODEV ? Request::State::gone : Request::State::refused;
}

// Sends the request, trying again until `until` while the system drops it. An adapter addresses even a broadcast
// or a multicast through a neighbour entry, and the neighbour table is the machine's, shared by every adapter (and
// every network namespace): a flood's senders can fill it, and then the system drops the request and, unless the
// socket asked to be told (IP_RECVERR), still says it went out. Told, it says ENOBUFS, and the request goes again
// once an entry is free. The option is off again before any reply is read, so that no error another host reports
// (an ICMP message) ends the receiving.
// Says sent, unsent (the system still held it back at `until`), or failed.
// `from`, when given, is the source the request names: a pool's sender is bound to no address of its own.
Request::State send_request(int fd, const sockaddr* to, socklen_t length, Clock::time_point until,
                            const sockaddr_storage* from = nullptr) {
    const bool v6 = to->sa_family == AF_INET6;
    const int level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
    const int option = v6 ? IPV6_RECVERR : IP_RECVERR;
    int on = 1;
    const bool told = ::setsockopt(fd, level, option, &on, sizeof on) == 0;
    auto request = build_discovery_request();
    iovec part{request.data(), request.size()};
    alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(in6_pktinfo))> control{};
    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(to);
    message.msg_namelen = length;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (from) {
        message.msg_control = control.data();
        message.msg_controllen = v6 ? CMSG_SPACE(sizeof(in6_pktinfo)) : CMSG_SPACE(sizeof(in_pktinfo));
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = level;
        if (v6) {
            const auto& local = reinterpret_cast<const sockaddr_in6&>(*from);
            in6_pktinfo info{};
            info.ipi6_addr = local.sin6_addr;
            info.ipi6_ifindex = local.sin6_scope_id;
            header->cmsg_type = IPV6_PKTINFO;
            header->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(header), &info, sizeof info);
        } else {
            // The source address picks the adapter a broadcast leaves through, as a socket bound to it does.
            in_pktinfo info{};
            info.ipi_spec_dst = reinterpret_cast<const sockaddr_in&>(*from).sin_addr;
            header->cmsg_type = IP_PKTINFO;
            header->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(header), &info, sizeof info);
        }
    }
    Request::State sent = Request::State::failed;
    for (;;) {
        const ssize_t count = ::sendmsg(fd, &message, 0);
        if (count == static_cast<ssize_t>(request.size())) {
            sent = Request::State::sent;
            break;
        }
        if (count >= 0 || (errno != ENOBUFS && errno != EAGAIN)) break;
        if (Clock::now() >= until) {
            sent = Request::State::unsent;
            break;
        }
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
// so a port is held for no fixed while: it goes only when as many newer ones are held as an eighth of the
// descriptors the process may have allows, 256 at most (some five scans of fifty shares), so that a PC of hundreds
// of adapters still has a descriptor for each of them. A later scan never takes a held port again: the flood still
// answering there would share the new scan's buffers with the honest devices.
class LingeringPorts {
public:
    void keep(os::Fd socket) {
        sock_filter none[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
        const sock_fprog program{static_cast<unsigned short>(std::size(none)), none};
        if (::setsockopt(socket.get(), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) return;
        // What came before the filter goes; what comes after never waits.
        std::uint8_t byte;
        while (::recv(socket.get(), &byte, sizeof byte, MSG_DONTWAIT | MSG_TRUNC) >= 0) {}
        const std::size_t most = std::clamp<std::size_t>(soft_descriptor_limit() / 8, 16, 256);
        std::deque<os::Fd> oldest;  // let go after the lock
        std::lock_guard lock(mutex_);
        while (held_.size() >= most) {
            oldest.push_back(std::move(held_.front()));
            held_.pop_front();
        }
        held_.push_back(std::move(socket));
    }

private:
    std::mutex mutex_;
    std::deque<os::Fd> held_;
};

// Never destroyed: a scan answers without waiting for its threads to let their sockets go, so one may still be
// handing its port over while the process ends.
LingeringPorts& lingering_ports() {
    static auto* ports = new LingeringPorts;
    return *ports;
}

}  // namespace

ReplyPool::~ReplyPool() {
    if (sender_) lingering_ports().keep(std::move(sender_));
}

ReplyPool ReplyPool::make(int family, int receive_buffer, int count) {
    ReplyPool pool;
    sockaddr_storage wildcard{};
    wildcard.ss_family = static_cast<sa_family_t>(family);
    const socklen_t length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    ReplySockets made = reply_sockets(reinterpret_cast<const sockaddr*>(&wildcard), length, receive_buffer, count);
    pool.error_ = made.error;
    if (made.group.empty()) return pool;
    const int on = 1;
    // Each datagram says where it came to, which tells its share.
    const int level = family == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
    const int option = family == AF_INET6 ? IPV6_RECVPKTINFO : IP_PKTINFO;
    for (const os::Fd& socket : made.group)
        if (::setsockopt(socket.get(), level, option, &on, sizeof on) != 0) {
            pool.error_ = errno;
            return pool;
        }
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    os::Fd sender(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sender || ::getsockname(made.group.front().get(), reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0 ||
        (family == AF_INET6 && ::setsockopt(sender.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
        (family == AF_INET && ::setsockopt(sender.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) ||
        ::setsockopt(sender.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        ::bind(sender.get(), reinterpret_cast<const sockaddr*>(&bound), bound_length) != 0) {
        pool.error_ = errno;
        return pool;
    }
    // The sender joined the port after the receivers: the choice made now never hands it a reply, one receiver or
    // many (a lone socket has no group to choose in until another joins it).
    keep_replies_in(made.group.front().get(), static_cast<int>(made.group.size()));
    pool.group_ = std::move(made.group);
    pool.sender_ = std::move(sender);
    return pool;
}

std::vector<int> ReplyPool::descriptors() const { return pellora::discovery::descriptors(group_); }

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
    receive_replies_until(sockets, Clock::now() + duration, heard);
}

bool Stirring::quiet(std::span<const int> sockets) const {
    const std::uint64_t before = stirs_.load();
    if (!still_.load()) return false;
    std::vector<pollfd> watched;
    for (int socket : sockets) watched.push_back(pollfd{socket, POLLIN, 0});
    if (::poll(watched.data(), watched.size(), 0) != 0) return false;
    // A thread that woke meanwhile may have taken what was there: it stirred first.
    return stirs_.load() == before && still_.load();
}

void receive_replies_until(std::span<const int> sockets, Clock::time_point deadline, const ReplyHeard& heard,
                           Stirring* stirring) {
    const Hearing one{sockets, heard};
    receive_replies_until(std::span(&one, 1), deadline, stirring);
}

void receive_replies_until(std::span<const Hearing> shares, Clock::time_point deadline, Stirring* stirring,
                           std::span<const Pooled> pools) {
    // Room for one call's datagrams, each in a slot of the largest reply's size.
    constexpr std::size_t batch = 64;
    // Not filled first: a datagram's bytes are read only as far as the system says it wrote them.
    auto* room = static_cast<std::uint8_t*>(std::malloc(batch * largest_datagram));
    if (!room) throw std::bad_alloc();
    const std::unique_ptr<std::uint8_t, decltype(&std::free)> slots(room, &std::free);
    std::vector<sockaddr_storage> senders(batch);
    std::vector<iovec> parts(batch);
    std::vector<mmsghdr> messages(batch);
    // Where each datagram of a pool came to.
    constexpr std::size_t control_size = CMSG_SPACE(sizeof(in6_pktinfo));
    std::vector<std::uint8_t> controls(batch * control_size);
    // Receives what waits in the socket, up to a batch, without waiting: how many, or -1 when the receive failed;
    // `where` gives each datagram's run, or none to drop it.
    const auto receive = [&](int socket, const auto& where) {
        for (std::size_t i = 0; i < batch; ++i) {
            parts[i] = iovec{slots.get() + i * largest_datagram, largest_datagram};
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_name = &senders[i];
            messages[i].msg_hdr.msg_namelen = sizeof senders[i];
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_control = controls.data() + i * control_size;
            messages[i].msg_hdr.msg_controllen = control_size;
        }
        // MSG_TRUNC makes each datagram's length its whole length, so that a cut one is known and dropped.
        const int count = ::recvmmsg(socket, messages.data(), batch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (count < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
        for (int i = 0; i < count; ++i) {
            const std::size_t length = messages[i].msg_len;
            if (length > largest_datagram || (messages[i].msg_hdr.msg_flags & MSG_TRUNC)) continue;
            if (Waiting* waiting = where(messages[i].msg_hdr))
                waiting->add(std::span(slots.get() + i * largest_datagram, length), senders[i], batch);
        }
        return count;
    };
    const auto take = [&](int socket, Waiting& waiting) {
        return receive(socket, [&](const msghdr&) { return &waiting; });
    };

    // Each share keeps what it took apart, and its own count of what it may still parse late: a share's flood
    // fills its own runs only.
    struct Taken {
        Waiting waiting;
        // What was taken is parsed until a little past the deadline, so that what reached the sockets in time is
        // heard even when the thread was run late; as much as a crowd's replies at once, so that a flood's backlog
        // does not keep its thread, and the scan, for all that while.
        std::size_t late_left = late_datagrams;
        bool failed = false;   // nothing more to hear
        bool done = false;     // past the deadline: nothing more to parse
        bool stirred = true;   // something may wait in its sockets: looked at in the next turn
        bool arrived = false;  // a pool brought it something in this turn
    };
    // How many datagrams a share parses in its turn: a flood's run, its signatures checked, keeps the other shares
    // of the thread waiting no longer than this many.
    constexpr std::size_t parsed_per_turn = 32;
    std::vector<Taken> taken(shares.size());
    // Takes what waits in a pool's socket into the runs of the shares it came for, a batch at a time, until it is
    // empty, a turn's batches are taken, or a share holds two runs unparsed (the rest waits in the system until
    // it parsed some): whether it took any, or -1 when the receive failed. A pool's socket holds every share's
    // replies in the order they came, so it is read on while one share's run is parsed, a slice a turn: a flood
    // through one adapter keeps the replies behind it, of other adapters, in the socket for a run at most.
    constexpr int batches_per_turn = 64;
    bool pool_failed = false;
    bool pool_stopped = false;  // a pool's socket left unemptied at the end of a turn
    const auto take_pooled = [&](const Pooled& pool, int socket) {
        bool took = false, filled = false;
        const auto where = [&](const msghdr& header) -> Waiting* {
            const std::optional<Arrival> arrival = arrival_of(header);
            if (!arrival) return nullptr;
            const std::optional<std::size_t> share = pool.share_of(*arrival);
            if (!share || *share >= taken.size() || taken[*share].failed || taken[*share].done) return nullptr;
            Taken& its = taken[*share];
            filled = filled || its.waiting.overflowing();
            its.stirred = true;
            its.arrived = true;
            return &its.waiting;
        };
        for (int batches = 0;; ++batches) {
            if (filled || batches == batches_per_turn) {
                pool_stopped = true;
                break;
            }
            const int count = receive(socket, where);
            if (count < 0) return -1;
            if (count == 0) break;
            took = true;
        }
        return took ? 1 : 0;
    };
    std::vector<std::size_t> owners;  // the share of each socket watched
    const auto parsed_until = deadline + late_reading;
    std::vector<pollfd> watched;
    if (stirring) stirring->stir();
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        // Each share in turn: its sockets are emptied before anything it took is parsed, and what it took is parsed
        // once they are empty, or once it fills its room, a slice at a time; then the next share's turn, so that a
        // flood on one keeps the others of the thread waiting no longer than a slice of its own.
        bool pool_took = false;
        if (!pool_failed)
            for (const Pooled& pool : pools)
                for (int socket : pool.sockets) {
                    const int took = take_pooled(pool, socket);
                    pool_failed = pool_failed || took < 0;
                    pool_took = pool_took || took > 0;
                }
        bool busy = pool_took;
        for (std::size_t s = 0; s < shares.size(); ++s) {
            Taken& share = taken[s];
            // Only the shares that the system said had something, or that had more at their last turn: a thread
            // of a hundred quiet shares reads a crowd's as fast as a thread of one.
            if (share.failed || !share.stirred) continue;
            bool took = false;
            for (int socket : shares[s].sockets) {
                if (share.waiting.handing()) break;
                const int count = take(socket, share.waiting);
                share.failed = share.failed || count < 0;
                took = took || count > 0;
            }
            // A pooled share's datagrams were taken above: parsed once a turn brings it no more.
            took = took || share.arrived;
            share.arrived = false;
            if (share.failed) continue;
            // Parsing takes time, up to the deadline on a busy PC: the time left is read again before any wait.
            if (share.waiting.full() || (!took && !share.waiting.empty())) {
                share.waiting.hand_over(shares[s].heard, deadline, parsed_until, share.late_left, parsed_per_turn);
                busy = true;
            }
            share.stirred = took || !share.waiting.empty();
            busy = busy || took;
        }
        if (busy) continue;
        watched.clear();
        owners.clear();
        if (!pool_failed)
            for (const Pooled& pool : pools)
                for (int socket : pool.sockets) {
                    watched.push_back(pollfd{socket, POLLIN, 0});
                    owners.push_back(shares.size());  // no share's own
                }
        for (std::size_t s = 0; s < shares.size(); ++s) {
            if (taken[s].failed) continue;
            for (int socket : shares[s].sockets) {
                watched.push_back(pollfd{socket, POLLIN, 0});
                owners.push_back(s);
            }
        }
        if (watched.empty()) break;  // every share's receiving failed
        // Nothing waits anywhere: sleep until something comes, or the deadline.
        const timespec limit{static_cast<time_t>(left.count() / 1000000000),
                             static_cast<long>(left.count() % 1000000000)};
        if (stirring) stirring->settle();
        const int woke = ::ppoll(watched.data(), watched.size(), &limit, nullptr);
        if (stirring) stirring->stir();
        if (woke < 0 && errno != EINTR) break;
        for (std::size_t w = 0; w < watched.size(); ++w)
            if ((woke < 0 || watched[w].revents != 0) && owners[w] < taken.size()) taken[owners[w]].stirred = true;
    }
    // What waits in the sockets at the deadline came within the window (or while the thread waited for a
    // processor): taken without waiting, a slice at a time for each share in turn, and parsed until the little while
    // past the deadline runs out or a crowd's replies are parsed for each. What still comes keeps, unread, for the
    // port that lingers.
    for (;;) {
        bool more = false;  // some share may have more to parse
        pool_stopped = false;
        if (!pool_failed)
            for (const Pooled& pool : pools)
                for (int socket : pool.sockets) pool_failed = pool_failed || take_pooled(pool, socket) < 0;
        for (std::size_t s = 0; s < shares.size(); ++s) {
            Taken& share = taken[s];
            if (share.done) continue;
            for (int socket : shares[s].sockets) {
                while (!share.failed && !share.waiting.full() && share.waiting.size() < share.late_left) {
                    const int count = take(socket, share.waiting);
                    share.failed = count < 0;
                    if (count <= 0) break;
                }
            }
            if (share.waiting.empty()) {
                // A pool left unemptied for another share's full run may still hold some of this share's.
                share.done = !pool_stopped;
                more = more || !share.done;
                continue;
            }
            share.waiting.hand_over(shares[s].heard, deadline, parsed_until, share.late_left, parsed_per_turn);
            share.done = share.failed || share.late_left == 0;
            more = more || !share.done;
        }
        if (!more || Clock::now() >= parsed_until) break;
    }
}

Request Request::ipv4(const Ipv4Job& job, int sockets) {
    Request request;
    const sockaddr_in local = ipv4_address(job.local, 0);
    ReplySockets made =
        reply_sockets(reinterpret_cast<const sockaddr*>(&local), sizeof local, job.receive_buffer, sockets);
    request.state_ = made_state(made);
    request.group_ = std::move(made.group);
    if (request.state_ != State::ready) return request;
    // The request goes out from the first socket of the group; the replies come to any of them.
    const int on = 1;
    if (::setsockopt(request.group_.front().get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        request.state_ = State::failed;
    const sockaddr_in to = ipv4_address(job.destination, job.port);
    std::memcpy(&request.to_, &to, sizeof to);
    request.to_length_ = sizeof to;
    request.heard_on_ = addr::format_ipv4(job.local);
    return request;
}

Request Request::ipv6(const Ipv6Job& job, int sockets) {
    Request request;
    const sockaddr_in6 local = ipv6_address(job.link_local, 0, job.scope);
    ReplySockets made =
        reply_sockets(reinterpret_cast<const sockaddr*>(&local), sizeof local, job.receive_buffer, sockets);
    request.state_ = made_state(made);
    request.group_ = std::move(made.group);
    // The destination's scope picks the adapter; no multicast option is needed to send to the link's group.
    const sockaddr_in6 to = ipv6_address(job.destination, job.port, job.scope);
    std::memcpy(&request.to_, &to, sizeof to);
    request.to_length_ = sizeof to;
    request.zone_ = job.scope;
    return request;
}

Request Request::pooled(const ReplyPool& pool, const void* from, const void* to, socklen_t length) {
    Request request;
    if (!pool.ready()) return request;
    request.state_ = State::ready;
    request.via_ = pool.sender();
    std::memcpy(&request.from_, from, length);
    std::memcpy(&request.to_, to, length);
    request.to_length_ = length;
    return request;
}

Request Request::ipv4(const Ipv4Job& job, const ReplyPool& pool) {
    const sockaddr_in local = ipv4_address(job.local, 0), to = ipv4_address(job.destination, job.port);
    Request request = pooled(pool, &local, &to, sizeof to);
    request.heard_on_ = addr::format_ipv4(job.local);
    return request;
}

Request Request::ipv6(const Ipv6Job& job, const ReplyPool& pool) {
    const sockaddr_in6 local = ipv6_address(job.link_local, 0, job.scope);
    const sockaddr_in6 to = ipv6_address(job.destination, job.port, job.scope);
    Request request = pooled(pool, &local, &to, sizeof to);
    request.zone_ = job.scope;
    return request;
}

void Request::send_once() {
    if (state_ != State::ready && state_ != State::unsent) return;
    state_ = via_ >= 0
                 ? send_request(via_, reinterpret_cast<const sockaddr*>(&to_), to_length_, Clock::time_point{}, &from_)
                 : send_request(group_.front().get(), reinterpret_cast<const sockaddr*>(&to_), to_length_,
                                Clock::time_point{});
}

std::vector<int> Request::descriptors() const { return pellora::discovery::descriptors(group_); }

void Request::listen(Clock::time_point until, Clock::time_point deadline, const UnitHeard& heard,
                     const Listened& listened, Stirring* stirring) {
    if (state_ == State::ready || state_ == State::unsent)
        state_ = via_ >= 0
                     ? send_request(via_, reinterpret_cast<const sockaddr*>(&to_), to_length_, until, &from_)
                     : send_request(group_.front().get(), reinterpret_cast<const sockaddr*>(&to_), to_length_, until);
    if (state_ != State::sent) return;
    Request* const self = this;
    hear_all(std::span(&self, 1), std::span(&heard, 1), deadline, stirring);
    if (listened) listened();
    let_go();
}

void Request::hear_all(std::span<Request* const> requests, std::span<const UnitHeard> heard, Clock::time_point deadline,
                       Stirring* stirring) {
    // Each reply made a unit and handed to its share's `heard` as it is parsed, which merges it at once per device,
    // so that what the scan holds stays bounded however many datagrams come in its window.
    std::vector<std::vector<int>> sockets;
    std::vector<Hearing> hearing;
    sockets.reserve(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const Request& request = *requests[i];
        const UnitHeard& units = heard[i];
        hearing.push_back(Hearing{sockets.emplace_back(request.descriptors()),
                                  [&request, &units](const FindReply& reply, const Sender& sender) {
                                      units(make_unit(reply, sender, request.heard_on_, request.zone_));
                                  }});
    }
    receive_replies_until(hearing, deadline, stirring);
}

void Request::hear_all(std::span<Request* const> requests, std::span<const UnitHeard> heard,
                       std::span<const int> pooled, Clock::time_point deadline, Stirring* stirring) {
    std::vector<Hearing> hearing;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const Request& request = *requests[i];
        const UnitHeard& units = heard[i];
        hearing.push_back(Hearing{{}, [&request, &units](const FindReply& reply, const Sender& sender) {
                                      units(make_unit(reply, sender, request.heard_on_, request.zone_));
                                  }});
    }
    // A reply belongs to the request sent from the local address it came to: over IPv4 the address (each asked
    // once), over IPv6 the adapter and its link-local address.
    std::unordered_map<std::uint32_t, std::size_t> by_v4;
    std::unordered_map<std::uint32_t, std::size_t> by_adapter;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const sockaddr_storage& from = requests[i]->from_;
        if (from.ss_family == AF_INET) {
            std::uint32_t key;
            std::memcpy(&key, &reinterpret_cast<const sockaddr_in&>(from).sin_addr, 4);
            by_v4.emplace(key, i);
        } else if (from.ss_family == AF_INET6) {
            by_adapter.emplace(reinterpret_cast<const sockaddr_in6&>(from).sin6_scope_id, i);
        }
    }
    const auto share_of = [&](const Arrival& arrival) -> std::optional<std::size_t> {
        if (const auto* v4 = std::get_if<addr::Ipv4Bytes>(&arrival.local)) {
            std::uint32_t key;
            std::memcpy(&key, v4->data(), 4);
            const auto found = by_v4.find(key);
            return found == by_v4.end() ? std::nullopt : std::optional(found->second);
        }
        const auto& v6 = std::get<addr::Ipv6Bytes>(arrival.local);
        const auto found = by_adapter.find(arrival.adapter);
        if (found == by_adapter.end()) return std::nullopt;
        const auto& from = reinterpret_cast<const sockaddr_in6&>(requests[found->second]->from_);
        if (std::memcmp(&from.sin6_addr, v6.data(), 16) != 0) return std::nullopt;
        return found->second;
    };
    const Pooled pool{pooled, share_of};
    receive_replies_until(hearing, deadline, stirring, std::span(&pool, 1));
}

void Request::let_go() {
    if (state_ == State::sent && !group_.empty()) lingering_ports().keep(std::move(group_.front()));
    group_.clear();
}

void scan_ipv4(const Ipv4Job& job, const UnitHeard& heard, const Listened& listened) {
    if (job.read_limit <= std::chrono::milliseconds(0)) return;
    // The window starts here, so that the sockets' making and a request the system held back a while still end it
    // in time.
    const auto started = Clock::now();
    Request request = Request::ipv4(job, sockets_per_request);
    request.listen(started + job.read_limit / 2, started + job.read_limit, heard, listened);
}

bool scan_ipv6(const Ipv6Job& job, const UnitHeard& heard, const Listened& listened) {
    // A thread started after its scan's deadline would listen for nothing.
    if (job.read_limit <= std::chrono::milliseconds(0)) return true;
    if (!v6_sends().let_through(v6_job_key(job), Clock::now())) return false;
    const auto started = Clock::now();  // as over IPv4
    Request request = Request::ipv6(job, sockets_per_request);
    request.listen(started + job.read_limit / 2, started + job.read_limit, heard, listened);
    return true;
}

}  // namespace pellora::discovery
