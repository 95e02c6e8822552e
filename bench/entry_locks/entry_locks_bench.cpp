// The entry locks an import of 10,000 entries takes: one take of 10,000 ids and their release, as the program takes
// them (open-file-description locks on bytes of one lock file), beside the other sound form, a lock file per id
// (each opened as every lock file is, then flock: 10,000 files left in the data folder for good), measured in the
// same run. Goal: the take of 10,000 within 1.5 times the lock files', small beside the import's own writes.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "benchkit/benchkit.hpp"
#include "book/entry_locks.hpp"
#include "store/lock_file.hpp"

namespace {

using namespace pellora;
namespace fs = std::filesystem;

std::vector<std::string> ids(int count) {
    std::vector<std::string> out;
    char id[17];
    for (int i = 0; i < count; ++i) {
        std::snprintf(id, sizeof id, "%016x", i * 2654435761u);
        out.emplace_back(id);
    }
    return out;
}

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / ("pellora-entry-locks-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "per-id");
    const fs::path book_path = dir / "addressbook.json";
    benchkit::Report report("entry locks");
    for (const int count : {1, 400, 10000}) {
        const std::vector<std::string> all = ids(count);
        auto ours = benchkit::measure([&] {
            auto locks = book::lock_entries(book_path, all);
            if (!locks) std::fprintf(stderr, "%s\n", locks.error().c_str());
        });
        report.time("byte locks of one file: take and release " + std::to_string(count), ours);
        auto per_file = benchkit::measure([&] {
            std::vector<int> fds;
            fds.reserve(all.size());
            for (const std::string& id : all) {
                const std::string name = (dir / "per-id" / (id + ".lock")).string();
                const int fd = store::open_lock_file(AT_FDCWD, name.c_str(), store::LockOpen::create);
                if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) std::perror(name.c_str());
                fds.push_back(fd);
            }
            for (const int fd : fds) ::close(fd);
        });
        report.time("a lock file per id: take and release " + std::to_string(count), per_file);
        report.ratio("byte locks / lock files, " + std::to_string(count), ours, per_file,
                     count == 10000 ? "goal <= 1.5" : "");
    }
    report.print();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}
