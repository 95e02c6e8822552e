// settings.json may be written by another process or by hand: any text is read without harm, and settings
// that read are written back to a text that reads as the same settings.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pellora::settings;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto settings = settings_from_text(text);
    if (!settings) return 0;
    auto again = settings_from_text(settings_text(*settings));
    if (!again || !(*again == *settings)) std::abort();
    return 0;
}
