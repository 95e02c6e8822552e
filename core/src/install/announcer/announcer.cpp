// A new version for the install tests that announces itself as the product does (its arguments into "args", then
// the start marker, both in "data/updates" beside its executable), and that runs whatever the mode it is given: a
// compiled program, which the system starts without the user reading it, where a script would be read by its
// interpreter. Started without the hand-over's arguments, it ends at once.
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "--update-token") return 0;
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return 1;
    const std::filesystem::path updates = exe.parent_path() / "data" / "updates";
    std::ofstream(updates / "args") << argv[1] << "\n" << argv[2] << "\n";
    std::ofstream(updates / ("started-" + std::string(argv[2]))) << "started";
    return 0;
}
