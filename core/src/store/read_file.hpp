#pragma once
// Reading a store file whole, telling a missing file apart from one that cannot be read.
//
//   auto bytes = store::read_store_file(path);
//   if (!bytes) return bytes.failure();          // "cannot read {path}: {system error}"
//   if (!*bytes) return defaults;                // the file (or its folder) does not exist
//   parse(**bytes);
//
//   auto bounded = store::read_store_file(path, 64 << 20);   // a larger file: "… File too large (os error 27)"
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "result/result.hpp"

namespace pellora::store {

inline constexpr std::uint64_t any_size = std::numeric_limits<std::uint64_t>::max();

// The file's bytes; no value when the file or its folder does not exist. Only a regular file is read (links
// followed): a folder is refused as "Is a directory", a named pipe, socket or device as "Invalid argument",
// without waiting on it. A file of more than `most_bytes` is refused as "File too large" from its size alone,
// before a byte is read, and so is one that grows past it while it is read.
Result<std::optional<std::string>> read_store_file(const std::filesystem::path& path,
                                                   std::uint64_t most_bytes = any_size);

}  // namespace pellora::store
