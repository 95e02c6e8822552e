#include "transfer/export_file.hpp"

#include "said/said.hpp"

namespace pellora::transfer {
namespace {

// Characters as Unicode scalar values: every byte that does not continue a UTF-8 sequence starts one.
std::size_t scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char byte : text)
        if ((byte & 0xC0) != 0x80) ++count;
    return count;
}

const sealed::OpenWords& export_words() {
    static const sealed::OpenWords words{
        std::string(said::export_not_ours),
        [](std::string_view) { return std::string(said::export_not_ours); },
        std::string(said::export_wrong),
    };
    return words;
}

}  // namespace

Result<std::string> seal_export(const Payload& payload, std::string_view passphrase,
                                const sealed::RandomSource& random) {
    if (scalar_count(passphrase) < least_passphrase_chars)
        return fail(std::string(said::export_passphrase_short) + " " + std::to_string(least_passphrase_chars));
    std::string text = payload_text(payload);
    // The text's own buffer is overwritten as soon as it is copied into the one that is sealed.
    cred::SecretBytes plaintext = sealed::sealable_copy(text);
    cred::wipe(text);
    auto sealed =
        sealed::seal_new(sealed::export_tag, passphrase, std::move(plaintext), random, "cannot seal the export");
    if (!sealed) return sealed.failure();
    return std::move(sealed->text);
}

Result<Payload> open_export(std::string_view text, std::string_view passphrase) {
    auto opened = sealed::open_sealed(text, sealed::export_tag, passphrase, export_words());
    if (!opened) return opened.failure();
    auto payload = read_payload(opened->plaintext.text());
    if (!payload) return fail(said::export_wrong);
    return payload;
}

}  // namespace pellora::transfer
