#pragma once
// A file descriptor owned by one holder and closed however the holder leaves: a file, a folder, a lock file, a
// socket.
//
//   os::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
//   if (!file) return fail(os::error_text(errno));
//   ::read(file.get(), …);
//   if (file.close() != 0) …   // where a late failure of the writes must be seen
#include <utility>

namespace pellora::os {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    ~Fd() { close(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Closes it now: 0, or -1 with errno set as close(2) sets it (on some file systems a write's failure shows
    // only here). The descriptor is gone either way; closing an empty one does nothing.
    int close() noexcept;

private:
    int fd_ = -1;
};

}  // namespace pellora::os
