#pragma once
// What one scan thread does: send the discovery request from one local IPv4 address as a broadcast, or to the
// all-nodes group of one adapter over IPv6, and gather the replies for a fixed time, merged per device as they
// arrive. A thread never reports a failure: whatever goes wrong, it gives the units it has, often none.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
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

// The sockets one request's replies come to, bound to the local address `local` (its port 0: the system picks)
// on a port of their own that no other group shares, closed however the caller leaves. Empty when none can be
// had there; fewer when the system refuses the later ones.
std::vector<os::Fd> reply_sockets(const sockaddr* local, socklen_t length, int receive_buffer);

using ReplyHeard = std::function<void(const FindReply& reply, const Sender& sender)>;

// Hands each reply that arrives on the sockets within the duration to `heard`, and returns at the duration's end
// however many arrive: nothing is parsed after it. The sockets are emptied in batches, every datagram waiting
// taken before any is parsed, so that a crowd answering at once waits in the program rather than overflowing the
// sockets. What was taken at once is parsed with its senders taking turns, as many as the scan keeps new devices of one
// sender each turn (the first 256 of every sender before any sender's 257th), each sender's in the order they
// came. A datagram longer than the largest reply is dropped whole; anything that is no reply is skipped; a receive
// failure ends the gathering.
void receive_replies(std::span<const int> sockets, Clock::duration duration, const ReplyHeard& heard);

// Where a scan thread hands each unit it makes, as it makes it: the room of the scan its share belongs to.
using UnitHeard = std::function<void(Unit unit)>;

// Called once the listening is over, before the sockets are let go: what was heard has all been handed over by
// then, so a scan of hundreds of adapters can answer without waiting for hundreds of threads to close their sockets.
using Listened = std::function<void()>;

// Broadcasts from the job's local address and listens for 1.5 s, handing a unit of each reply to `heard`;
// heard_on is that address. Sends nothing when the job's read limit is already spent.
void scan_ipv4(const Ipv4Job& job, const UnitHeard& heard, const Listened& listened = {});

// False when the send limit held the request back; else hands a unit of each reply the adapter heard to `heard`
// (zone = the job's scope). Neither sends nor counts against the send limit when the read limit is already spent.
bool scan_ipv6(const Ipv6Job& job, const UnitHeard& heard, const Listened& listened = {});

}  // namespace pellora::discovery
