#include "os/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace pellora::os {

FolderNames names_in(int folder_fd) {
    FolderNames listed;
    const int own = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);  // the listing closes the descriptor it is given
    if (own < 0) {
        listed.error = errno;
        return listed;
    }
    DIR* listing = ::fdopendir(own);
    if (!listing) {
        listed.error = errno;
        ::close(own);
        return listed;
    }
    // A duplicate shares the position with the caller's descriptor: the listing starts at the beginning.
    ::rewinddir(listing);
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (!entry) {
            listed.error = errno;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") listed.names.emplace_back(name);
    }
    ::closedir(listing);
    return listed;
}

}  // namespace pellora::os
