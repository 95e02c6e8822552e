#pragma once
// Whether WebDriver may drive this executable's web views. The release executable and the test build
// differ in this one translation unit only.

namespace desktop {

bool automation_allowed();

// WebKitWebDriver starts the test build with "--automation" before the test's own arguments; the
// start-up takes it out before the command line is read. Never true in the release executable.
bool is_automation_argument(const char* arg);

}  // namespace desktop
