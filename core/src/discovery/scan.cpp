#include "discovery/scan.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/socket.h>

#include "discovery/adapter_scan.hpp"
#include "discovery/scan_plan.hpp"

namespace pellora::discovery {
namespace {

// How long past its deadline a scan waits for its parsers: each still parses what had reached its shares' sockets
// by the deadline for late_reading, and a busy PC may run them a little late. What each parsed before it is in the
// rooms already, so a parser not done by then only leaves out what it was still merging.
constexpr std::chrono::milliseconds answer_margin = late_reading + std::chrono::milliseconds(50);

// How long the requests wait, at most, for every drainer to be about to wait for replies: next to nothing on most
// PCs; on a busy one, the sockets hold what comes meanwhile.
constexpr std::chrono::milliseconds ready_margin{50};

// The most sockets a pool of one family takes: some 11,000 honest replies at once where the system grants a socket
// little (a stock kernel), whatever adapter they come through, in 33 descriptors.
constexpr std::size_t most_pooled = 32;

// A share of the plan with its request made: where its units go, and the place of its thread in the scan's order.
struct Share {
    Request request;
    std::size_t room = 0;
    std::size_t rank = 0;
};

// What a scan shares with its threads. Each holds it, so a thread still letting its sockets go after the scan
// answered (or left running by a failed start) touches nothing the scan still uses.
struct Gathering {
    Gathering(std::size_t rooms, ScanBounds bounds) : rooms(rooms, bounds) {}

    ScanRooms rooms;
    std::mutex mutex;
    std::condition_variable done;
    std::size_t parsing = 0;  // parsers started and not yet done

    // The shares' requests, kept here while their threads listen; the scan's own thread sends them meanwhile.
    std::vector<Share> shares;
    // Where the replies of every share of a family come when the descriptors are too few for each share's own.
    ReplyPool pool4, pool6;
    bool pooled() const { return pool4.ready() || pool6.ready(); }
    std::unique_ptr<Listening> listening;
    bool asked = false;  // the scan's thread is done with the requests
    std::condition_variable asked_all;
    std::size_t hearing = 0;  // drainers about to wait for replies

