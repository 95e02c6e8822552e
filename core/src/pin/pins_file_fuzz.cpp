// Any bytes found as pins-by-device.json or pins.json: a store that reads must write back to a text that
// reads as the same store and writes the same again.
#include "pin/pin_file.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto pins = pellora::pin::parse_pins_text(text)) {
        const std::string written = pellora::pin::pins_file_text(*pins);
        auto again = pellora::pin::parse_pins_text(written);
        if (!again || !(*again == *pins) || pellora::pin::pins_file_text(*again) != written) std::abort();
    } else if (pins.error().find(" at line ") == std::string::npos) {
        std::abort();  // every fault says where it was met
    }
    (void)pellora::pin::parse_legacy_pins_text(text);
    return 0;
}
