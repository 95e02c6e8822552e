#pragma once
// update_install: the release the person accepted in the offer dialog, asked for again, downloaded into the
// folder "updates", held to its signed size and digest, and put in place of the running executable. On success
// the new version runs and announced itself, and this process ends 400 ms after answering.
//
// One install at a time per program and per data folder: the executable's install lock beside it (its name with
// ".lock" appended) and the lock file "update.lock" in the data folder are held from the first step to the end of the
// process (after a success) or of the command, and a second install meanwhile is refused untouched, whatever data
// folder its launcher uses. Neither is waited for.
//
// The end of the process (a close, SIGTERM) while the release is still fetched or checked stops the install:
// nothing is installed and nothing is left of the download. Once the swap has begun, the end waits for its
// hand-over or its roll back.
//
// What an install that was killed left behind (a download, a copy beside the executable) goes at the next
// install, and at the next start when no install runs then.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/command.hpp"
#include "install/install.hpp"
#include "state/app_state.hpp"
#include "update/fetch.hpp"

namespace pellora::commands {

boost::asio::awaitable<Outcome> update_install(const Caller& caller, state::AppState& state, std::string version,
                                               std::string sha256);

// The same with the waits of the hand-over and the download's pace given: tests shorten them.
boost::asio::awaitable<Outcome> update_install_timed(const Caller& caller, state::AppState& state, std::string version,
                                                     std::string sha256, install::InstallTiming timing,
                                                     update::DownloadPace pace = {});

// At start: removes what killed installs left behind (install::remove_leftovers), unless an install runs now, into
// this executable or from this data folder.
void remove_install_leftovers(const std::filesystem::path& data_folder,
                              const std::optional<std::filesystem::path>& executable);

}  // namespace pellora::commands
