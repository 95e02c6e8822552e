#pragma once
// A credential store kept in a file, for tests whose processes are killed: what a killed process had kept is
// still there for the test to look at, as it would be in the system's keyring. Each change is one line
// appended and flushed to the disk before the call returns ("target<TAB>hex of the blob", or "-" for a
// removal); the file read from the start gives what the store holds.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "cred/credential_store.hpp"
#include "cred/credentials.hpp"
#include "text/hex.hpp"

namespace import_test {

// Target -> blob, as the file says now.
inline std::map<std::string, std::vector<std::uint8_t>> read_file_store(const std::string& path) {
    std::map<std::string, std::vector<std::uint8_t>> held;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;  // a line cut short by a kill
        const std::string target = line.substr(0, tab);
        const std::string value = line.substr(tab + 1);
        if (value == "-") {
            held.erase(target);
        } else if (auto blob = pellora::text::hex_decode(value)) {
            held[target] = std::move(*blob);
        }
    }
    return held;
}

class FileStore final : public pellora::cred::CredentialStore {
public:
    explicit FileStore(std::string path) : path_(std::move(path)), held_(read_file_store(path_)) {}

    std::optional<pellora::cred::StoreFailure> write(const pellora::cred::CredentialRecord& record,
                                                     const std::vector<std::uint8_t>& blob) override {
        std::lock_guard lock(mutex_);
        append(record.target + "\t" + pellora::text::hex_encode(blob) + "\n");
        held_[record.target] = blob;
        return std::nullopt;
    }
    std::variant<pellora::cred::SecretBytes, pellora::cred::StoreFailure> read(const std::string& target) override {
        std::lock_guard lock(mutex_);
        auto found = held_.find(target);
        if (found == held_.end()) return pellora::cred::not_found_failure();
        return pellora::cred::SecretBytes(found->second);
    }
    std::optional<pellora::cred::StoreFailure> remove(const std::string& target) override {
        std::lock_guard lock(mutex_);
        if (held_.erase(target) == 0) return pellora::cred::not_found_failure();
        append(target + "\t-\n");
        return std::nullopt;
    }

private:
    void append(const std::string& line) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return;
        (void)!::write(fd, line.data(), line.size());
        ::fsync(fd);
        ::close(fd);
    }

    std::mutex mutex_;
    std::string path_;
    std::map<std::string, std::vector<std::uint8_t>> held_;
};

}  // namespace import_test
