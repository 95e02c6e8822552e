#pragma once
// Small helpers for tests: a temporary folder removed afterwards, whole-file reads and writes, and the
// paths of the source tree and of the programs this build made.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace testkit {

// Whether this build runs under a sanitizer, which checks what the code touches and runs it several times slower:
// what a loaded PC manages within a deadline is the optimized build's to show.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif

// A fresh folder under the system's temporary folder, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// A loopback port on which nothing listens: bound, then closed again.
std::uint16_t closed_loopback_port();

// Leaves a lock of the shared state as a holder that failed while holding it leaves it: taken, then an
// exception unwinds through the holder.
template <class Lock>
void fail_while_holding(Lock& lock) {
    try {
        auto held = lock.lock();
        throw std::runtime_error("the holder failed");
    } catch (const std::runtime_error&) {}
}

// Looks at the condition every 10 ms until it holds or the limit has passed; whether it held. The wait ends as
// soon as it holds: the limit, a minute unless given, is only for what never comes, and leaves a machine busy
// with other work all the room it needs.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(60));

std::filesystem::path source_dir();  // the repository's top folder
std::filesystem::path binary_dir();  // the build folder

}  // namespace testkit
