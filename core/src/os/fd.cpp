#include "os/fd.hpp"

#include <unistd.h>

namespace pellora::os {

int Fd::close() noexcept {
    if (fd_ < 0) return 0;
    // Never retried on EINTR: on Linux the descriptor is released whatever close answers.
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
}

}  // namespace pellora::os
