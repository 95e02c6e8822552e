#include "memory_scan.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace pellora::testing {
namespace {

struct Region {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
};

// The readable mappings but the kernel's own pages.
std::vector<Region> readable_regions() {
    std::vector<Region> regions;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, name;
        fields >> range >> perms >> offset >> device >> inode;
        std::getline(fields >> std::ws, name);
        if (perms.empty() || perms[0] != 'r' || name == "[vvar]" || name == "[vsyscall]" || name == "[vdso]") continue;
        const auto dash = range.find('-');
        regions.push_back(
            {std::stoull(range.substr(0, dash), nullptr, 16), std::stoull(range.substr(dash + 1), nullptr, 16)});
    }
    return regions;
}

std::size_t count_in(const unsigned char* data, std::size_t size, std::string_view masked_text) {
    std::size_t count = 0;
    const auto first = static_cast<unsigned char>(~static_cast<unsigned char>(masked_text[0]));
    for (std::size_t at = 0; at + masked_text.size() <= size;) {
        const void* hit = std::memchr(data + at, first, size - masked_text.size() + 1 - at);
        if (!hit) break;
        at = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data);
        bool same = true;
        for (std::size_t i = 1; i < masked_text.size() && same; ++i)
            same = static_cast<unsigned char>(~data[at + i]) == static_cast<unsigned char>(masked_text[i]);
        count += same;
        ++at;
    }
    return count;
}

}  // namespace

std::string masked(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(~static_cast<unsigned char>(c));
    return out;
}

std::size_t copies_in_memory(std::string_view masked_text) {
    if (masked_text.empty()) return 0;
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0) return 0;
    // Pieces overlap by less than the text, so that a text across two pieces is found once.
    const std::size_t overlap = masked_text.size() - 1;
    std::vector<unsigned char> piece(1 << 20);
    std::size_t count = 0;
    for (const Region& region : readable_regions()) {
        for (std::uintptr_t at = region.start; at < region.end;) {
            const std::size_t want = std::min<std::uintptr_t>(piece.size(), region.end - at);
            const ssize_t got = ::pread(mem, piece.data(), want, static_cast<off_t>(at));
            if (got <= 0) break;
            const auto size = static_cast<std::size_t>(got);
            count += count_in(piece.data(), size, masked_text);
            if (at + size >= region.end || size <= overlap) break;
            // The overlap is shorter than the text, so no hit lies wholly inside it and none is counted twice.
            at += size - overlap;
        }
    }
    std::fill(piece.begin(), piece.end(), 0);
    ::close(mem);
    return count;
}

}  // namespace pellora::testing
