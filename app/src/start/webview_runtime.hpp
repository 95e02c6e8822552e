#pragma once
// The installed web-view runtime (WebKitGTK here) and the box shown when there is none.
#include <string>

#include "result/result.hpp"

namespace pellora::start {

// The runtime's version text, or why there is none ("no WebView2 Runtime is installed …").
Result<std::string> webview_runtime_version();

// The box's text for the reason, naming the download page on its last line.
std::string webview_missing_text(const std::string& reason);

// In the test build only: when this variable is set, the runtime is reported missing.
inline constexpr const char* hide_webview_runtime_variable = "PELLORA_TEST_HIDE_WEBVIEW_RUNTIME";

inline constexpr const char* webview_download_page = "https://developer.microsoft.com/microsoft-edge/webview2/";

}  // namespace pellora::start
