#pragma once
// The windows port on the desktop framework: made once at start, when the application exists, and given to
// the dispatcher for the life of the process.
#include "desktop/app.hpp"
#include "ports/windows.hpp"

namespace pellora::state {
struct AppState;
}

namespace pellora::windows {

class DesktopWindows : public ports::Windows {
public:
    DesktopWindows(desktop::App& app, state::AppState& state) : app_(app), state_(state) {}

    Result<void> hide(std::string_view label) override;
    void recheck_pointer(std::string_view label) override;
    Result<void> open_router_window(const ports::RouterWindowRequest& request) override;
    std::vector<place::Screen> screens() override;
    void watch_router_session(const std::string& window_label) override;
    void ask_to_close(std::function<bool(const std::string& label)> chosen) override;
    void end_application(int code) override;

private:
    desktop::App& app_;
    state::AppState& state_;
};

}  // namespace pellora::windows
