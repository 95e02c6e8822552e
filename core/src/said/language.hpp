#pragma once
// The language a person reads Pellora in. The page and the command line name it by its code; native text,
// menus and the proxy's own pages take this type.
#include <string_view>

namespace pellora::said {

enum class Language { english, indonesian };

// Exactly "id" selects Indonesian; any other text ("ID", "id-ID", "en", "") is English.
constexpr Language language_of(std::string_view code) {
    return code == "id" ? Language::indonesian : Language::english;
}

// "id" or "en".
constexpr std::string_view code_of(Language language) { return language == Language::indonesian ? "id" : "en"; }

}  // namespace pellora::said
