#include "start/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace pellora::start {

// Folders are opened with O_NOFOLLOW, so that a folder swapped for a link between the look and the
// descent is refused rather than followed.
int empty_folder_but(int folder_fd, const std::string& kept) {
    const int list_fd = ::dup(folder_fd);
    if (list_fd < 0) return errno;
    DIR* listing = ::fdopendir(list_fd);
    if (!listing) {
        const int error = errno;
        ::close(list_fd);
        return error;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0 && entry->d_name != kept) {
            names.emplace_back(entry->d_name);
        }
        errno = 0;
    }
    int first_error = errno;
    ::closedir(listing);
    for (const std::string& name : names) {
        const int error = remove_tree_at(folder_fd, name);
        if (error && !first_error) first_error = error;
    }
    return first_error;
}

int remove_tree_at(int parent_fd, const std::string& name) {
    struct stat st;
    if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parent_fd, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
        return 0;
    }
    const int folder_fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder_fd < 0) return errno;
    const int emptied = empty_folder_but(folder_fd, {});
    ::close(folder_fd);
    if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return emptied ? emptied : errno;
    return 0;
}

}  // namespace pellora::start
