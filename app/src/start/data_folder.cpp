#include "start/data_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "config/identity.hpp"
#include "os/error.hpp"
#include "text/utf8.hpp"

namespace pellora::start {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// Like `mkdir -p`, keeping the system's own error: the folder itself is tried first, its parents only when
// they are missing.
std::optional<int> make_folders(const fs::path& folder) {
    if (folder.empty()) return std::nullopt;
    if (::mkdir(folder.c_str(), 0777) == 0) return std::nullopt;
    int error = errno;
    if (error == ENOENT && folder.has_parent_path() && folder.parent_path() != folder) {
        if (auto parent_error = make_folders(folder.parent_path())) return parent_error;
        if (::mkdir(folder.c_str(), 0777) == 0) return std::nullopt;
        error = errno;
    }
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return error;
}

std::optional<std::string> write_probe(const fs::path& probe) {
    // Without waiting: a named pipe left at the probe's name must not hold up the start.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0) return os::error_text(errno);
    const bool written = ::write(fd, "x", 1) == 1;
    const int write_error = errno;
    if (::close(fd) != 0 && written) return os::error_text(errno);
    if (!written) return os::error_text(write_error);
    return std::nullopt;
}

// A variable's folder, when it names one wherever the program was started from: a relative value would make
// the data folder depend on the working folder, so it counts as unset, as the XDG rules say.
std::optional<fs::path> absolute_folder(const std::optional<std::string>& value) {
    if (!value || !fs::path(*value).is_absolute()) return std::nullopt;
    return fs::path(*value);
}

std::optional<fs::path> per_user_parent(const Surroundings& around) {
    if (auto local_app_data = absolute_folder(around.local_app_data)) return local_app_data;
    if (auto xdg_data_home = absolute_folder(around.xdg_data_home)) return xdg_data_home;
    if (auto home = absolute_folder(around.home)) return *home / ".local" / "share";
    return std::nullopt;
}

}  // namespace

Surroundings read_surroundings(const std::optional<fs::path>& executable) {
    return Surroundings{executable, environment("LOCALAPPDATA"), environment("XDG_DATA_HOME"), environment("HOME")};
}

std::optional<std::string> write_test(const fs::path& folder) {
    if (auto error = make_folders(folder)) return os::error_text(*error);
    const fs::path probe = folder / (".write-test-" + std::to_string(::getpid()));
    if (auto error = write_probe(probe)) return error;
    if (::unlink(probe.c_str()) != 0) return os::error_text(errno);
    return std::nullopt;
}

std::variant<DataFolder, std::string> choose_data_folder(const Surroundings& around) {
    std::string reason;
    if (around.executable && around.executable->has_parent_path()) {
        const fs::path beside = around.executable->parent_path() / "data";
        auto error = write_test(beside);
        if (!error) return DataFolder{beside, true, std::nullopt};
        reason = path_text(beside) + " cannot be written (" + *error + ")";
    } else {
        reason = "the exe's own folder is unknown";
    }

    auto parent = per_user_parent(around);
    // The sentence keeps the name the person's system documentation uses for the per-user location.
    if (!parent) return reason + ", and %LOCALAPPDATA% is not set";
    const fs::path per_user = *parent / std::string(config::product_name);
    auto error = write_test(per_user);
    if (!error) return DataFolder{per_user, false, reason};
    return reason + ", and " + path_text(per_user) + " cannot be written either (" + *error + ")";
}

std::string nowhere_to_keep_message(const std::string& fatal_sentence) {
    return std::string(config::product_name) + " has nowhere to keep its address book and settings:\n\n" +
           fatal_sentence;
}

std::string path_text(const fs::path& path) { return text::lossy_utf8(path.native()); }

}  // namespace pellora::start
