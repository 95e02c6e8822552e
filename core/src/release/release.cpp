/*
 * Turns the body of an update manifest into one verdict on whether the release it lists may be
 * offered. The body is parsed as JSON and narrowed to the entry of one id; that entry's fields are
 * then rebuilt into a fixed text, checked against an Ed25519 signature under one of the given
 * keys, and only then compared by version with the running program. Key lists are parsed here too,
 * and each key must hash to the id written beside it. The one state kept between calls is a
 * mutex-guarded cache of OpenSSL key objects.
 */
#include "release/release.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>

#include "json/reader.hpp"
#include "said/said.hpp"
#include "text/ascii.hpp"
#include "text/hex.hpp"
#include "text/white_space.hpp"

namespace pellora::release {

std::string_view verdict_sentence(UpdateVerdict verdict) {
    switch (verdict) {
        case UpdateVerdict::offer: return {};
        case UpdateVerdict::no_entry: return said::update_no_entry;
        case UpdateVerdict::no_sig: return said::update_no_sig;
        case UpdateVerdict::untrusted_key: return said::update_unknown_key;
        case UpdateVerdict::bad_sig: return said::update_bad_sig;
        case UpdateVerdict::same: return said::update_same;
        case UpdateVerdict::older: return said::update_older;
        case UpdateVerdict::no_file: return said::update_no_file;
    }
    // Reached only by a value that is none of the enumerators; it reads like offer, as an empty
    // sentence.
    return {};
}

// ---- the manifest ----

namespace {

bool read_text(const json::Value& value, std::string& out) {
    if (!value.is_string()) return false;
    out = value.text;
    return true;
}

// The parser keeps sign and magnitude apart, so -0 passes as 0 while -5 is refused. A fraction or
// a quoted number is not of the integer kind and fails as well.
bool read_size(const json::Value& value, std::uint64_t& out) {
    if (value.kind != json::Kind::integer || (value.negative && value.magnitude != 0)) return false;
    out = value.magnitude;
    return true;
}

// The field of the array form at `index`: id, version, file, size, sha256, sig, href.
bool read_field(std::size_t index, const json::Value& value, Bundle& out) {
    switch (index) {
        case 0: return read_text(value, out.id);
        case 1: return read_text(value, out.version);
        case 2: return read_text(value, out.file);
        case 3: return read_size(value, out.size);
        case 4: return read_text(value, out.sha256);
        case 5: return read_text(value, out.sig);
        case 6: return read_text(value, out.href);
    }
    return false;
}

// The position of a name here is the index read_field switches on, so both must change together:
// "size" is at 3, and case 3 is the one that reads a number.
constexpr std::string_view field_names[] = {"id", "version", "file", "size", "sha256", "sig", "href"};

// Reads either form of an entry. Fields that are not given keep their defaults and are not an
// error here: an array of three texts yields a bundle with size 0 and an empty sig, which
// offer_verdict later answers with no_sig.
std::optional<Bundle> read_bundle(const json::Value& value) {
    Bundle bundle;
    if (value.is_array()) {
        if (value.items.size() > std::size(field_names)) return std::nullopt;
        for (std::size_t i = 0; i < value.items.size(); ++i) {
            if (!read_field(i, value.items[i], bundle)) return std::nullopt;
        }
        return bundle;
    }
    if (!value.is_object()) return std::nullopt;
    bool seen[std::size(field_names)] = {};
    for (const auto& member : value.members) {
        auto known = std::find(std::begin(field_names), std::end(field_names), member.key);
        // Unknown keys are skipped without a look at their value, so a manifest may carry
        // additional members; only a known key can spoil the entry.
        if (known == std::end(field_names)) continue;
        const auto index = static_cast<std::size_t>(known - std::begin(field_names));
        if (seen[index] || !read_field(index, member.value, bundle)) return std::nullopt;
        seen[index] = true;
    }
    return bundle;
}

// The list of entries: the "apps" member of an object (absent: none), or the one element of an array.
std::optional<const json::Value*> bundle_list(const json::Value& manifest) {
    // Static because its address is returned: the caller reads the list after this function has
    // ended. The other results point into `manifest`, which must therefore outlive them.
    static const json::Value empty_list = [] {
        json::Value v;
        v.kind = json::Kind::array;
        return v;
    }();
    if (manifest.is_object()) {
        const json::Value* apps = &empty_list;
        bool seen = false;
        for (const auto& member : manifest.members) {
            if (member.key != "apps") continue;
            if (seen) return std::nullopt;
            seen = true;
            apps = &member.value;
        }
        // The value of "apps" is handed on whatever its kind; read_manifest is what refuses one
        // that is not an array.
        return apps;
    }
    if (manifest.is_array()) {
        if (manifest.items.empty()) return &empty_list;
        if (manifest.items.size() > 1) return std::nullopt;
        return &manifest.items[0];
    }
    return std::nullopt;
}

}  // namespace

std::optional<Bundle> read_manifest(std::string_view body, std::string_view app_id) {
    auto manifest = json::parse(body);
    if (!manifest) return std::nullopt;
    auto list = bundle_list(*manifest);
    if (!list || !(*list)->is_array()) return std::nullopt;
    // Every entry must read, even after the one picked: a manifest with one bad entry is no manifest.
    std::optional<Bundle> picked;
    for (const auto& item : (*list)->items) {
        auto bundle = read_bundle(item);
        if (!bundle) return std::nullopt;
        // The id is compared byte for byte. Once an entry is picked, later ones with the same id
        // are still read but cannot replace it.
        if (!picked && bundle->id == app_id) picked = std::move(*bundle);
    }
    return picked;
}

// ---- keys and signatures ----

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(bytes.data(), bytes.size(), digest.data());
    return text::hex_encode(digest);
}

