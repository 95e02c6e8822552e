#pragma once
// Keeping a process's memory off the disk when it crashes: the unlocked vault's passwords, a passphrase or an
// export's plaintext may be in it at any moment, and a core dump would write them to a file.
//
//   os::forbid_core_dumps();   // first thing in main
#include "result/result.hpp"

namespace pellora::os {

// Marks the process as not dumpable, which the kernel checks before it writes any core dump (also one handed
// to a dump helper, which a zero size limit alone does not stop), and sets the core size limit to zero, which
// the processes it starts inherit. "cannot turn core dumps off: {system error}" when the system refuses.
Result<void> forbid_core_dumps();

}  // namespace pellora::os
