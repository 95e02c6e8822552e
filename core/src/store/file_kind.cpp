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

}  // namespace pellora::store
