#include "os/core_dumps.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <string>

#include "os/error.hpp"

namespace pellora::os {

Result<void> forbid_core_dumps() {
    auto refused = [] { return fail("cannot turn core dumps off: " + error_text(errno)); };
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return refused();
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0) return refused();
    return ok();
}

}  // namespace pellora::os
