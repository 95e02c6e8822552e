// Fuzz target: the sealed-file reader and the parameter check on any bytes. What the reader accepts must be
// written back to a text that reads as the same record, and judging its parameters must never fail loudly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sealed/seal.hpp"
#include "sealed/sealed_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pellora::sealed;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto file = parse_sealed_file(text);
    if (!file) return 0;
    (void)check_kdf(file->kdf);
    (void)sealed_aad(file->format, file->kdf);
    auto again = parse_sealed_file(sealed_file_text(*file));
    if (!again || again->format != file->format || !(again->kdf == file->kdf) || again->nonce != file->nonce ||
        again->ciphertext != file->ciphertext)
        std::abort();
    // Decoding and the cipher's checks under a fixed key: any refusal is fine, a crash is not.
    Key key;
    (void)open_with_key(*file, file->format, key);
    return 0;
}
