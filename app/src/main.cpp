#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "desktop/automation.hpp"
#include "heap_tuning.hpp"
#include "os/core_dumps.hpp"
#include "os/error.hpp"
#include "os/open_files.hpp"
#include "start/startup.hpp"

// The version marker that tools (and the updater) look for in the executable; it stands in the file exactly
// once, and nothing in the program reads it.
extern const char version_marker[];
const char version_marker[] = "QVX-PELLORA-VERSION=0.9.7;";

int main(int argc, char** argv) {
    pellora::heap::keep_large_blocks();

    // Before anything holds a password: a crash of the launcher or of a session process writes no core dump.
    // Where the system refuses, the program still runs, and says so.
    if (auto forbidden = pellora::os::forbid_core_dumps(); !forbidden)
        std::fprintf(stderr, "%s\n", forbidden.error().c_str());

    // A scan of a PC with hundreds of adapters listens on several sockets for each; a desktop starts programs
    // with a soft limit far below the hard one. Where the system refuses, the scan fits what there is.
    if (auto raised = pellora::os::raise_open_file_limit(); !raised)
        std::fprintf(stderr, "%s\n", raised.error().c_str());

    // Referring to the marker keeps the linker from dropping it.
    static_cast<void>(*static_cast<const volatile char*>(version_marker));

    // The running file's path is read once: an update may replace the file while this process runs.
    std::error_code error;
    std::optional<std::filesystem::path> executable = std::filesystem::read_symlink("/proc/self/exe", error);
    std::string executable_unknown;
    if (error) {
        executable.reset();
        executable_unknown = pellora::os::error_text(error.value());
    }

    // The word WebDriver puts before a test build's own arguments is the framework's, not the person's.
    std::vector<std::string_view> words;
    for (int i = 1; i < argc; ++i) {
        if (!desktop::is_automation_argument(argv[i])) words.emplace_back(argv[i]);
    }
    return pellora::start::start_up(words, executable, executable_unknown);
}
