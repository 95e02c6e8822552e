#pragma once
// What one scan thread does: send the discovery request from one local IPv4 address as a broadcast, or to the
// all-nodes group of one adapter over IPv6, and gather the replies for a fixed time, merged per device as they
// arrive. A thread never reports a failure: whatever goes wrong, it gives the units it has, often none.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <sys/socket.h>

#include "addr/ip_text.hpp"
#include "discovery/units.hpp"
#include "os/fd.hpp"

namespace pellora::discovery {

using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::milliseconds listening_window{1500};

// What each scan socket asks of the system for its receive buffer, where replies wait while the thread reads
// (a request's replies come to four such sockets). The system may give less: a stock Linux kernel caps each ask
// at net.core.rmem_max, so the thread reads fast enough not to need it, and asks all the same where more is
// granted, for the moments a busy PC or a flood keeps the thread from reading.
inline constexpr int asked_receive_buffer = 4 << 20;
// A stock kernel's net.core.rmem_max, the most such a system grants a socket (twice this, for its own
// bookkeeping); the scan's tests and benchmark ask for this to try the scan as it runs there.
inline constexpr int stock_receive_buffer = 212992;

struct Ipv4Job {
    addr::Ipv4Bytes local{};
    addr::Ipv4Bytes destination{255, 255, 255, 255};
    std::uint16_t port = discovery_port;
    int receive_buffer = asked_receive_buffer;
    std::chrono::milliseconds read_limit = listening_window;
};

struct Ipv6Job {
    std::chrono::milliseconds read_limit = listening_window;
    addr::Ipv6Bytes link_local{};
    addr::Ipv6Bytes destination{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};  // all nodes on the link
    std::uint32_t scope = 0;
    std::uint16_t port = discovery_port;
    int receive_buffer = asked_receive_buffer;
};

// Several scans of the same adapter in a row (the page's Refresh, the MAC road) must not flood the link: at most
// four IPv6 requests per job key go out within five seconds; the rest are held.
class SendLimit {
public:
    // Records a send and says true, or says false (held) when four went out for the key in the last 5 s.
    bool let_through(const std::string& key, Clock::time_point now);

private:
    std::mutex mutex_;
    std::deque<std::pair<std::string, Clock::time_point>> sends_;
};

// The one limit every scan of this process shares.
SendLimit& v6_sends();

// "fe80::1%12>[ff02::1%12]:5959": the local address and scope, then where the request goes.
std::string v6_job_key(const Ipv6Job& job);

// Sockets sharing one local address and port (SO_REUSEPORT), each with a receive buffer of its own: the system
// spreads the replies among them, so that a crowd answering at once finds room even where the system grants each
// socket little (a stock kernel: some 416 KiB, 330 honest replies), and even while a busy PC keeps the thread
// waiting for the whole time the crowd takes. Four hold 1,300 such replies there.
inline constexpr int sockets_per_request = 4;

// How long past its deadline a share still parses what had reached its sockets by then: a thread that a busy PC
// runs late reads what waited for it in the system rather than losing it, and no share's reading keeps the scan
// longer than this.
inline constexpr std::chrono::milliseconds late_reading{200};
// And how many datagrams it parses then at most: what four sockets of a stock kernel hold of a crowd's replies, so
// that a flood's backlog does not keep its thread, and the scan, for all that while.
inline constexpr std::size_t late_datagrams = 2048;
// How long one share's turn at its parser lasts at most, its first datagram parsed whatever that costs: a run whose
// every datagram costs a signature check (forged devices, each with a key of its own), or that a PC busy with other
// programs parses slowly, keeps the other shares of its parser waiting this long, not for as many datagrams as its
// turn may take. Counted in datagrams alone, one turn of a flood of forged devices took 5.8 s beside busy loops under
// the sanitizers, longer than the window, while a crowd's replies waited behind it on another share of the parser.
inline constexpr std::chrono::milliseconds parse_turn{10};

// The sockets of one request, and why there are none.
struct ReplySockets {
    std::vector<os::Fd> group;
    int error = 0;  // errno of the first refusal, when fewer were made than asked
};

// The sockets one request's replies come to, `count` of them, bound to the local address `local` (its port 0: the
// system picks) on a port of their own that no other group shares, closed however the caller leaves. Empty when
// none can be had there; fewer when the system refuses the later ones.
ReplySockets reply_sockets(const sockaddr* local, socklen_t length, int receive_buffer,
                           int count = sockets_per_request);

// Sockets that every share of one family shares where the descriptors are too few for each share's own four:
// bound to the family's wildcard address on a port of their own, so that one crowd's replies spread over all
// of them, whatever adapter they come through, and a PC of hundreds of adapters still has room for a crowd
// answering at once. Each datagram says where it came to, which tells its share. The requests go out from one
// more socket on the port that hears nothing (the system never hands it a reply), so that asking the system to
// report a refused send touches no socket that is being read; it keeps the port a while once the scan is over.
class ReplyPool {
public:
    ReplyPool() = default;
    ReplyPool(ReplyPool&&) = default;
    ReplyPool& operator=(ReplyPool&&) = default;
    ~ReplyPool();

