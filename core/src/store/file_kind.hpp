#pragma once
// What stands at a store's name, as the error a reader or writer of a regular file gives for it.
#include <sys/types.h>

namespace pellora::store {

// 0 for a regular file; else the error that refuses it: EISDIR for a folder, ELOOP for a link, EINVAL for a
// named pipe, socket or device (none of them holds a store, a lock or a temporary file).
int regular_file_error(mode_t mode);

}  // namespace pellora::store