    void wait_asked() {
        std::unique_lock lock(mutex);
        asked_all.wait(lock, [&] { return asked; });
    }
};

// Says, when the scan's own thread leaves the sending however it leaves it, that it is done with the requests.
class AllAsked {
public:
    explicit AllAsked(Gathering& gathering) : gathering_(gathering) {}
    AllAsked(const AllAsked&) = delete;
    AllAsked& operator=(const AllAsked&) = delete;
    ~AllAsked() {
        {
            std::lock_guard lock(gathering_.mutex);
            gathering_.asked = true;
        }
        gathering_.asked_all.notify_all();
    }

private:
    Gathering& gathering_;
};

// Says once, when a parser's work ends however it ends, that it has handed over all it heard.
class DoneParsing {
public:
    explicit DoneParsing(Gathering& gathering) : gathering_(gathering) {}
    DoneParsing(const DoneParsing&) = delete;
    DoneParsing& operator=(const DoneParsing&) = delete;
    ~DoneParsing() {
        {
            std::lock_guard lock(gathering_.mutex);
            --gathering_.parsing;
        }
        gathering_.done.notify_all();
    }

private:
    Gathering& gathering_;
};

// Never joined: the scan answers once the parsers are done, and the closing of the sockets that follows costs the
// answer nothing. A fault inside one thread only leaves out what it had not merged.
template <class Work>
void start_thread(Work work) {
    std::thread([work = std::move(work)]() mutable {
        try {
            work();
        } catch (...) {}
    }).detach();
}

// How many threads of each kind listen to a scan's shares: one for each share while there are fewer than
// processors, else one for each processor.
std::size_t listening_threads(std::size_t shares) {
    return std::min<std::size_t>(shares, std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

Neighbours scan_neighbours(const std::filesystem::path& known_units, int receive_buffer,
                           std::chrono::milliseconds listening, ScanBounds bounds) {
    const ScanPlan plan = plan_scan(list_adapter_addresses());
    const std::size_t count = plan.v4.size() + plan.v6.size();
    const auto gathering = std::make_shared<Gathering>(plan.rooms, bounds);
    std::vector<bool> held(plan.v6.size(), false), unheard(count, false);

    // Every share's sockets are made here, one after another, before any window starts: a share's thread that a
    // busy PC runs late, or starts late among hundreds, then misses nothing, since its sockets hold what comes
    // meanwhile. The descriptors they take stay within what the process may open, however many adapters there
    // are: fewer sockets for each share where there are many, and a share that finds none left says so.
    // Enough for a socket each and a pool's sender for each family: the ports earlier scans hold go first.
    std::size_t spare = spare_descriptors(count + 2);
    const int each = sockets_each(spare, count);
    // Where each share cannot have the sockets a crowd answering at once needs, the shares of a family share a
    // pool of sockets instead: a few dozen descriptors hold a crowd's replies whichever adapter it answers on.
    if (each < sockets_per_request && spare > 0) {
        const auto pool_of = [&](std::size_t family_shares, int family) {
            if (family_shares == 0 || spare < 2) return ReplyPool{};
            const std::size_t room = std::max<std::size_t>(spare * family_shares / count, 2) - 1;
            ReplyPool pool =
                ReplyPool::make(family, receive_buffer,
                                static_cast<int>(std::min({room, most_pooled, family_shares * sockets_per_request})));
            spare -= std::min(spare, pool.descriptors().size() + 1);
            return pool;
        };
        gathering->pool4 = pool_of(plan.v4.size(), AF_INET);
        gathering->pool6 = pool_of(plan.v6.size(), AF_INET6);
    }
    const bool pooled = gathering->pooled();
    std::vector<Share> shares;
    shares.reserve(count);
    const auto add = [&](Request request, std::size_t room, std::size_t rank) {
        spare -= std::min(spare, request.sockets());
        if (request.state() == Request::State::refused) unheard[rank] = true;
        if (request.state() == Request::State::ready) shares.push_back(Share{std::move(request), room, rank});
    };
    std::size_t rank = 0;
    for (const LocalV4& local : plan.v4) {
        if (spare == 0 && !pooled) {
            unheard[rank++] = true;
            continue;
        }
        Ipv4Job job;
        job.local = local.address;
        job.receive_buffer = receive_buffer;
        add(pooled ? Request::ipv4(job, gathering->pool4)
                   : Request::ipv4(job, static_cast<int>(std::min<std::size_t>(each, spare))),
            local.room, rank++);
    }
    for (std::size_t share = 0; share < plan.v6.size(); ++share, ++rank) {
        const LocalV6& local = plan.v6[share];
        if (spare == 0 && !pooled) {
            unheard[rank] = true;
            continue;
        }
        Ipv6Job job;
        job.link_local = local.address;
        job.scope = local.scope;
        job.receive_buffer = receive_buffer;
        if (!v6_sends().let_through(v6_job_key(job), Clock::now())) {
            held[share] = true;
            continue;
        }
        add(pooled ? Request::ipv6(job, gathering->pool6)
                   : Request::ipv6(job, static_cast<int>(std::min<std::size_t>(each, spare))),
            local.room, rank);
    }

    // One window for every share, from the moment its threads start. A few threads drain the shares' sockets, each
    // those of every few shares, and as many parse what they take, rather than one thread for each share: a busy PC
    // takes milliseconds to start each thread. The drainers wait in the system for replies before the requests go
    // out, so that a crowd's replies, which come at once, find a thread that wakes for them rather than overflowing
    // sockets whose thread is still starting or sending.
    const auto started = Clock::now();
    // Every share listens the whole window, however long the listing of the adapters and the making of the sockets
    // took: on a PC loaded by other programs, with hundreds of adapters and others coming and going, those took
    // more than the window itself, and a window counted from the asking left the shares none.
    const auto deadline = started + listening;
    gathering->shares = std::move(shares);
    std::vector<Share>& kept = gathering->shares;
    const std::size_t threads = listening_threads(kept.size());
    {
        std::vector<Request*> requests;
        std::vector<UnitHeard> heard;
        for (Share& share : kept) {
            requests.push_back(&share.request);
            heard.emplace_back([rooms = &gathering->rooms, room = share.room, rank = share.rank](Unit unit) {
                rooms->merge(std::move(unit), room, rank);
            });
        }
        std::vector<int> pooled = gathering->pool4.descriptors();
        for (int socket : gathering->pool6.descriptors()) pooled.push_back(socket);
        gathering->listening = Request::listening(requests, std::move(heard), std::move(pooled), deadline, threads);
        gathering->listening->expect_drainers(threads);
    }
    {
        // However this ends, the threads learn that the requests are left alone before they let their sockets go.
        const AllAsked all_asked(*gathering);
        for (std::size_t t = 0; t < threads; ++t) {
            {
                std::lock_guard lock(gathering->mutex);
                ++gathering->parsing;
            }
            try {
                start_thread([gathering, t] {
                    const DoneParsing done(*gathering);
                    gathering->listening->parse(t);
                });
            } catch (...) {
                std::lock_guard lock(gathering->mutex);
                --gathering->parsing;
                throw;  // those started end as usual, heard by no one
            }
            start_thread([gathering, t, threads] {
                // Said even when draining fails, so that the sending waits no longer than it must.
                bool said = false;
                const auto ready = [&] {
                    if (said) return;
                    said = true;
                    {
                        std::lock_guard lock(gathering->mutex);
                        ++gathering->hearing;
                    }
                    gathering->done.notify_all();
                };
                try {
                    gathering->listening->drain(t, threads, ready);
                } catch (...) { ready(); }
                gathering->wait_asked();
                // A pool is let go with the scan's last hold on it.
                for (std::size_t s = t; s < gathering->shares.size(); s += threads)
                    gathering->shares[s].request.let_go();
            });
        }
        // The requests go out together once every drainer is about to wait for replies (on a busy PC, once the
        // ready margin is spent at most); those the system held back go again a little later, until half the window.
        {
            std::unique_lock lock(gathering->mutex);
            gathering->done.wait_until(lock, started + ready_margin, [&] { return gathering->hearing == threads; });
        }
        for (Share& share : kept) share.request.send_once();
        const auto until = started + listening / 2;
        const auto held = [&] {
            return std::any_of(kept.begin(), kept.end(),
                               [](const Share& share) { return share.request.state() == Request::State::unsent; });
        };
        while (held() && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (Share& share : kept) share.request.send_once();
        }
    }

    {
        // Past the deadline, the parsers are waited for a short margin at most.
        std::unique_lock lock(gathering->mutex);
        gathering->done.wait_until(lock, deadline + answer_margin, [&] { return gathering->parsing == 0; });
    }
    return finish_rooms(plan, gathering->rooms, held, trust::read_known_units(known_units), unheard);
}

}  // namespace pellora::discovery
