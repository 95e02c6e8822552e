#include "store/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/error.hpp"
#include "store/file_kind.hpp"

namespace pellora::store {

Result<std::optional<std::string>> read_store_file(const std::filesystem::path& path, std::uint64_t most_bytes) {
    auto cannot_read = [&](int err) { return fail("cannot read " + path.string() + ": " + os::error_text(err)); };
    // Non-blocking, so that a named pipe put in a store file's place is refused instead of waiting for a writer
    // for ever; only a regular file is read (a folder says so, as reading one would).
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return cannot_read(errno);
    }
    struct stat seen {};
    int refused = ::fstat(fd, &seen) != 0 ? errno : regular_file_error(seen.st_mode);
    if (refused == 0 && static_cast<std::uint64_t>(seen.st_size) > most_bytes)
        refused = EFBIG;  // judged by its size: not a byte of it is read or held
    if (refused != 0) {
        ::close(fd);
        return cannot_read(refused);
    }
    std::string bytes;
    // Room for the size seen, so that the text is held once instead of growing by doubling.
    bytes.reserve(static_cast<std::size_t>(seen.st_size));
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
        if (static_cast<std::uint64_t>(got) > most_bytes - bytes.size()) {
            ::close(fd);
            return cannot_read(EFBIG);  // it grew past the limit while being read
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(bytes));
}

}  // namespace pellora::store
