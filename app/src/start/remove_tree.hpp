#pragma once
// Deleting a folder with everything in it, relative to an open folder and never through a link: a link met
// anywhere is removed as a link, and what it points to is not touched. What another deleter removed meanwhile
// counts as gone.
#include <functional>
#include <string>

namespace pellora::start {

// Asked before every single removal; false stops the walk (it then gives ECANCELED). Empty: always go on.
using GoOn = std::function<bool()>;

// Removes the entry `name` of the open folder `parent_fd`. Gives 0 when it is gone, else the error number of
// the first step that failed (the rest is still tried, so that as much as possible goes).
int remove_tree_at(int parent_fd, const std::string& name, const GoOn& go_on = {});

// Removes everything in the open folder `folder_fd` but the entry `kept`, in the same way. Gives 0 when all
// else is gone, else the error number of the first step that failed.
int empty_folder_but(int folder_fd, const std::string& kept, const GoOn& go_on = {});

}  // namespace pellora::start
