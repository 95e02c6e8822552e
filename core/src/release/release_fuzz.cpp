// A manifest comes from an update source: any bytes are judged without harm, and an entry that is picked
// reads again the same from the array form it is written back in.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "release/release.hpp"

namespace {

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            static const char digits[] = "0123456789abcdef";
            out += "\\u00";
            out += digits[c >> 4];
            out += digits[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pellora::release;
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto bundle = read_manifest(body, "desktop");
    if (!bundle) return 0;
    (void)offer_verdict(*bundle, "0.9.7", {});
    (void)version_newer(bundle->version, "0.9.7");
    const std::string again = "[[[" + quoted(bundle->id) + "," + quoted(bundle->version) + "," + quoted(bundle->file) +
                              "," + std::to_string(bundle->size) + "," + quoted(bundle->sha256) + "," +
                              quoted(bundle->sig) + "," + quoted(bundle->href) + "]]]";
    if (read_manifest(again, "desktop") != bundle) std::abort();
    return 0;
}
