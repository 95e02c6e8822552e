#pragma once
// The page's files, packed with brotli when the executable is built, and served from memory.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace desktop {

// One packed file: its brotli stream as it sits in the executable.
struct PackedAsset {
    const unsigned char* data;
    std::size_t size;
};

// Key: the file's path below the page folder with a leading "/" ("/index.html").
using AssetTable = std::map<std::string, PackedAsset, std::less<>>;

// Unpacks one brotli stream; nothing when the stream is damaged.
std::optional<std::string> unpack_brotli(const unsigned char* data, std::size_t size);

// The Content-Type sent for a file, chosen by its extension.
std::string content_type_for(std::string_view key);

}  // namespace desktop
