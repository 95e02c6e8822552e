#pragma once
// Lock files as the system takes them, with another process's step at a chosen take. The program takes every lock
// file with flock(2); this test kit gives the test programs a flock of their own that makes the same system call,
// and lets a test have something happen just before a chosen take of a lock on a named file, as a launcher that
// shares the data folder does while this one is between two steps, or count those takes. Nothing of it is in the
// program itself.
//
//   testkit::LockCalls calls("addressbook.json.lock");
//   calls.before_take(2, [&] { /* another launcher writes the book */ });   // before the second take
//   … the command …
//   EXPECT_EQ(calls.taken(), 1u);
#include <cstddef>
#include <functional>
#include <string>

namespace testkit {

// The exclusive takes of locks on files whose path ends with `name`, by any thread of this process, while it lives.
// One at a time in a test program.
class LockCalls {
public:
    explicit LockCalls(std::string name);
    ~LockCalls();
    LockCalls(const LockCalls&) = delete;
    LockCalls& operator=(const LockCalls&) = delete;

    // Runs `meanwhile` once, on a thread of its own (another holder, not the caller), just before the `nth` take (1
    // the next) is asked of the system; the take then goes on as it would have. What `meanwhile` takes passes by.
    void before_take(std::size_t nth, std::function<void()> meanwhile);
    // The takes the system granted so far.
    std::size_t taken() const;
};

}  // namespace testkit
