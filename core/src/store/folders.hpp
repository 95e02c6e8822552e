#pragma once
// Creating a file's folder with every missing folder above it, as the store files need before a write.
#include <filesystem>

#include "result/result.hpp"

namespace pellora::store {

// Nothing, or "cannot create {folder}: {system error}". An existing folder is no error; an empty path (a
// file in the current folder) needs nothing.
Result<void> create_folders(const std::filesystem::path& folder);

}  // namespace pellora::store
