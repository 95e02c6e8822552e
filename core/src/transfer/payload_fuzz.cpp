// An export's plaintext comes from whoever sealed the file: any text is read without harm, and a payload that
// reads is written back to a text that reads as the same payload.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transfer/payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pellora::transfer;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto payload = read_payload(text);
    if (!payload) return 0;
    auto again = read_payload(payload_text(*payload));
    if (!again || again->entries != payload->entries || again->passwords.size() != payload->passwords.size())
        std::abort();
    for (const auto& [id, password] : payload->passwords)
        if (!again->passwords.contains(id) || again->passwords.at(id).text() != password.text()) std::abort();
    return 0;
}
