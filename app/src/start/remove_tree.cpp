/*
 * Takes a tree down depth first through two functions that call each other: one removes a single
 * entry, the other goes through an open folder's names. A failure is remembered while the siblings
 * are still tried, but ECANCELED ends the whole walk at once.
 */
#include "start/remove_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/folder.hpp"

namespace pellora::start {

// Folders are opened with O_NOFOLLOW, so that a folder swapped for a link between the look and the
// descent is refused rather than followed.
int empty_folder_but(int folder_fd, const std::string& kept, const GoOn& go_on) {
    const os::FolderNames listed = os::names_in(folder_fd);
    int first_error = listed.error;
    for (const std::string& name : listed.names) {
        if (name == kept) continue;
        const int error = remove_tree_at(folder_fd, name, go_on);
        if (error == ECANCELED) return error;
        if (error && !first_error) first_error = error;
    }
    return first_error;
}

int remove_tree_at(int parent_fd, const std::string& name, const GoOn& go_on) {
    if (go_on && !go_on()) return ECANCELED;
    struct stat st;
    if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parent_fd, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
        return 0;
    }
    const int folder_fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder_fd < 0) return errno == ENOENT ? 0 : errno;
    // The empty `kept` matches no entry, so everything inside goes.
    const int emptied = empty_folder_but(folder_fd, {}, go_on);
    ::close(folder_fd);
    if (emptied == ECANCELED || (go_on && !go_on())) return ECANCELED;
    // A folder left non-empty would report only ENOTEMPTY here, so the earlier error that caused
    // it is given instead. If the folder goes after all, that earlier error no longer counts.
    if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return emptied ? emptied : errno;
    return 0;
}

}  // namespace pellora::start
