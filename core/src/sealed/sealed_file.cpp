/*
 * Turns JSON text into a File and back, judges the key-derivation parameters, and builds the
 * associated data that ties a ciphertext to its tag and parameters. Reading checks shape alone:
 * numbers out of bounds or a salt that is not hex still parse, and check_kdf must be asked
 * separately. The strings pass through reading, writing and sealed_aad unchanged.
 */
#include "sealed/sealed_file.hpp"

#include "addr/quoted.hpp"
#include "json/decode.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "said/said.hpp"
#include "text/hex.hpp"

namespace pellora::sealed {
namespace {

Result<void> read_kdf(const json::Value& v, Kdf& out) {
    // This order is also the order of the values when the record comes as an array.
    return json::read_record(v, "struct Kdf",
                             {json::field("alg", out.alg), json::field("m_kib", out.m_kib), json::field("t", out.t),
                              json::field("p", out.p), json::field("salt", out.salt)});
}

Result<void> read_file(const json::Value& v, File& out) {
    return json::read_record(v, "struct File",
                             {json::field("format", out.format), json::field("kdf", out.kdf, read_kdf),
                              json::field("nonce", out.nonce), json::field("ciphertext", out.ciphertext)});
}

}  // namespace

std::optional<File> parse_sealed_file(std::string_view bytes) {
    auto file = json::parse_as<File>(bytes, read_file);
    if (!file) return std::nullopt;
    return std::move(*file);
}

std::string sealed_file_text(const File& file) {
    json::Writer w(json::Layout::pretty);
    w.begin_object();
    w.member("format", file.format);
    w.key("kdf").begin_object();
    w.member("alg", file.kdf.alg).member("m_kib", file.kdf.m_kib).member("t", file.kdf.t).member("p", file.kdf.p);
    w.member("salt", file.kdf.salt);
    w.end_object();
    w.member("nonce", file.nonce).member("ciphertext", file.ciphertext);
    w.end_object();
    return w.take();
}

Result<void> check_kdf(const Kdf& kdf) {
    // Judged first, so a foreign alg is named even when the numbers are out of bounds too.
    if (kdf.alg != written_alg)
        return fail("the vault uses " + pellora::addr::quoted_marks_escaped(kdf.alg) +
                    ", which this version does not accept");
    const bool in_bounds = kdf.m_kib >= least_m_kib && kdf.m_kib <= most_m_kib && kdf.t >= least_t && kdf.t <= most_t &&
                           kdf.p >= least_p && kdf.p <= most_p;
    if (!in_bounds) return fail(std::string(said::vault_not_ours));
    // Decoded only to be judged: 30 digits give 15 bytes, one too few.
    auto salt = text::hex_decode(kdf.salt);
    if (!salt || salt->size() < least_salt_bytes) return fail(std::string(said::vault_not_ours));
    return ok();
}

std::string sealed_aad(std::string_view tag, const Kdf& kdf) {
    std::string aad;
    // Three 32-bit numbers need at most 30 digits and the line feeds 5, so 40 is enough.
    aad.reserve(tag.size() + kdf.alg.size() + kdf.salt.size() + 40);
    // Without separators, t = 1, p = 16 and t = 11, p = 6 would both read 116.
    aad.append(tag).append("\n").append(kdf.alg).append("\n");
    aad.append(std::to_string(kdf.m_kib)).append("\n").append(std::to_string(kdf.t)).append("\n");
    aad.append(std::to_string(kdf.p)).append("\n").append(kdf.salt);
    return aad;
}

}  // namespace pellora::sealed
