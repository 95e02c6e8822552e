#pragma once
// Reading a store file whole, telling a missing file apart from one that cannot be read.
//
//   auto bytes = store::read_store_file(path);
//   if (!bytes) return bytes.failure();          // "cannot read {path}: {system error}"
//   if (!*bytes) return defaults;                // the file (or its folder) does not exist
//   parse(**bytes);
#include <filesystem>
#include <optional>
#include <string>

#include "result/result.hpp"

namespace pellora::store {

// The file's bytes; no value when the file or its folder does not exist. Only a regular file is read (links
// followed): a folder is refused as "Is a directory", a named pipe, socket or device as "Invalid argument",
// without waiting on it.
Result<std::optional<std::string>> read_store_file(const std::filesystem::path& path);

}  // namespace pellora::store
