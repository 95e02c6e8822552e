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

// Counts the places in the piece where the masked text stands with `lead` bytes of the piece before it and
// `accept` agrees; `address` is where the piece lies in memory.
template <class Accept>
std::size_t count_in(const unsigned char* data, std::size_t size, std::uintptr_t address, std::string_view masked_text,
                     std::size_t lead, const Accept& accept) {
    std::size_t count = 0;
    const auto first = static_cast<unsigned char>(~static_cast<unsigned char>(masked_text[0]));
    for (std::size_t at = lead; at + masked_text.size() <= size;) {
        const void* hit = std::memchr(data + at, first, size - masked_text.size() + 1 - at);
        if (!hit) break;
        at = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data);
        bool same = true;
        for (std::size_t i = 1; i < masked_text.size() && same; ++i)
            same = static_cast<unsigned char>(~data[at + i]) == static_cast<unsigned char>(masked_text[i]);
        count += same && accept(data + at, address + at);
        ++at;
    }
    return count;
}

// The count over every readable mapping, read in pieces through /proc/self/mem.
template <class Accept>
std::size_t count_in_memory(std::string_view masked_text, std::size_t lead, const Accept& accept) {
    if (masked_text.empty()) return 0;
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0) return 0;
    // Pieces overlap by less than a hit with its lead, so that a hit across two pieces is found once.
    const std::size_t overlap = lead + masked_text.size() - 1;
    std::vector<unsigned char> piece(1 << 20);
    std::size_t count = 0;
    for (const Region& region : readable_regions()) {
        for (std::uintptr_t at = region.start; at < region.end;) {
            const std::size_t want = std::min<std::uintptr_t>(piece.size(), region.end - at);
            const ssize_t got = ::pread(mem, piece.data(), want, static_cast<off_t>(at));
            if (got <= 0) break;
            const auto size = static_cast<std::size_t>(got);
            count += count_in(piece.data(), size, at, masked_text, lead, accept);
            if (at + size >= region.end || size <= overlap) break;
            // The overlap is shorter than a hit with its lead, so none lies wholly inside it and none is counted
            // twice.
            at += size - overlap;
        }
    }
    std::fill(piece.begin(), piece.end(), 0);
    ::close(mem);
    return count;
}

}  // namespace

std::string masked(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(~static_cast<unsigned char>(c));
    return out;
}

std::size_t copies_in_memory(std::string_view masked_text) {
    return count_in_memory(masked_text, 0, [](const unsigned char*, std::uintptr_t) { return true; });
}

std::size_t strings_in_memory(std::string_view masked_text) {
    // A string this short lives in its object: the pointer to the object's own buffer, the length, then the
    // buffer with the text and the zero after it. The pointer is what tells such an object from a count of one
    // that happens to stand before some other pointer.
    std::string length;
    for (std::size_t i = 0; i < sizeof(std::uint64_t); ++i)
        length.push_back(static_cast<char>(masked_text.size() >> (8 * i)));
    const std::string shape = masked(length) + std::string(masked_text) + masked(std::string(1, '\0'));
    return count_in_memory(shape, sizeof(std::uintptr_t), [](const unsigned char* hit, std::uintptr_t address) {
        std::uintptr_t buffer = 0;
        std::memcpy(&buffer, hit - sizeof buffer, sizeof buffer);
        return buffer == address + sizeof(std::uint64_t);
    });
}

}  // namespace pellora::testing
