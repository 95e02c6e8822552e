#include "discovery/adapter_scan.hpp"

#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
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

// Descriptors the process may open by its soft limit, less what it holds and the reserve.
std::size_t spare_now() {
    std::size_t open = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator fd("/proc/self/fd", error), end; !error && fd != end; fd.increment(error))
        ++open;
    const std::size_t soft = soft_descriptor_limit();
    return soft > open + reserved_descriptors ? soft - open - reserved_descriptors : 0;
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
    // Some 1,100 honest replies, or 260 of the longest: a crowd of a thousand's whole answer fits one run, which a
    // share listening through a pool needs, since the pool's socket is read on for every share and what comes for
    // a share whose inbox is full is dropped (with runs of 256 KiB, 863 of a thousand replies of 304 bytes waiting
    // at once were heard, and on a PC busy with other programs a scan lost a crowd's last 68 so); a flood is
    // parsed in runs of this much. Each datagram also holds its end and sender, 32 bytes: datagrams of under 32
    // bytes, far smaller than a device's reply, are parsed in runs of 8,192, with 256 KiB of those. Every share of a
    // scan may hold two runs at once, the one parsed and the next in its inbox: with runs of 1 MiB and 65,536
    // datagrams, the fifty threads of a scan flooded through ten adapters of four addresses each held 3 MiB each,
    // 150 MiB in all.
    bool full() const { return bytes_.size() >= most_bytes || ends_.size() >= most_datagrams; }
    // A run is being handed over a slice at a time.
    bool handing() const { return next_ < order_.size(); }

    // `more` datagrams at most are added after full() is last asked.
    void add(std::span<const std::uint8_t> datagram, const sockaddr_storage& from, std::size_t more) {
        // Room for a run whole, made once: grown by doubling, a run just past its bound would take twice the room,
        // and as much again while it moves, in every share of a flooded scan at once. Its pages become the process's
        // only as datagrams fill them (Unwiped).
        if (bytes_.capacity() == 0) {
            bytes_.reserve(most_bytes + more * largest_datagram);
            ends_.reserve(most_datagrams + more);
        }
        bytes_.insert(bytes_.end(), datagram.begin(), datagram.end());
        ends_.emplace_back(bytes_.size(), sender_key(from));
    }

    // Hands the replies among them to `heard` until the deadline, `most` at a time and for `turn` at most past the
    // first: a thread gives every share with something to parse a slice in turn, so that a flood's run keeps another
    // share waiting for one slice at most, never for the whole run, however much each of its datagrams costs.
    // Whatever is still unparsed when the time runs out is dropped, so that the scan's end does not wait for what a
    // flood brought. The senders take turns over the run taken before its first slice, each turn as many datagrams
    // of each sender as the scan keeps new devices of one sender (a bench of fresh routers answering from their one
    // factory address), in the order they came: a host that answers many times over is parsed, past that many,
    // after the replies of a crowd that came behind it, so that on a PC too busy to parse everything before the
    // deadline, what is left unparsed is the flood's. What comes while a run is handed over waits for the next run.
    void hand_over(const ReplyHeard& heard, Clock::time_point deadline, Clock::time_point until, std::size_t& late_left,
                   std::size_t most, Clock::duration turn) {
        if (!handing()) order_run();
        const auto turn_ends = Clock::now() + turn;
        for (std::size_t parsed = 0; parsed < most && handing(); ++parsed) {
            const auto now = Clock::now();
            const bool cut = now >= until || (now >= deadline && late_left == 0);
            if (cut) {
                forget();
                return;
            }
            // The rest of the run waits for the share's next turn.
            if (parsed > 0 && now >= turn_ends) return;
            if (now >= deadline) --late_left;
            const std::uint32_t i = order_[next_++];
            const std::size_t start = i == 0 ? 0 : ends_[i - 1].first;
            const auto reply = parse_discovery_reply(std::span(bytes_.data() + start, ends_[i].first - start));
            if (!reply) continue;
            const auto sender = sender_of(ends_[i].second);
            if (sender) heard(*reply, *sender);
        }
        // Nothing is added to a run while it is handed over (what comes meanwhile waits in the inbox).
        if (!handing()) forget();
    }

