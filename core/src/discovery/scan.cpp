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

// How long past its deadline a scan waits for threads that have not yet said they are done listening: each
// still parses what had reached its sockets by the deadline for late_reading, and a busy PC may run hundreds of
// them a little late. What each thread parsed before it is in the rooms already, so a thread not done by then
// only leaves out what it was still merging.
constexpr std::chrono::milliseconds answer_margin = late_reading + std::chrono::milliseconds(50);

// How much later than its own window a scan may end because the making of every share's sockets came first: next to
// nothing on most PCs, and on a busy one with hundreds of adapters the windows give up what it took beyond this.
constexpr std::chrono::milliseconds making_margin{50};

// The most sockets a pool of one family takes: some 11,000 honest replies at once where the system grants a socket
// little (a stock kernel), whatever adapter they come through, in 33 descriptors.
constexpr std::size_t most_pooled = 32;

// What a scan shares with its threads. Each holds it, so a thread still letting its sockets go after the scan
// answered (or left running by a failed start) touches nothing the scan still uses.
// One share's thread as its scan sees it.
struct Listener {
    std::vector<int> sockets;  // open while it is not done
    Stirring stirring;
    bool done = false;
};

// A share of the plan with its request made: where its units go, and the place of its thread in the scan's order.
struct Share {
    Request request;
    std::size_t room = 0;
    std::size_t rank = 0;
};

struct Gathering {
    Gathering(std::size_t rooms, ScanBounds bounds) : rooms(rooms, bounds) {}

    // Past the deadline, whether every thread is done or has nothing left to hand over: one that has not run yet or
    // that waits for datagrams, with nothing in its sockets, would only wake to find nothing (on a busy PC of
    // hundreds of adapters, a while after the deadline). Under the lock, so that no socket looked at is closed.
    bool all_heard() const {
        return std::all_of(listeners.begin(), listeners.end(), [](const std::unique_ptr<Listener>& listener) {
            return listener->done || listener->stirring.quiet(listener->sockets);
        });
    }

    ScanRooms rooms;
    std::mutex mutex;
    std::condition_variable done;
    std::size_t listening = 0;  // threads started and not yet done listening
    std::vector<std::unique_ptr<Listener>> listeners;

    // The shares' requests, kept here while their threads listen; the scan's own thread sends them meanwhile.
    std::vector<Share> shares;
    // Where the replies of every share of a family come when the descriptors are too few for each share's own.
    ReplyPool pool4, pool6;
    bool pooled() const { return pool4.ready() || pool6.ready(); }
    bool asked = false;  // the scan's thread is done with the requests
    std::condition_variable asked_all;
    std::size_t hearing = 0;  // threads about to wait for replies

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

// Says once, when its thread is done listening or at the latest when its work ends however it ends, that the
// thread has handed over all it heard.
class DoneListening {
public:
    DoneListening(Gathering& gathering, Listener& listener) : gathering_(gathering), listener_(listener) {}
    DoneListening(const DoneListening&) = delete;
    DoneListening& operator=(const DoneListening&) = delete;
    ~DoneListening() { say(); }

