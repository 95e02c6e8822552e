#pragma once
// Letter case as protocols and file formats mean it: only A-Z and a-z, whatever locale the process runs in
// (GTK sets the process locale from the desktop, so the C library's tolower is no help here).
//
//   if (text::equals_ignoring_ascii_case(name, "Content-Type")) …
//   std::string key = text::ascii_lower(host);  // "Router.LAN" -> "router.lan"; "É" stays "É"
#include <string>
#include <string_view>

namespace pellora::text {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_alnum(char c) { return is_ascii_digit(c) || is_ascii_letter(c); }

}  // namespace pellora::text
