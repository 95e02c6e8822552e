#include "discovery/scan.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "discovery/adapter_scan.hpp"
#include "discovery/scan_plan.hpp"

namespace pellora::discovery {
namespace {

// How long past its deadline a scan waits for threads that have not yet said they are done listening: a busy
// PC may wake hundreds of them a little late. Nothing is parsed after the deadline, and what each thread parsed
// before it is in the rooms already, so a thread not done by then only leaves out what it was still merging.
constexpr std::chrono::milliseconds answer_margin{50};

// What a scan shares with its threads. Each holds it, so a thread still letting its sockets go after the scan
// answered (or left running by a failed start) touches nothing the scan still uses.
struct Gathering {
    Gathering(std::size_t v6_shares, ScanBounds bounds) : rooms(bounds), held(v6_shares, false) {}

    ScanRooms rooms;
    std::mutex mutex;
    std::condition_variable done;
    std::size_t listening = 0;  // threads started and not yet done listening
    std::vector<bool> held;     // for each IPv6 share: whether the send limit held its request back
    // The threads wait for every other to be started before they make their sockets: hundreds of threads busy
    // making sockets would otherwise take turns on the processors with the one starting the rest.
    bool go = false;
    std::condition_variable started;

    void let_go() {
        {
            std::lock_guard lock(mutex);
            go = true;
        }
        started.notify_all();
    }
};

// Says once, when its thread is done listening or at the latest when its work ends however it ends, that the
// thread has handed over all it heard.
class DoneListening {
public:
    explicit DoneListening(Gathering& gathering) : gathering_(gathering) {}
    DoneListening(const DoneListening&) = delete;
    DoneListening& operator=(const DoneListening&) = delete;
    ~DoneListening() { say(); }

    void say(std::optional<std::size_t> held_share = std::nullopt) {
        if (said_) return;
        said_ = true;
        {
            std::lock_guard lock(gathering_.mutex);
            if (held_share) gathering_.held.at(*held_share) = true;
            --gathering_.listening;
        }
        gathering_.done.notify_all();
    }

private:
    Gathering& gathering_;
    bool said_ = false;
};

template <class Work>
void start_thread(const std::shared_ptr<Gathering>& gathering, Work work) {
    {
        std::lock_guard lock(gathering->mutex);
        ++gathering->listening;
    }
    try {
        // Never joined: the scan answers once the threads are done listening, and the closing of their sockets
        // that follows costs the answer nothing.
        std::thread([gathering, work = std::move(work)]() mutable {
            DoneListening done(*gathering);
            {
                std::unique_lock lock(gathering->mutex);
                gathering->started.wait(lock, [&] { return gathering->go; });
            }
            try {
                work(done);
            } catch (...) {
                // A fault inside one thread only leaves out its devices not merged before it.
            }
        }).detach();
    } catch (...) {
        {
            std::lock_guard lock(gathering->mutex);
            --gathering->listening;
        }
        gathering->let_go();  // those started end as usual, heard by no one
        throw;
    }
}

}  // namespace

Neighbours scan_neighbours(const std::filesystem::path& known_units, int receive_buffer,
                           std::chrono::milliseconds listening, ScanBounds bounds) {
    const ScanPlan plan = plan_scan(list_adapter_addresses());
    // The threads merge what they hear into their rooms as they hear it.
    const auto gathering = std::make_shared<Gathering>(plan.v6.size(), bounds);
    // One deadline for the whole scan: a thread that starts late (a PC of hundreds of adapters starts hundreds of
    // them, each making its sockets) listens until then only, so the scan lasts its window however many adapters
    // there are.
    const auto deadline = Clock::now() + listening;
    const auto left = [deadline] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    };

    std::size_t rank = 0;
    for (const LocalV4& local : plan.v4) {
        Ipv4Job job;
        job.local = local.address;
        job.receive_buffer = receive_buffer;
        start_thread(gathering, [job, gathering, room = local.room, rank, left](DoneListening& done) mutable {
            job.read_limit = left();
            scan_ipv4(
                job, [&](Unit unit) { gathering->rooms.merge(std::move(unit), room, rank); }, [&] { done.say(); });
        });
        ++rank;
    }
    std::size_t share = 0;
    for (const LocalV6& local : plan.v6) {
        Ipv6Job job;
        job.link_local = local.address;
        job.scope = local.scope;
        job.receive_buffer = receive_buffer;
        start_thread(gathering, [job, gathering, room = local.room, rank, share, left](DoneListening& done) mutable {
            job.read_limit = left();
            const bool sent = scan_ipv6(
                job, [&](Unit unit) { gathering->rooms.merge(std::move(unit), room, rank); }, [&] { done.say(); });
            if (!sent) done.say(share);
        });
        ++rank;
        ++share;
    }

    gathering->let_go();
    // Every thread runs before the first wait.
    std::vector<bool> held;
    {
        std::unique_lock lock(gathering->mutex);
        gathering->done.wait_until(lock, deadline + answer_margin, [&] { return gathering->listening == 0; });
        held = gathering->held;
    }
    return finish_rooms(plan, gathering->rooms, held, trust::read_known_units(known_units));
}

}  // namespace pellora::discovery
