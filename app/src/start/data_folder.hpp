#pragma once
// Choosing the one folder that holds every file of the application, at every start.
//
// The folder "data" beside the executable wins when it can be written, so that a portable copy carries its
// data along; otherwise the per-user folder. The per-user folder's parent is $LOCALAPPDATA when set, else
// $XDG_DATA_HOME, else $HOME/.local/share (a variable holding a relative path counts as unset); the folder
// itself is named by the product name.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace pellora::start {

struct DataFolder {
    std::filesystem::path path;
    bool portable = false;
    std::optional<std::string> why_not_portable;  // absent when portable
};

// What the choice reads from the process's surroundings; main fills it in, tests make their own.
struct Surroundings {
    std::optional<std::filesystem::path> executable;  // absent when the running executable cannot be found
    std::optional<std::string> local_app_data;        // $LOCALAPPDATA
    std::optional<std::string> xdg_data_home;         // $XDG_DATA_HOME
    std::optional<std::string> home;                  // $HOME
};

Surroundings read_surroundings(const std::optional<std::filesystem::path>& executable);

// Nothing when the folder can be written (made with its parents, a probe file written and deleted), else the
// system's description of the first step that failed. A folder it made stays when a later step fails.
std::optional<std::string> write_test(const std::filesystem::path& folder);

// The chosen folder, or the fatal sentence when no folder can be written.
std::variant<DataFolder, std::string> choose_data_folder(const Surroundings& around);

// The text of the message shown when no folder can be written.
std::string nowhere_to_keep_message(const std::string& fatal_sentence);

// A path as text: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace pellora::start
