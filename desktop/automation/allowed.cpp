#include "desktop/automation.hpp"

#include <string_view>

namespace desktop {

// The test build: WebKitWebDriver may start this executable and drive its web views.
bool automation_allowed() { return true; }

bool is_automation_argument(const char* arg) { return arg && std::string_view(arg) == "--automation"; }

}  // namespace desktop
