#include "desktop/automation.hpp"

namespace desktop {

// The release executable: no web view can be driven from outside.
bool automation_allowed() { return false; }

bool is_automation_argument(const char*) { return false; }

}  // namespace desktop
