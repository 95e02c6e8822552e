#include "store/folders.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "os/error.hpp"

namespace pellora::store {

namespace {

bool is_folder(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// 0 on success, else the error number of the first creation that failed.
int make_folder_and_parents(const std::filesystem::path& folder) {
    if (folder.empty()) return 0;
    if (::mkdir(folder.c_str(), 0777) == 0) return 0;
    int err = errno;
    if (err == ENOENT && folder.has_relative_path() && folder.parent_path() != folder) {
        if (int parent_err = make_folder_and_parents(folder.parent_path()); parent_err != 0) return parent_err;
        if (::mkdir(folder.c_str(), 0777) == 0) return 0;
        err = errno;
    }
    // Another process may have made it meanwhile, or it was there all along.
    if (is_folder(folder)) return 0;
    return err;
}

}  // namespace

Result<void> create_folders(const std::filesystem::path& folder) {
    if (int err = make_folder_and_parents(folder); err != 0)
        return fail("cannot create " + folder.string() + ": " + os::error_text(err));
    return ok();
}

}  // namespace pellora::store
