#pragma once
// The tries a process makes at its lock files, as the lock code tells them to the system: every flock on a
// "….lock" file in a folder or below it is noted while a LockTries for that folder lives, so that a test can tell how
// many times a command waited for a lock another process holds (a wait is one take tried again after a sleep) without
// judging how long anything took.
//
//   testkit::LockTries tries(dir.path());
//   … the command, its lock held by another process …
//   EXPECT_EQ(tries.waits(), 1u);
//
// A take is one open of the lock file: it is told from the next by the file position of its descriptor, which the
// lock code never moves (lock files are never read or written) and which the first try seen of a take moves.
// The test kit's flock (lock_calls.hpp) tells it each try.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace testkit {

class LockTries {
public:
    explicit LockTries(std::filesystem::path folder);
    ~LockTries();
    LockTries(const LockTries&) = delete;
    LockTries& operator=(const LockTries&) = delete;

    struct Take {
        std::string file;       // the lock file, within the folder watched
        std::size_t tries = 0;  // flock calls on the take's descriptor
        bool refused = false;   // its last try found another holder
    };
    // Every take seen so far, in the order of their first tries.
    std::vector<Take> takes() const;
    // The takes that were tried more than once (the waits), of the lock files within `below` ("" for all).
    std::size_t waits(const std::string& below = "") const;
    // The takes whose last try found another holder, alike.
    std::size_t refused(const std::string& below = "") const;

private:
    std::filesystem::path folder_;
};

// A try at a lock, as the test kit's flock tells it: `busy` when another holder had it.
void note_lock_try(int fd, bool busy);

}  // namespace testkit
