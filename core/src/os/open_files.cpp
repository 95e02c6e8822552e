#include "os/open_files.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <string>

#include "os/error.hpp"

namespace pellora::os {

Result<void> raise_open_file_limit() {
    auto refused = [] { return fail("cannot raise the open file limit: " + error_text(errno)); };
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return refused();
    if (files.rlim_cur == files.rlim_max) return ok();
    files.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return refused();
    return ok();
}

}  // namespace pellora::os