    // `count` sockets of `family` (AF_INET or AF_INET6) and the sender; none when the system refuses the first.
    static ReplyPool make(int family, int receive_buffer, int count);
    int error() const { return error_; }
    bool ready() const { return sender_ && !group_.empty(); }
    int sender() const { return sender_.get(); }
    std::vector<int> descriptors() const;

private:
    std::vector<os::Fd> group_;
    os::Fd sender_;
    int error_ = 0;
};

// Where a datagram came to, as the system says: the local address it was sent to, and the adapter.
struct Arrival {
    std::variant<addr::Ipv4Bytes, addr::Ipv6Bytes> local;
    std::uint32_t adapter = 0;
};

// Descriptors the process may still open by its soft limit, less what it holds now and a reserve for the rest of
// its work while a scan runs. Where that is less than `wanted`, the ports earlier scans still hold are let go,
// oldest first, as far as that makes up for it.
std::size_t spare_descriptors(std::size_t wanted = 0);

// How many sockets each of `shares` requests takes out of `spare` descriptors: as many as a crowd needs where the
// descriptors allow, at least one, so that every share listens on a PC of hundreds of adapters too.
int sockets_each(std::size_t spare, std::size_t shares);

using ReplyHeard = std::function<void(const FindReply& reply, const Sender& sender)>;

// Hands each reply that arrives on the sockets within the duration to `heard`, and what had reached them by its
// end until late_reading after it (read without waiting, as many as a crowd's replies at once): nothing is parsed
// later, and what comes later is left. The sockets are emptied by a thread that does nothing else, every datagram
// taken before any is parsed, so that a crowd answering at once waits in the program rather than overflowing the
// sockets. What was taken at once is parsed with its senders taking turns, as many as the scan keeps new devices of
// one sender each turn (the first 256 of every sender before any sender's 257th), each sender's in the order they
// came. A datagram longer than the largest reply is dropped whole; anything that is no reply is skipped; an error
// another host reported (an ICMP message) is passed over; any other receive failure ends the gathering.
void receive_replies(std::span<const int> sockets, Clock::duration duration, const ReplyHeard& heard);
void receive_replies_until(std::span<const int> sockets, Clock::time_point deadline, const ReplyHeard& heard);

// One share of a listening: its sockets, and where each reply heard on them goes.
struct Hearing {
    std::vector<int> sockets;
    ReplyHeard heard;
};

// Sockets several shares hear on, and which share (its place in the listening) a datagram that came to a place
// belongs to; what belongs to none is dropped.
struct Pooled {
    std::vector<int> sockets;
    std::function<std::optional<std::size_t>(const Arrival& arrival)> share_of;
};

// The listening of a scan's shares until one deadline, on threads of two kinds. Drainers only take what comes to
// the sockets into each share's inbox, one run of datagrams at most; waiting in the system the rest of the time,
// they are what a PC busy with other programs wakes at once when a crowd answers, and no parse, signature or merge
// ever keeps a socket unread while its replies overflow it. Parsers parse what the inboxes hold, each share a slice
// in turn, its senders taking turns within each run (receive_replies): a flood fills its own share's inbox and
// keeps the other shares of its parser waiting for a slice at most, and a share whose inbox is full is not read
// until its parser took the run (its own sockets hold the rest, or drop it), so the flood costs only its own
// shares. What reached the sockets by the deadline is taken then, and parsed until late_reading past it, as many
// as a crowd's replies at once for each share.
class Listening {
public:
    // `parsers` threads will parse; pooled sockets are drained alongside the shares' own.
    Listening(std::vector<Hearing> shares, std::vector<Pooled> pools, Clock::time_point deadline, std::size_t parsers);
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;
    ~Listening();

    // A drainer's work, the part-th of `parts`: the sockets of every parts-th share, and every parts-th pooled
    // socket, until the deadline and what waits in them then. `ready` is called once it is about to wait.
    void drain(std::size_t part, std::size_t parts, const std::function<void()>& ready = {});
    // A parser's work, the part-th of the constructor's `parsers`: the shares s with s % parsers == part, until
    // everything taken is parsed once every drainer is done, or late_reading past the deadline.
    void parse(std::size_t part);
    // Drains on a thread of its own and parses on this one, with one parser, until both are done.
    void run();

