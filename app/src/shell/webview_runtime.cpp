#include "shell/webview_runtime.hpp"

#include <webkit2/webkit2.h>

#include "config/identity.hpp"

namespace pellora::shell {

Result<std::string> webview_runtime_version() {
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

}  // namespace pellora::shell