std::string sha256_hex(std::string_view bytes) {
    return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<ReleaseKey> release_keys_from(std::string_view text) {
    std::vector<ReleaseKey> keys;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline leaves `text` empty, which ends the loop; otherwise the
        // text moves on past the newline.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = text::trim_white_space(line);
        if (line.empty() || line.front() == '#') continue;
        // The first space parts id from key, so a line with only a tab between them is dropped.
        // Further white space before the key is trimmed off.
        const auto space = line.find(' ');
        if (space == std::string_view::npos) continue;
        auto key = text::hex_decode(text::trim_white_space(line.substr(space + 1)));
        if (!key || key->size() != 32) continue;
        // Eight hex digits are the first 4 bytes of the digest. The comparison is exact, so an id
        // written with upper-case letters does not match.
        const std::string id = sha256_hex(*key).substr(0, 8);
        if (line.substr(0, space) != id) continue;
        ReleaseKey release_key{id, {}};
        std::copy(key->begin(), key->end(), release_key.public_key.begin());
        keys.push_back(std::move(release_key));
    }
    return keys;
}

namespace {

// 1 to 32 lower-case ASCII letters, digits and "-", not starting with "-".
bool release_id_in_form(std::string_view id) {
    if (id.empty() || id.size() > 32 || id.front() == '-') return false;
    return std::all_of(id.begin(), id.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || text::is_ascii_digit(c) || c == '-'; });
}

// Neither a line break nor "=" is among the allowed characters, so a version cannot add a line of
// its own to the text that signed_release_text builds.
bool version_in_form(std::string_view version) {
    if (version.empty() || version.size() > 40) return false;
    return std::all_of(version.begin(), version.end(), [](char c) {
        return text::is_ascii_alnum(c) || std::string_view(".+:_ -").find(c) != std::string_view::npos;
    });
}

bool digest_in_form(std::string_view digest) {
    return digest.size() == 64 && std::all_of(digest.begin(), digest.end(),
                                              [](char c) { return text::is_ascii_digit(c) || (c >= 'a' && c <= 'f'); });
}

using Ed25519Key = std::shared_ptr<EVP_PKEY>;

// The OpenSSL key object of a trusted key. Making one costs OpenSSL 3.0 about half as much as the
// verification itself, and the same few keys judge every manifest, so each is made once; a key object is
// only read once made, so verifications on several threads may share it.
Ed25519Key ed25519_key(std::span<const std::uint8_t, 32> key) {
    static std::mutex mutex;
    static std::map<std::array<std::uint8_t, 32>, Ed25519Key> made;
    std::array<std::uint8_t, 32> bytes;
    std::copy(key.begin(), key.end(), bytes.begin());
    // Held while the key object is made, so two threads asking for the same new key do not both
    // make it.
    std::lock_guard lock(mutex);
    if (auto found = made.find(bytes); found != made.end()) return found->second;
    // A failed creation is not stored, so the next call with that key tries again.
    Ed25519Key pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
    if (!pkey) return nullptr;
    // Only the keys of key lists count; a program that meets ever more of them starts over rather than grow.
    if (made.size() >= 64) made.clear();
    // The map holds just one reference: emptying it does not free a key object that a running
    // verification still shares.
    made.emplace(bytes, pkey);
    return pkey;
}

