#pragma once
// The names in an open folder, as every walk over a folder's entries reads them.
//
//   const os::FolderNames listed = os::names_in(folder.get());
//   for (const std::string& name : listed.names) … ;
//   if (listed.error) … the listing stopped early: what it had read is in names …
#include <string>
#include <vector>

namespace pellora::os {

struct FolderNames {
    std::vector<std::string> names;  // "." and ".." left out, in the order the system lists them
    int error = 0;                   // 0, or the error number of the step that stopped the listing
};

// Lists the open folder `folder_fd` from its beginning, through a second descriptor of it (close-on-exec), so that
// the caller's stays open.
FolderNames names_in(int folder_fd);

}  // namespace pellora::os
