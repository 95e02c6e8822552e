/*
 * Judges files by what stat reports: the type bits of a mode, or the identity behind a name and a
 * descriptor.
 */
#include "store/file_kind.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace pellora::store {

int regular_file_error(mode_t mode) {
    if (S_ISREG(mode)) return 0;
    if (S_ISDIR(mode)) return EISDIR;
    if (S_ISLNK(mode)) return ELOOP;
    return EINVAL;
}

bool names_open_file(const std::filesystem::path& name, int fd) {
    struct stat named {};
    struct stat open {};
    // Inode numbers repeat across file systems, so the device must match too; a failed stat gives
    // false.
    return ::lstat(name.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 && named.st_dev == open.st_dev &&
           named.st_ino == open.st_ino;
}

}  // namespace pellora::store