bool ed25519_verifies(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> signature,
                      std::string_view message) {
    const Ed25519Key pkey = ed25519_key(key);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing; OpenSSL takes the whole message in
    // the single EVP_DigestVerify call below.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Only 1 means the signature matches. A mismatch gives 0 and other errors may give a negative
    // value, so testing for non-zero would accept errors.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

// The signer must produce exactly these bytes, including the order of the lines and the final
// newline; any change to the layout makes existing signatures fail. The form checks come first so
// that each field stays on its own line.
std::optional<std::string> signed_release_text(const Bundle& bundle) {
    if (!release_id_in_form(bundle.id) || !version_in_form(bundle.version) || !digest_in_form(bundle.sha256) ||
        bundle.size == 0) {
        return std::nullopt;
    }
    return "qvx-app-release-v1\napp=" + bundle.id + "\nversion=" + bundle.version + "\nsha256=" + bundle.sha256 +
           "\nsize=" + std::to_string(bundle.size) + "\n";
}

// The order of the checks decides the answer: same, older and no_file are given only to an entry
// whose signature has verified, so an unsigned older release yields no_sig.
UpdateVerdict offer_verdict(const Bundle& bundle, std::string_view running_version, std::span<const ReleaseKey> keys) {
    if (bundle.sig.empty()) return UpdateVerdict::no_sig;
    const auto dot = bundle.sig.find('.');
    if (dot == std::string::npos) return UpdateVerdict::bad_sig;
    const std::string_view key_id = std::string_view(bundle.sig).substr(0, dot);
    // Only the first key with the id is tried, even when a later one carries the same id.
    auto key = std::find_if(keys.begin(), keys.end(), [&](const ReleaseKey& k) { return k.id == key_id; });
    if (key == keys.end()) return UpdateVerdict::untrusted_key;
    auto signature = text::hex_decode(std::string_view(bundle.sig).substr(dot + 1));
    // An Ed25519 signature is 64 bytes, so 128 hex digits must follow the dot.
    if (!signature || signature->size() != 64) return UpdateVerdict::bad_sig;
    auto signed_text = signed_release_text(bundle);
    if (!signed_text) return UpdateVerdict::bad_sig;
    if (!ed25519_verifies(key->public_key, *signature, *signed_text)) return UpdateVerdict::bad_sig;
    if (version_newer(bundle.version, running_version)) {
        return bundle.file.empty() || bundle.href.empty() ? UpdateVerdict::no_file : UpdateVerdict::offer;
    }
    if (version_newer(running_version, bundle.version)) return UpdateVerdict::older;
    // Neither side is newer, which does not require equal texts: "1.2" and "1.2.0-beta" both count
    // as 1.2.0 and end here.
    return UpdateVerdict::same;
}

// ---- version order ----

std::vector<std::uint64_t> version_parts(std::string_view version) {
    version = text::trim_white_space(version);
    while (!version.empty() && (version.front() == 'v' || version.front() == 'V')) version.remove_prefix(1);
    // Everything from the first "-", "+" or space on is cut, so pre-release and build suffixes
    // have no part in the order.
    version = version.substr(0, version.find_first_of("-+ "));
    std::vector<std::uint64_t> parts;
    while (true) {
        const auto dot = version.find('.');
        const std::string_view piece = version.substr(0, dot);
        std::uint64_t number = 0;
        // A piece that is empty or not all digits counts as 0 and keeps its place: "1.x.3" gives
        // {1, 0, 3}, and an empty version gives {0}.
        const bool digits = !piece.empty() && std::all_of(piece.begin(), piece.end(), text::is_ascii_digit);
        if (digits) {
            auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
            // A number too large for 64 bits also counts as 0.
            if (error != std::errc{} || end != piece.data() + piece.size()) number = 0;
        }
        parts.push_back(number);
        if (dot == std::string_view::npos) break;
        version.remove_prefix(dot + 1);
    }
    return parts;
}

bool version_newer(std::string_view a, std::string_view b) {
    auto left = version_parts(a);
    auto right = version_parts(b);
    const auto length = std::max(left.size(), right.size());
    // Vectors compare element by element, and a longer one beats its own prefix. Padding with
    // zeros stops {1, 2, 0} from ranking above {1, 2}, while 1.10 still beats 1.9 because 10 > 9
    // as numbers.
    left.resize(length, 0);
    right.resize(length, 0);
    return left > right;
}

}  // namespace pellora::release
