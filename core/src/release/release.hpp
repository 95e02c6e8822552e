#pragma once
// Judging what an update source offers: the manifest it answers, the release of this program in it, the
// release signature under the public keys this executable trusts, and the order of version texts. Everything
// here is a pure function of its inputs: no file, socket or clock.
//
//   auto bundle = release::read_manifest(body, release::platform_id());   // nullopt: UpdateVerdict::no_entry
//   auto verdict = bundle ? release::offer_verdict(*bundle, running, release::release_keys())
//                         : release::UpdateVerdict::no_entry;
//   if (verdict != release::UpdateVerdict::offer) return fail(release::verdict_sentence(verdict));
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::release {

// One release as a manifest lists it. The array form of a manifest entry has the fields in this order.
struct Bundle {
    std::string id;       // the platform the release is for
    std::string version;  // shown to the person unchanged
    std::string file;     // the name the download is kept under
    std::uint64_t size = 0;
    std::string sha256;  // of the download, 64 lower-case hex digits
    std::string sig;     // key id, ".", Ed25519 signature in hex
    std::string href;    // where the download lies on the update source
    bool operator==(const Bundle&) const = default;
};

// One trusted release public key; its id is the first 4 bytes of SHA-256 of the key, in lower-case hex.
struct ReleaseKey {
    std::string id;
    std::array<std::uint8_t, 32> public_key{};
    bool operator==(const ReleaseKey&) const = default;
};

enum class UpdateVerdict { offer, no_entry, no_sig, untrusted_key, bad_sig, same, older, no_file };

// The fixed sentence of a refusal; empty for offer.
std::string_view verdict_sentence(UpdateVerdict verdict);

// The first entry of the manifest whose id is exactly `app_id`, or nothing when the body is not a manifest
// (not strict JSON, a key given twice, a value of the wrong type, an entry array too long) or lists none.
std::optional<Bundle> read_manifest(std::string_view body, std::string_view app_id);

// The key lines of a key list text ("<8 hex id> <64 hex key>", "#" comments); a line that is out of form, or
// whose id is not its key's own, is dropped.
std::vector<ReleaseKey> release_keys_from(std::string_view text);

// The text a release signature covers, or nothing when a field is out of form.
std::optional<std::string> signed_release_text(const Bundle& bundle);

// Whether the release may be offered to a program running `running_version`; never no_entry.
UpdateVerdict offer_verdict(const Bundle& bundle, std::string_view running_version, std::span<const ReleaseKey> keys);

// "v1.10.2-beta" -> {1, 10, 2}; always at least one number.
std::vector<std::uint64_t> version_parts(std::string_view version);
// True when version a is newer than version b.
bool version_newer(std::string_view a, std::string_view b);

// SHA-256 of the bytes as 64 lower-case hex digits: the form of a release's digest.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// ---- what the build sets (defined in units the build generates) ----

// The id this build's releases carry in a manifest ("desktop" unless the build names another id of the same form).
std::string_view platform_id();
// The release keys compiled into this executable. The release executable's list is a build input
// (PELLORA_RELEASE_KEYS); the test build's is a key pair made for the tests. Nothing at run time changes it.
std::string_view built_in_key_text();
std::vector<ReleaseKey> release_keys();

}  // namespace pellora::release
