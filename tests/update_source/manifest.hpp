#pragma once
// Manifests for tests: releases signed with a test key pair, written as an update source answers them.
//
//   auto bundle = update_source::signed_release(signer, {.id = "desktop", .version = "1.0.0", …});
//   source.answer("/manifest", {.body = update_source::manifest_of({bundle})});
#include <string>
#include <vector>

#include "release/release.hpp"
#include "testkit/release_signer.hpp"

namespace update_source {

// The bundle with its sig set: the signer's key id, ".", the signature over the bundle's signed text.
pellora::release::Bundle signed_release(const testkit::ReleaseSigner& signer, pellora::release::Bundle bundle);

// {"apps":[{"id":…,"version":…,"file":…,"size":…,"sha256":…,"sig":…,"href":…},…]}
std::string manifest_of(const std::vector<pellora::release::Bundle>& bundles);

}  // namespace update_source
