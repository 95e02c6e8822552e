#include "store/lock_report.hpp"

#if defined(PELLORA_TSAN_LOCKS)
#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#endif

namespace pellora::store {

#if defined(PELLORA_TSAN_LOCKS)

LockReport::Mutex LockReport::of_file(int fd, unsigned how) {
    struct statx seen {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &seen) != 0) return nullptr;
    // The birth time where the file system keeps one, else only the inode: a lock file of a removed folder whose
    // inode comes back for another lock file is then one lock with it, which can only hide an order, never make one.
    const bool born = (seen.stx_mask & STATX_BTIME) != 0;
    using Key = std::tuple<unsigned, unsigned, unsigned long long, long long, unsigned>;
    const Key key{seen.stx_dev_major, seen.stx_dev_minor, seen.stx_ino, born ? seen.stx_btime.tv_sec : 0,
                  born ? seen.stx_btime.tv_nsec : 0};
    // Kept for the life of the process and never freed: the sanitizer knows each mutex by its address, to the end.
    struct Registry {
        std::mutex guard;
        std::map<Key, std::unique_ptr<char>> mutexes;
    };
    static Registry* const registry = new Registry;
    const std::scoped_lock hold(registry->guard);
    auto& mutex = registry->mutexes[key];
    if (!mutex) {
        mutex = std::make_unique<char>();
        __tsan_mutex_create(mutex.get(), (how & shared) ? __tsan_mutex_read_reentrant : 0);
    }
    return mutex.get();
}

#else

LockReport::Mutex LockReport::of_file(int, unsigned) { return nullptr; }

#endif

}  // namespace pellora::store
