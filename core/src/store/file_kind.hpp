#pragma once
// What stands at a store's name, as the error a reader or writer of a regular file gives for it.
#include <sys/types.h>

#include <filesystem>

namespace pellora::store {

// 0 for a regular file; else the error that refuses it: EISDIR for a folder, ELOOP for a link, EINVAL for a
// named pipe, socket or device (none of them holds a store, a lock or a temporary file).
int regular_file_error(mode_t mode);

// Whether the name (not followed, were it a link) still refers to the file open at `fd`, the same file of the
// same file system: a file locked or checked through its descriptor is the one the name stands for, not another
// put there meanwhile.
bool names_open_file(const std::filesystem::path& name, int fd);

}  // namespace pellora::store
