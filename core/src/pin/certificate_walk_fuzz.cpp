// Any bytes a server sends as its certificate go through the walk to its key.
#include "pin/certificate_walk.hpp"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const pellora::pin::Bytes input(data, size);
    if (const auto key = pellora::pin::find_subject_public_key_info(input)) {
        // The key element always lies inside the certificate and starts with a SEQUENCE tag.
        if (key->data() < data || key->data() + key->size() > data + size || (*key)[0] != 0x30) std::abort();
    }
    (void)pellora::pin::seen_of_certificate(input);
    return 0;
}