    void say() {
        if (said_) return;
        said_ = true;
        {
            std::lock_guard lock(gathering_.mutex);
            --gathering_.listening;
            listener_.done = true;
        }
        gathering_.done.notify_all();
    }

private:
    Gathering& gathering_;
    Listener& listener_;
    bool said_ = false;
};

template <class Work>
void start_thread(const std::shared_ptr<Gathering>& gathering, Listener& listener, Work work) {
    {
        std::lock_guard lock(gathering->mutex);
        ++gathering->listening;
    }
    try {
        // Never joined: the scan answers once the threads are done listening, and the closing of their sockets
        // that follows costs the answer nothing.
        std::thread([gathering, &listener, work = std::move(work)]() mutable {
            DoneListening done(*gathering, listener);
            try {
                work(done, listener.stirring);
            } catch (...) {
                // A fault inside one thread only leaves out its devices not merged before it.
            }
        }).detach();
    } catch (...) {
        std::lock_guard lock(gathering->mutex);
        --gathering->listening;
        listener.done = true;
        throw;  // those started end as usual, heard by no one
    }
}

// How many threads listen to a scan's shares: one for each share while there are fewer than processors, else one
// for each processor.
std::size_t listening_threads(std::size_t shares) {
    return std::min<std::size_t>(shares, std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

Neighbours scan_neighbours(const std::filesystem::path& known_units, int receive_buffer,
                           std::chrono::milliseconds listening, ScanBounds bounds) {
    const auto asked = Clock::now();
    const ScanPlan plan = plan_scan(list_adapter_addresses());
    const std::size_t count = plan.v4.size() + plan.v6.size();
    const auto gathering = std::make_shared<Gathering>(plan.rooms, bounds);
    std::vector<bool> held(plan.v6.size(), false), unheard(count, false);

    // Every share's sockets are made here, one after another, before any window starts: a share's thread that a
    // busy PC runs late, or starts late among hundreds, then misses nothing, since its sockets hold what comes
    // meanwhile. The descriptors they take stay within what the process may open, however many adapters there
    // are: fewer sockets for each share where there are many, and a share that finds none left says so.
    std::size_t spare = spare_descriptors();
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

    // One window for every share, from the moment its threads start. A few threads listen, each to every few shares
    // in turn, rather than one for each share: a busy PC takes milliseconds to start each thread. They wait in the
    // system for replies before the requests go out, so that a crowd's replies, which come at once, find a thread
    // that wakes for them rather than overflowing sockets whose thread is still starting or sending.
    const auto started = Clock::now();
    const auto deadline = std::min(started + listening, asked + listening + making_margin);
    gathering->shares = std::move(shares);
    std::vector<Share>& kept = gathering->shares;
    const std::size_t threads = listening_threads(kept.size());
    {
        // However this ends, the threads learn that the requests are left alone before they let their sockets go.
        const AllAsked all_asked(*gathering);
        for (std::size_t t = 0; t < threads; ++t) {
            Listener& listener = *gathering->listeners.emplace_back(std::make_unique<Listener>());
            // Pooled, every thread hears every share, each on a few of the pools' sockets: a crowd's replies are
            // read by whichever threads the PC runs.
            std::vector<Share*> its;
            std::vector<int> reads;
            if (pooled) {
                for (Share& share : kept) its.push_back(&share);
                std::vector<int> all = gathering->pool4.descriptors();
                for (int socket : gathering->pool6.descriptors()) all.push_back(socket);
                for (std::size_t k = t; k < all.size(); k += threads) reads.push_back(all[k]);
                listener.sockets = reads;
            } else {
                for (std::size_t k = t; k < kept.size(); k += threads) {
                    its.push_back(&kept[k]);
                    for (int socket : kept[k].request.descriptors()) listener.sockets.push_back(socket);
                }
            }
            start_thread(gathering, listener,
                         [gathering, its = std::move(its), reads = std::move(reads), pooled,
                          deadline](DoneListening& done, Stirring& stirring) {
                             std::vector<Request*> requests;
                             std::vector<UnitHeard> heard;
                             for (Share* share : its) {
                                 requests.push_back(&share->request);
                                 heard.emplace_back([&gathering, room = share->room, rank = share->rank](Unit unit) {
                                     gathering->rooms.merge(std::move(unit), room, rank);
                                 });
                             }
                             {
                                 std::lock_guard lock(gathering->mutex);
                                 ++gathering->hearing;
                             }
                             gathering->done.notify_all();
                             if (pooled)
                                 Request::hear_all(requests, heard, reads, deadline, &stirring);
                             else
                                 Request::hear_all(requests, heard, deadline, &stirring);
                             done.say();
                             gathering->wait_asked();
                             // A pool is let go with the scan's last hold on it.
                             if (!pooled)
                                 for (Request* request : requests) request->let_go();
                         });
        }
        // The requests go out together once every thread is about to wait for replies (on a busy PC, once the
        // making margin is spent at most); those the system held back go again a little later, until half the window.
        {
            std::unique_lock lock(gathering->mutex);
            gathering->done.wait_until(lock, started + making_margin,
                                       [&] { return gathering->hearing == gathering->listeners.size(); });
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
        std::unique_lock lock(gathering->mutex);
        gathering->done.wait_until(lock, deadline, [&] { return gathering->listening == 0; });
        // Past the deadline, only the threads with something left to hand over are waited for, a short margin at
        // most, looked at again every few milliseconds.
        while (gathering->listening > 0 && !gathering->all_heard() && Clock::now() < deadline + answer_margin)
            gathering->done.wait_for(lock, std::chrono::milliseconds(5));
    }
    return finish_rooms(plan, gathering->rooms, held, trust::read_known_units(known_units), unheard);
}

}  // namespace pellora::discovery
