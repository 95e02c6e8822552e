#include "start/webview_runtime.hpp"

#include <webkit2/webkit2.h>

#include <cstdlib>

#include "config/identity.hpp"
#include "desktop/automation.hpp"

namespace pellora::start {
namespace {

// The runtime is linked in, so no machine of ours lacks it. The test build (the one WebDriver may drive) can be
// told to behave as if it were missing, so that the box a person meets then can be seen in a test; the release
// executable reads no such variable.
bool hidden_by_test() { return desktop::automation_allowed() && std::getenv(hide_webview_runtime_variable) != nullptr; }

}  // namespace

Result<std::string> webview_runtime_version() {
    if (hidden_by_test()) return fail("no WebView2 Runtime is installed");
    // The library is linked in, so the query cannot fail the way a separately installed runtime can; a zero
    // major version is the one answer that would mean "no version".
    const unsigned major = webkit_get_major_version();
    if (major == 0) return fail("no WebView2 Runtime is installed");
    return std::to_string(major) + "." + std::to_string(webkit_get_minor_version()) + "." +
           std::to_string(webkit_get_micro_version());
}

std::string webview_missing_text(const std::string& reason) {
    const std::string product(config::product_name);
    return product +
           " shows each device's own web interface in Microsoft Edge WebView2, and this PC does not have it: " +
           reason +
           ".\n\nWebView2 is free from Microsoft and is already part of Windows 11 and of most up-to-date Windows "
           "10 PCs. Install it, then start " +
           product + " again.\n\nOpen the download page now?\n" + webview_download_page;
}

}  // namespace pellora::start
