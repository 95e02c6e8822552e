#include "testkit/lock_tries.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>

namespace testkit {
namespace {

struct Noted {
    std::filesystem::path folder;  // the folder watched, empty while none is
    std::vector<LockTries::Take> takes;
    std::map<int, std::size_t> current;  // descriptor -> its take
};

std::mutex turn;
Noted noted;
// The process that watches: a child forked by a test (a holder of a lock) notes nothing, and takes no lock of ours.
std::atomic<pid_t> watching{0};

std::filesystem::path opened_at(int fd) {
    std::error_code unread;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), unread);
}

}  // namespace

// Called by the test kit's flock (lock_calls.cpp) after each try that is not a release.
void note_lock_try(int fd, bool busy) {
    if (watching.load() != ::getpid()) return;
    const std::filesystem::path file = opened_at(fd);
    std::lock_guard held(turn);
    if (noted.folder.empty() || file.extension() != ".lock") return;
    const std::filesystem::path within = file.lexically_relative(noted.folder);
    if (within.empty() || *within.begin() == "..") return;
    // A descriptor at position 0 is a take not seen yet: its first try moves it, so that the next take of the same
    // descriptor number (the file opened again) is told apart.
    if (::lseek(fd, 0, SEEK_CUR) == 0 || !noted.current.contains(fd)) {
        (void)::lseek(fd, 1, SEEK_SET);
        noted.current[fd] = noted.takes.size();
        noted.takes.push_back({within.string()});
    }
    LockTries::Take& take = noted.takes[noted.current[fd]];
    ++take.tries;
    take.refused = busy;
}

LockTries::LockTries(std::filesystem::path folder) : folder_(std::filesystem::canonical(folder)) {
    std::lock_guard held(turn);
    noted = Noted{folder_, {}, {}};
    watching = ::getpid();
}

LockTries::~LockTries() {
    watching = 0;
    std::lock_guard held(turn);
    noted = Noted{};
}

std::vector<LockTries::Take> LockTries::takes() const {
    std::lock_guard held(turn);
    return noted.takes;
}

std::size_t LockTries::waits(const std::string& below) const {
    const auto seen = takes();
    return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [&](const Take& take) {
        return take.tries > 1 && take.file.starts_with(below);
    }));
}

std::size_t LockTries::refused(const std::string& below) const {
    const auto seen = takes();
    return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [&](const Take& take) {
        return take.refused && take.file.starts_with(below);
    }));
}

}  // namespace testkit
