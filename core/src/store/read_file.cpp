#include "store/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "os/error.hpp"

namespace pellora::store {

Result<std::optional<std::string>> read_store_file(const std::filesystem::path& path) {
    auto cannot_read = [&](int err) { return fail("cannot read " + path.string() + ": " + os::error_text(err)); };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return cannot_read(errno);
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return cannot_read(err);
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(bytes));
}

}  // namespace pellora::store
