#include "discovery/scan.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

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

// What a scan shares with its threads. Each holds it, so a thread still letting its sockets go after the scan
// answered (or left running by a failed start) touches nothing the scan still uses.
// One share's thread as its scan sees it.
struct Listener {
    std::vector<int> sockets;  // open while it is not done
    Stirring stirring;
    bool done = false;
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

// A share of the plan with its request made: where its units go, and the place of its thread in the scan's order.
struct Share {
    Request request;
    std::size_t room = 0;
    std::size_t rank = 0;
};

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
    std::vector<Share> shares;
    shares.reserve(count);
    const auto add = [&](Request request, std::size_t room, std::size_t rank) {
        spare -= std::min(spare, request.sockets());
        if (request.state() == Request::State::refused) unheard[rank] = true;
        if (request.state() == Request::State::ready) shares.push_back(Share{std::move(request), room, rank});
    };
    std::size_t rank = 0;
    for (const LocalV4& local : plan.v4) {
        if (spare == 0) {
            unheard[rank++] = true;
            continue;
        }
        Ipv4Job job;
        job.local = local.address;
        job.receive_buffer = receive_buffer;
        add(Request::ipv4(job, static_cast<int>(std::min<std::size_t>(each, spare))), local.room, rank++);
    }
    for (std::size_t share = 0; share < plan.v6.size(); ++share, ++rank) {
        const LocalV6& local = plan.v6[share];
        if (spare == 0) {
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
        add(Request::ipv6(job, static_cast<int>(std::min<std::size_t>(each, spare))), local.room, rank);
    }

    // One window for every share, from the moment their requests go out together; the threads, which a PC of
    // hundreds of adapters takes a while to start, find what came meanwhile in their sockets.
    const auto started = Clock::now();
    const auto deadline = std::min(started + listening, asked + listening + making_margin);
    for (Share& share : shares) share.request.send_once();
    for (Share& share : shares) {
        if (share.request.state() != Request::State::sent && share.request.state() != Request::State::unsent) continue;
        Listener& listener = *gathering->listeners.emplace_back(std::make_unique<Listener>());
        listener.sockets = share.request.descriptors();
        start_thread(gathering, listener,
                     [gathering, share = std::move(share), started, deadline, listening](DoneListening& done,
                                                                                         Stirring& stirring) mutable {
                         const std::size_t room = share.room, rank = share.rank;
                         share.request.listen(
                             started + listening / 2, deadline,
                             [&](Unit unit) { gathering->rooms.merge(std::move(unit), room, rank); },
                             [&] { done.say(); }, &stirring);
                     });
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
