#pragma once
// What a router window's web view may load. The window shows the device's own interface only through the
// local proxy, which alone holds the device's cookies and checks its key: anything else on the web goes to
// the system browser, and every other kind of address goes nowhere.
#include <cstdint>
#include <string_view>

namespace pellora::navpolicy {

enum class Verdict {
    allow,            // load in the window (or, for a new window, let the web view open one)
    open_externally,  // hand the whole address to the system browser, load nothing
    refuse,           // load nothing, open nothing
};

// Asked for every navigation of the window's web view, with the address as the web view reports it.
Verdict on_navigation(std::uint16_t proxy_port, std::string_view url);

// Asked whenever the page wants a new window. The blank page is refused here: a window that starts blank
// could be written into by its opener.
Verdict on_new_window(std::uint16_t proxy_port, std::string_view url);

}  // namespace pellora::navpolicy
