#pragma once
// The application's identity, shared by the application context and by the program's own code.

#include "product/product.hpp"

namespace config {

inline constexpr const char* product_name = pellora::product::name;
inline constexpr const char* identifier = "id.kelvra.qvx.pellora";
inline constexpr const char* package_name = "pellora";
// Semantic version 0.9.7 with build metadata "2c3892d7".
inline constexpr const char* full_version = "0.9.7+2c3892d7";
inline constexpr const char* version = "0.9.7";
inline constexpr const char* build = "2c3892d7";

}  // namespace config