    // How many drainers are to run, said before any starts; parsers wait for that many to end.
    void expect_drainers(std::size_t drainers);

private:
    struct Share;
    struct Bell;
    std::vector<std::unique_ptr<Share>> shares_;
    std::vector<Pooled> pools_;
    std::vector<std::unique_ptr<Bell>> bells_;  // a parser's, rung when one of its shares' inboxes gets a run
    Clock::time_point deadline_;
    std::atomic<std::size_t> draining_{1};  // drainers not yet done

    void ring(std::size_t share);
    void drained();
};

// Where a scan thread hands each unit it makes, as it makes it: the room of the scan its share belongs to.
using UnitHeard = std::function<void(Unit unit)>;

// Called once the listening is over, before the sockets are let go: what was heard has all been handed over by
// then, so a scan of hundreds of adapters can answer without waiting for hundreds of threads to close their sockets.
using Listened = std::function<void()>;

// One share's request, in the steps a scan takes for all its shares: its sockets made, all shares' at once, and
// then, on the thread that listens to it, its request sent and its replies gathered.
class Request {
public:
    enum class State {
        ready,    // sockets made, nothing sent
        sent,     // sent
        unsent,   // the system had no room for it yet (listen tries again)
        failed,   // the sockets could not be readied or the system refused the send: nothing to hear
        gone,     // the local address went away before its sockets were bound: nothing to hear
        refused,  // no socket to be had: the share cannot listen, and says so
    };

    // The sockets of a request from the job's local address (with broadcasting on), `sockets` of them at most.
    static Request ipv4(const Ipv4Job& job, int sockets);
    static Request ipv6(const Ipv6Job& job, int sockets);
    // A request whose replies come to a pool of its family: sent from the pool's sender with the job's local address
    // (and over IPv6 its adapter) as the source, and with no socket of its own.
    static Request ipv4(const Ipv4Job& job, const ReplyPool& pool);
    static Request ipv6(const Ipv6Job& job, const ReplyPool& pool);

    State state() const { return state_; }
    std::size_t sockets() const { return group_.size(); }
    std::vector<int> descriptors() const;

    // Tries an unsent request again until `until` while the system holds it back, gathers replies until
    // `deadline` (see receive_replies), says so to `listened`, and keeps the port out of others' reach a while.
    void listen(Clock::time_point until, Clock::time_point deadline, const UnitHeard& heard,
                const Listened& listened = {});
    // One try, no wait.
    void send_once();
    // The listening of several requests until `deadline`, `heard[i]` taking the units of `requests[i]`, while another
    // thread may still be sending them (its drainers touch only their sockets): with `pooled`, the pools' sockets,
    // a reply that came to the local address (and adapter) a request was sent from goes to that request's `heard`.
    // The requests live until its threads are done.
    static std::unique_ptr<Listening> listening(std::span<Request* const> requests, std::vector<UnitHeard> heard,
                                                std::vector<int> pooled, Clock::time_point deadline,
                                                std::size_t parsers);
    // Gathers the replies of several requests until `deadline` (one drainer, one parser).
    static void hear_all(std::span<Request* const> requests, std::vector<UnitHeard> heard, std::vector<int> pooled,
                         Clock::time_point deadline);
    // Once it is sent or given up: keeps the port out of others' reach a while, and lets the sockets go.
    void let_go();

private:
    Request() = default;
    // Ready to go from a pool's sender, naming `from` (a socket address of `length` bytes, as `to`) as its source.
    static Request pooled(const ReplyPool& pool, const void* from, const void* to, socklen_t length);
    State state_ = State::refused;
    std::vector<os::Fd> group_;
    int via_ = -1;             // a pool's sender, or none: the first of its own sockets
    sockaddr_storage from_{};  // the source a pool's request names
    sockaddr_storage to_{};
    socklen_t to_length_ = 0;
    std::string heard_on_;
    std::optional<std::uint32_t> zone_;
};

// Broadcasts from the job's local address and listens for 1.5 s, handing a unit of each reply to `heard`;
// heard_on is that address. Sends nothing when the job's read limit is already spent.
void scan_ipv4(const Ipv4Job& job, const UnitHeard& heard, const Listened& listened = {});

// False when the send limit held the request back; else hands a unit of each reply the adapter heard to `heard`
// (zone = the job's scope). Neither sends nor counts against the send limit when the read limit is already spent.
bool scan_ipv6(const Ipv6Job& job, const UnitHeard& heard, const Listened& listened = {});

}  // namespace pellora::discovery
