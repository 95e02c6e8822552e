/*
 * Signs release bundles and writes them as a manifest. The two steps are separate: manifest_of
 * writes each sig as it finds it, so a test can change a bundle after signing.
 */
#include "update_source/manifest.hpp"

#include <nlohmann/json.hpp>

namespace update_source {

pellora::release::Bundle signed_release(const testkit::ReleaseSigner& signer, pellora::release::Bundle bundle) {
    // If no signed text can be made, the empty string is signed, so sig is still filled.
    auto text = pellora::release::signed_release_text(bundle);
    bundle.sig = signer.key_id() + "." + signer.sign_hex(text ? *text : std::string());
    return bundle;
}

std::string manifest_of(const std::vector<pellora::release::Bundle>& bundles) {
    // The ordered kind keeps the fields as written here; plain json would sort them by name.
    auto apps = nlohmann::ordered_json::array();
    for (const auto& b : bundles) {
        apps.push_back({{"id", b.id},
                        {"version", b.version},
                        {"file", b.file},
                        {"size", b.size},
                        {"sha256", b.sha256},
                        {"sig", b.sig},
                        {"href", b.href}});
    }
    return nlohmann::ordered_json{{"apps", apps}}.dump();
}

}  // namespace update_source