private:
    static constexpr std::size_t most_bytes = 384u << 10, most_datagrams = 8u << 10;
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

    // Lets the oldest `count` go at most, for a scan that finds too few descriptors: a scan deaf for want of them
    // costs more than a port a late flood may find open.
    void give_back(std::size_t count) {
        std::deque<os::Fd> oldest;  // let go after the lock
        std::lock_guard lock(mutex_);
        while (count-- > 0 && !held_.empty()) {
            oldest.push_back(std::move(held_.front()));
            held_.pop_front();
        }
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

std::size_t spare_descriptors(std::size_t wanted) {
    std::size_t spare = spare_now();
    if (spare < wanted) {
        lingering_ports().give_back(wanted - spare);
        spare = spare_now();
    }
    return spare;
}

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

void receive_replies_until(std::span<const int> sockets, Clock::time_point deadline, const ReplyHeard& heard) {
    std::vector<Hearing> one;
    one.push_back(Hearing{std::vector<int>(sockets.begin(), sockets.end()), heard});
    Listening(std::move(one), {}, deadline, 1).run();
}

namespace {

// The errors a socket reports from another host's ICMP message.
bool reported_by_another_host(int error) {
    switch (error) {
        case ECONNREFUSED:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EHOSTDOWN:
        case ENONET:
        case EPROTO:
        case EMSGSIZE:
        case EACCES:
        case ENOPROTOOPT:
        case EOPNOTSUPP: return true;
        default: return false;
    }
}

// One receive call's room: up to a batch of datagrams, each in a slot of the largest reply's size, with where it
// came from and (for a pool's) where it came to.
class Batch {
public:
    static constexpr std::size_t size = 64;

    Batch()
        // Not filled first: a datagram's bytes are read only as far as the system says it wrote them.
        : slots_(static_cast<std::uint8_t*>(std::malloc(size * largest_datagram)), &std::free),
          senders_(size),
          parts_(size),
          messages_(size),
          controls_(size * control_size) {
        if (!slots_) throw std::bad_alloc();
    }

    // Receives what waits in the socket, up to a batch, without waiting: how many, or -1 when the receive failed.
    int receive(int socket) {
        for (std::size_t i = 0; i < size; ++i) {
            parts_[i] = iovec{slots_.get() + i * largest_datagram, largest_datagram};
            messages_[i] = mmsghdr{};
            messages_[i].msg_hdr.msg_name = &senders_[i];
            messages_[i].msg_hdr.msg_namelen = sizeof senders_[i];
            messages_[i].msg_hdr.msg_iov = &parts_[i];
            messages_[i].msg_hdr.msg_iovlen = 1;
            messages_[i].msg_hdr.msg_control = controls_.data() + i * control_size;
            messages_[i].msg_hdr.msg_controllen = control_size;
        }
        // MSG_TRUNC makes each datagram's length its whole length, so that a cut one is known and dropped.
        const auto take = [&] { return ::recvmmsg(socket, messages_.data(), size, MSG_DONTWAIT | MSG_TRUNC, nullptr); };
        int count = take();
        // An ICMP message another host sent while the request went out from this socket, asking to be told of a
        // refused send, comes to its drainer's receive once and is forgotten: what waits beside it is read at once.
        if (count < 0 && reported_by_another_host(errno)) count = take();
        if (count < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
        return count;
    }

    // The i-th datagram received, or none when it was longer than any reply.
    std::optional<std::span<const std::uint8_t>> datagram(int i) const {
        const std::size_t length = messages_[i].msg_len;
        if (length > largest_datagram || (messages_[i].msg_hdr.msg_flags & MSG_TRUNC)) return std::nullopt;
        return std::span<const std::uint8_t>(slots_.get() + i * largest_datagram, length);
    }
    const sockaddr_storage& sender(int i) const { return senders_[i]; }
    const msghdr& header(int i) const { return messages_[i].msg_hdr; }

private:
    static constexpr std::size_t control_size = CMSG_SPACE(sizeof(in6_pktinfo));
    std::unique_ptr<std::uint8_t, decltype(&std::free)> slots_;
    std::vector<sockaddr_storage> senders_;
    std::vector<iovec> parts_;
    std::vector<mmsghdr> messages_;
    std::vector<std::uint8_t> controls_;
};

// How many datagrams a share parses in its turn while its run filled its inbox (a flood's, or a crowd past a run): such
// a run, its signatures checked, keeps the other shares of its parser waiting no longer than this many. A run that
// did not fill the inbox is parsed in its turn as far as a crowd's replies at once (late_datagrams), so that on a PC
// too busy to parse everything before the deadline a flood on one share never leaves the honest replies of another
// unparsed behind its slices. Either turn ends once it has lasted parse_turn, however few it parsed.
constexpr std::size_t parsed_per_turn = 32;

// How long a drainer waits before it looks again at a share whose inbox was full, when nothing else wakes it.
constexpr std::chrono::milliseconds full_inbox_wait{2};

}  // namespace

// A share's datagrams on their way: taken into the inbox by a drainer, moved a run at a time to the parser's
// own, and parsed from there.
struct Listening::Share {
    Hearing hearing;
    std::mutex mutex;  // the inbox's: a drainer adds, the parser takes it whole once it is handed over
    Waiting inbox;
    bool ready = false;   // handed over
    bool filled = false;  // the run being parsed filled the inbox
    Waiting parsing;      // the parser's alone
    // What was taken is parsed until a little past the deadline, so that what reached the sockets in time is heard
    // even when the parser was run late; as much as a crowd's replies at once, so that a flood's backlog does not
    // keep its parser, and the scan, for all that while.
    std::size_t late_left = late_datagrams;
    std::size_t parser = 0;
};

struct Listening::Bell {
    std::mutex mutex;
    std::condition_variable rung;
    bool ringing = false;
};

Listening::Listening(std::vector<Hearing> shares, std::vector<Pooled> pools, Clock::time_point deadline,
                     std::size_t parsers)
    : pools_(std::move(pools)), deadline_(deadline) {
    parsers = std::max<std::size_t>(parsers, 1);
    for (std::size_t p = 0; p < parsers; ++p) bells_.push_back(std::make_unique<Bell>());
    for (std::size_t s = 0; s < shares.size(); ++s) {
        auto& share = *shares_.emplace_back(std::make_unique<Share>());
        share.hearing = std::move(shares[s]);
        share.parser = s % parsers;
    }
}

Listening::~Listening() = default;

void Listening::expect_drainers(std::size_t drainers) { draining_.store(drainers); }

void Listening::ring(std::size_t share) {
    Bell& bell = *bells_[shares_[share]->parser];
    {
        std::lock_guard lock(bell.mutex);
        bell.ringing = true;
    }
    bell.rung.notify_one();
}

void Listening::drained() {
    // The last adds of the drainer happen before this, and a parser that reads none left draining sees them.
    draining_.fetch_sub(1);
    for (const auto& bell : bells_) {
        {
            std::lock_guard lock(bell->mutex);
            bell->ringing = true;
        }
        bell->rung.notify_all();
    }
}

void Listening::drain(std::size_t part, std::size_t parts, const std::function<void()>& ready) {
    // However this ends, the parsers learn that this drainer is done.
    struct Drained {
        Listening& listening;
        ~Drained() { listening.drained(); }
    } said{*this};
    constexpr std::size_t pooled = static_cast<std::size_t>(-1);
    struct Watched {
        int socket;
        std::size_t share;    // its share, or `pooled`
        const Pooled* pool;   // the pool it belongs to, if any
        bool failed = false;  // nothing more to take
    };
    std::vector<Watched> watched;
    for (std::size_t s = part; s < shares_.size(); s += parts)
        for (int socket : shares_[s]->hearing.sockets) watched.push_back(Watched{socket, s, nullptr});
    std::size_t k = 0;
    for (const Pooled& pool : pools_)
        for (int socket : pool.sockets)
            if (k++ % parts == part) watched.push_back(Watched{socket, pooled, &pool});

    // The shares this drainer added to and has not handed over yet, and for each share whether a socket it came
    // through may hold more (a batch was taken whole), and for how many rounds it has.
    std::vector<std::size_t> unhanded;
    std::vector<char> listed(shares_.size(), 0), more(shares_.size(), 0);
    std::vector<std::size_t> rounds(shares_.size(), 0);
    // Past the deadline, how many datagrams each share was given.
    bool late = false;
    std::vector<std::size_t> taken_late(shares_.size(), 0);
    Batch batch;
    // Takes one batch from the socket into the inboxes, without waiting: how many were received, or -1.
    const auto take = [&](Watched& w) {
        const int count = batch.receive(w.socket);
        if (count < 0) w.failed = true;
        if (count <= 0) return count;
        const bool whole = static_cast<std::size_t>(count) == Batch::size;
        std::size_t last = pooled;  // the share whose inbox is locked
        std::unique_lock<std::mutex> lock;
        for (int i = 0; i < count; ++i) {
            const auto datagram = batch.datagram(i);
            if (!datagram) continue;
            std::size_t share = w.share;
            if (w.pool) {
                const std::optional<Arrival> arrival = arrival_of(batch.header(i));
                const std::optional<std::size_t> its = arrival ? w.pool->share_of(*arrival) : std::nullopt;
                if (!its || *its >= shares_.size()) continue;
                share = *its;
            }
            Share& to = *shares_[share];
            if (share != last) {
                if (lock) lock.unlock();
                last = share;
                lock = std::unique_lock(to.mutex);
            }
            // A pool's datagram for a share whose inbox holds a run already is dropped: the share's own flood.
            if (w.pool && (to.inbox.full() || taken_late[share] >= late_datagrams)) continue;
            to.inbox.add(*datagram, batch.sender(i), Batch::size);
            if (late) ++taken_late[share];
            if (!listed[share]) unhanded.push_back(share);
            listed[share] = 1;
            more[share] = more[share] || whole;
        }
        return count;
    };
    // Hands a share's inbox to its parser once the sockets its datagrams came through were emptied, its inbox holds a
    // run, or its sockets have been read this many rounds while more came (a flood sharing a pool's socket with it):
    // every datagram waiting is taken before any is parsed, so that the senders take turns over a crowd's whole
    // answer, and a share is parsed while a flood goes on.
    constexpr std::size_t most_rounds = 16;
    const auto hand = [&](bool all) {
        std::erase_if(unhanded, [&](std::size_t s) {
            Share& share = *shares_[s];
            bool rang = false;
            {
                std::lock_guard lock(share.mutex);
                if (!all && share.inbox.full() == false && more[s] && ++rounds[s] < most_rounds) {
                    more[s] = 0;
                    return false;
                }
                rang = !share.ready;
                share.ready = true;
            }
            if (rang) ring(s);
            listed[s] = more[s] = 0;
            rounds[s] = 0;
            return true;
        });
    };
    const auto full = [&](const Watched& w) {
        if (w.share == pooled) return false;
        std::lock_guard lock(shares_[w.share]->mutex);
        return shares_[w.share]->inbox.full();
    };

    std::vector<pollfd> polled;
    bool waited = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline_ - Clock::now());
        if (left.count() <= 0) break;
        // A batch from every socket with something in turn, so that a flood's sockets keep the others waiting for
        // a batch each at most; a share's own sockets wait while its inbox holds a run.
        bool took = false, blocked = false;
        polled.clear();
        for (Watched& w : watched) {
            if (w.failed) continue;
            if (full(w)) {
                blocked = true;
                continue;
            }
            const int count = take(w);
            took = took || count > 0;
            if (count == 0) polled.push_back(pollfd{w.socket, POLLIN, 0});
        }
        hand(!took);
        if (took) continue;
        if (polled.empty() && !blocked) break;  // every socket's receiving failed
        // Nothing waits anywhere: sleep until something comes, the deadline, or a while for a full inbox.
        auto wait = left;
        if (blocked) wait = std::min<std::chrono::nanoseconds>(wait, full_inbox_wait);
        const timespec limit{static_cast<time_t>(wait.count() / 1000000000),
                             static_cast<long>(wait.count() % 1000000000)};
        if (!waited && ready) ready();
        waited = true;
        ::ppoll(polled.data(), polled.size(), &limit, nullptr);
    }
    if (!waited && ready) ready();
    // What waits in the sockets at the deadline came within the window (or while this thread waited for a
    // processor): taken without waiting, as its parser makes room for it, until late_reading past the deadline and
    // as many as a crowd's replies at once for each share, so that a flood's backlog keeps no one. What still comes
    // keeps, unread, for the port that lingers.
    late = true;
    const auto parsed_until = deadline_ + late_reading;
    for (;;) {
        bool took = false, blocked = false;
        for (Watched& w : watched) {
            if (w.failed || (w.share != pooled && taken_late[w.share] >= late_datagrams)) continue;
            if (full(w)) {
                blocked = true;
                continue;
            }
            took = take(w) > 0 || took;
        }
        hand(true);
        if ((!took && !blocked) || Clock::now() >= parsed_until) break;
        if (!took) std::this_thread::sleep_for(full_inbox_wait);
    }
}

void Listening::parse(std::size_t part) {
    std::vector<Share*> mine;
    for (const auto& share : shares_)
        if (share->parser == part) mine.push_back(share.get());
    Bell& bell = *bells_[part];
    const auto parsed_until = deadline_ + late_reading;
    for (;;) {
        bool worked = false;
        // Each share in turn: a run moved from its inbox when it has none, and a slice of it parsed (as much as a
        // crowd's replies when it did not fill the inbox), so that a flood on one keeps the others waiting no longer
        // than a slice of its own.
        for (Share* share : mine) {
            if (!share->parsing.handing() && share->parsing.empty()) {
                std::lock_guard lock(share->mutex);
                if (share->ready) {
                    share->filled = share->inbox.full();
                    std::swap(share->parsing, share->inbox);
                }
                share->ready = false;
            }
            if (share->parsing.empty()) continue;
            share->parsing.hand_over(share->hearing.heard, deadline_, parsed_until, share->late_left,
                                     share->filled ? parsed_per_turn : late_datagrams, parse_turn);
            worked = true;
        }
        if (Clock::now() >= parsed_until) return;
        if (worked) continue;
        // Nothing to parse: done once every drainer is, with nothing left; else wait to be rung.
        std::unique_lock lock(bell.mutex);
        if (!bell.ringing) {
            if (draining_.load() == 0) return;
            bell.rung.wait_until(lock, parsed_until, [&] { return bell.ringing; });
        }
        bell.ringing = false;
    }
}

void Listening::run() {
    expect_drainers(1);
    // A drainer's fault (no memory for its batch) leaves the parsing to what it took, as a scan's drainer does.
    std::thread drainer([this] {
        try {
            drain(0, 1);
        } catch (...) {}
    });
    try {
        parse(0);
    } catch (...) {
        drainer.join();
        throw;
    }
    drainer.join();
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
                     const Listened& listened) {
    if (state_ == State::ready || state_ == State::unsent)
        state_ = via_ >= 0
                     ? send_request(via_, reinterpret_cast<const sockaddr*>(&to_), to_length_, until, &from_)
                     : send_request(group_.front().get(), reinterpret_cast<const sockaddr*>(&to_), to_length_, until);
    if (state_ != State::sent) return;
    Request* const self = this;
    hear_all(std::span(&self, 1), {heard}, {}, deadline);
    if (listened) listened();
    let_go();
}

std::unique_ptr<Listening> Request::listening(std::span<Request* const> requests, std::vector<UnitHeard> heard,
                                              std::vector<int> pooled, Clock::time_point deadline,
                                              std::size_t parsers) {
    // Each reply made a unit and handed to its share's `heard` as it is parsed, which merges it at once per device,
    // so that what the scan holds stays bounded however many datagrams come in its window.
    std::vector<Hearing> hearing;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const Request& request = *requests[i];
        hearing.push_back(Hearing{request.descriptors(), [&request, units = std::move(heard[i])](const FindReply& reply,
                                                                                                 const Sender& sender) {
                                      units(make_unit(reply, sender, request.heard_on_, request.zone_));
                                  }});
    }
    std::vector<Pooled> pools;
    if (!pooled.empty()) {
        // A reply belongs to the request sent from the local address it came to: over IPv4 the address (each asked
        // once), over IPv6 the adapter and its link-local address.
        std::unordered_map<std::uint32_t, std::size_t> by_v4;
        std::unordered_map<std::uint32_t, std::pair<std::size_t, in6_addr>> by_adapter;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            const sockaddr_storage& from = requests[i]->from_;
            if (from.ss_family == AF_INET) {
                std::uint32_t key;
                std::memcpy(&key, &reinterpret_cast<const sockaddr_in&>(from).sin_addr, 4);
                by_v4.emplace(key, i);
            } else if (from.ss_family == AF_INET6) {
                const auto& in6 = reinterpret_cast<const sockaddr_in6&>(from);
                by_adapter.emplace(in6.sin6_scope_id, std::pair(i, in6.sin6_addr));
            }
        }
        pools.push_back(
            Pooled{std::move(pooled),
                   [by_v4 = std::move(by_v4),
                    by_adapter = std::move(by_adapter)](const Arrival& arrival) -> std::optional<std::size_t> {
                       if (const auto* v4 = std::get_if<addr::Ipv4Bytes>(&arrival.local)) {
                           std::uint32_t key;
                           std::memcpy(&key, v4->data(), 4);
                           const auto found = by_v4.find(key);
                           return found == by_v4.end() ? std::nullopt : std::optional(found->second);
                       }
                       const auto& v6 = std::get<addr::Ipv6Bytes>(arrival.local);
                       const auto found = by_adapter.find(arrival.adapter);
                       if (found == by_adapter.end() || std::memcmp(&found->second.second, v6.data(), 16) != 0)
                           return std::nullopt;
                       return found->second.first;
                   }});
    }
    return std::make_unique<Listening>(std::move(hearing), std::move(pools), deadline, parsers);
}

void Request::hear_all(std::span<Request* const> requests, std::vector<UnitHeard> heard, std::vector<int> pooled,
                       Clock::time_point deadline) {
    listening(requests, std::move(heard), std::move(pooled), deadline, 1)->run();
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
