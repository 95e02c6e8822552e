#include "commands/router_window.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "state/app_state.hpp"
#include "testkit/testkit.hpp"
#include "windows/session_watcher.hpp"
#include "windows/window_events.hpp"

namespace pellora::commands {
namespace {

// Records what the router window asks of the windows, with the monitors a test gives it.
class RecordingWindows : public ports::Windows {
public:
    Result<void> hide(std::string_view) override { return ok(); }
    Result<void> open_router_window(const ports::RouterWindowRequest& request) override {
        // Kept before the refusal, so a refused request is recorded too.
        requests.push_back(request);
        if (refuse) return fail("no display");
        return ok();
    }
    std::vector<place::Screen> screens() override { return monitors; }
    void watch_router_session(const std::string& label) override { watched.push_back(label); }

    // One monitor of 1920 by 1080 at the origin; the expected frames below are worked out from it.
    std::vector<place::Screen> monitors{{0, 0, 1920, 1080, 1}};
    bool refuse = false;
    std::vector<ports::RouterWindowRequest> requests;
    std::vector<std::string> watched;
};

// A record over a real gate; its handle has no listener of its own.
ports::RouterSession record_for(const std::string& placement_key) {
    // Designated initializers must follow the order in which the struct declares its fields, so a
    // new field goes in at its declared position. The gate is handed to the proxy handle and kept
    // nowhere else here, which lets a test see the gate go when the record does.
    return ports::RouterSession{
        .label = "Office",
        .address = "10.0.0.1:8443",
        .port_note = "",
        .authority = "10.0.0.1:8443",
        .proxy = proxy::ProxyHandle("token", 4000, std::make_shared<proxy::Gate>(), nullptr),
        .user = "admin",
        .placement_key = placement_key,
        .language = said::Language::indonesian,
        .signin_error = "",
        .entry_id = "e1",
        .place = {},
        .extra_windows = 0,
        .port = 8443,
    };
}

struct Fixture {
    // Declared before the state, whose initializer takes this folder's path: members are
    // initialized in the order of their declaration.
    testkit::TempDir data;
    state::AppState state{state::StartFacts{.data_folder = data.path()}};
    RecordingWindows windows;

    // Writes the file alone and leaves the settings held in the state untouched, so an opening
    // that uses the place must have read it from the file.
    void save_place(const std::string& key, settings::Place place) {
        settings::Settings settings;
        settings.windows[key] = place;
        ASSERT_TRUE(settings::write_settings(data.path() / "settings.json", settings).ok());
    }
};

TEST(RouterWindow, TitleNamesTheDeviceAndTheProduct) {
    EXPECT_EQ(router_window_title("Office", "10.0.0.1:8443"), "Office - 10.0.0.1:8443 - Kelvra Pellora");
    EXPECT_EQ(router_window_title("Office", "10.0.0.1"), "Office - 10.0.0.1 - Kelvra Pellora");
}

TEST(RouterWindow, OpensAtTheSavedPlacementFittedToTheMonitors) {
    struct Case {
        const char* what;
        std::optional<settings::Place> saved;
        std::optional<place::Frame> placement;
    };
    // 500 by 300 grows to 720 by 480 and keeps its corner, since 100 + 720 and 50 + 480 still lie
    // on the monitor. 800 by 600 at 1800, 900 would reach 2600 and 1500, so the corner moves to
    // 1920 - 800 = 1120 and 1080 - 600 = 480. A window at 5000, 5000 touches no monitor, and a
    // width of 0 is no window: both give no placement.
    for (const Case& c : {
             Case{"no saved placement", std::nullopt, std::nullopt},
             Case{"a small window grows to the least size", settings::Place{100, 50, 500, 300},
                  place::Frame{100, 50, 720, 480}},
             Case{"moved in to stay on the monitor", settings::Place{1800, 900, 800, 600},
                  place::Frame{1120, 480, 800, 600}},
             Case{"off every monitor", settings::Place{5000, 5000, 800, 600}, std::nullopt},
             Case{"no width", settings::Place{10, 10, 0, 600}, std::nullopt},
         }) {
        // A new state for each case starts the label counter again, so router-1 is expected every
        // time.
        Fixture f;
        if (c.saved) f.save_place("key:AB", *c.saved);
        auto opened = open_router_window(f.windows, f.state, record_for("key:AB"));
        ASSERT_TRUE(opened.ok()) << c.what;
        ASSERT_EQ(f.windows.requests.size(), 1u);
        const ports::RouterWindowRequest& request = f.windows.requests[0];
        EXPECT_EQ(request.placement, c.placement) << c.what;
        EXPECT_EQ(request.label, "router-1");
        EXPECT_EQ(request.title, "Office - 10.0.0.1:8443 - Kelvra Pellora");
        // Port and token are the ones record_for gave the proxy handle.
        EXPECT_EQ(request.entry_address, "http://127.0.0.1:4000/__app/enter?t=token");
        EXPECT_EQ(request.language, said::Language::indonesian);

        // The record keeps the place it was opened at; the watcher starts once the record is there.
        auto sessions = f.state.router_sessions.lock();
        ASSERT_TRUE(sessions.ok());
        const ports::RouterSession& record = (*sessions)->at("router-1");
        if (c.placement) {
            // The request holds a Frame and the record a Place, so the expected value is rebuilt
            // field by field.
            EXPECT_EQ(record.place, (settings::Place{c.placement->x, c.placement->y, c.placement->w, c.placement->h}))
                << c.what;
        } else {
            EXPECT_FALSE(record.place.has_value()) << c.what;
        }
        EXPECT_EQ(f.windows.watched, std::vector<std::string>{"router-1"});
    }
}

TEST(RouterWindow, WithoutMonitorsOrReadableSettingsItOpensAtTheDefault) {
    Fixture no_monitors;
    no_monitors.save_place("key:AB", settings::Place{100, 50, 900, 600});
    // The saved place would fit the usual monitor; only the empty list makes the difference. It is
    // emptied before the opening, which asks for the screens.
    no_monitors.windows.monitors.clear();
    ASSERT_TRUE(open_router_window(no_monitors.windows, no_monitors.state, record_for("key:AB")).ok());
    EXPECT_EQ(no_monitors.windows.requests.at(0).placement, std::nullopt);

    Fixture damaged;
    testkit::write_file(damaged.data.path() / "settings.json", "{ damaged");
    ASSERT_TRUE(open_router_window(damaged.windows, damaged.state, record_for("key:AB")).ok());
    EXPECT_EQ(damaged.windows.requests.at(0).placement, std::nullopt);
    // Opening a window only reads the settings, so a damaged file must keep its text.
    EXPECT_EQ(testkit::read_file(damaged.data.path() / "settings.json"), "{ damaged");
}

TEST(RouterWindow, AFailedWindowUsesUpItsNumberAndLeavesNoRecord) {
    Fixture f;
    f.windows.refuse = true;
    auto failed = open_router_window(f.windows, f.state, record_for("key:AB"));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "cannot open the window: no display");
    EXPECT_TRUE(f.windows.watched.empty());
    f.windows.refuse = false;
    auto opened = open_router_window(f.windows, f.state, record_for("key:AB"));
    ASSERT_TRUE(opened.ok());
    // The refused opening took router-1, so this one is the second number, and the single record
    // in the map is its own.
    EXPECT_EQ(opened->label, "router-2");
    auto sessions = f.state.router_sessions.lock();
    EXPECT_EQ((*sessions)->size(), 1u);
}

TEST(SessionLook, FindsTheSessionOpenEndedOrGone) {
    Fixture f;
    ASSERT_TRUE(open_router_window(f.windows, f.state, record_for("key:AB")).ok());
    EXPECT_TRUE(std::holds_alternative<windows::StillOpen>(windows::look_at_session(f.state, "router-1")));
    EXPECT_TRUE(std::holds_alternative<windows::Gone>(windows::look_at_session(f.state, "router-2")));
    EXPECT_TRUE(std::holds_alternative<windows::Gone>(windows::look_at_session(f.state, "router-1_w1")))
        << "a further window is never watched";
    {
        auto sessions = f.state.router_sessions.lock();
        // The end is set at the gate while the record stays in the map, which is why the look
        // below finds an ended session and not a gone one. Both locks are released with this
        // block, before that look.
        proxy::Gate& gate = *(*sessions)->at("router-1").proxy.gate;
        std::lock_guard lock(gate.state_lock);
        proxy::set_ended_once(gate.state, "pin_changed");
    }
    const windows::SessionLook ended = windows::look_at_session(f.state, "router-1");
    ASSERT_TRUE(std::holds_alternative<windows::EndedSession>(ended));
    const auto& who = std::get<windows::EndedSession>(ended);
    EXPECT_EQ(windows::session_ended_payload(who),
              R"({"why":"pin_changed","address":"10.0.0.1:8443","user":"admin","label":"Office","entry_id":"e1"})");
}

TEST(WindowRecords, KeepThePlaceAndEndTheSessionOnce) {
    Fixture f;
    ASSERT_TRUE(open_router_window(f.windows, f.state, record_for("key:AB")).ok());
    // Weak, so that the test does not itself keep the gate alive: it expires when the last owner,
    // the record's proxy handle, is destroyed.
    std::weak_ptr<proxy::Gate> gate;
    {
        auto sessions = f.state.router_sessions.lock();
        gate = (*sessions)->at("router-1").proxy.gate;
    }
    auto records = windows::records_in(f.state);
    // This place lies wholly left of the fixture's monitor, as -1280 + 900 = -380, and still comes
    // back unchanged below: keeping a place does not fit it, opening does.
    records->keep_place("router-1", settings::Place{-1280, 6, 900, 600});
    records->keep_place("router-1_w1", settings::Place{1, 2, 3, 4});  // a further window has no record of its own

    // Ending hands back the record's placement key and last place and takes the record out of the
    // map, so a second call for the same label finds nothing.
    auto ended = records->end_session("router-1");
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->placement_key, "key:AB");
    EXPECT_EQ(ended->place, (settings::Place{-1280, 6, 900, 600}));
    EXPECT_TRUE(gate.expired()) << "the record, with its proxy handle, is gone";
    EXPECT_FALSE(records->end_session("router-1").has_value());

    // The place goes into the settings held in the state, under the device's placement key and not
    // the window's label.
    records->adopt_windows({{"key:AB", settings::Place{-1280, 6, 900, 600}}});
    auto settings = f.state.settings.lock();
    EXPECT_EQ((*settings)->windows.at("key:AB"), (settings::Place{-1280, 6, 900, 600}));
}

}  // namespace
}  // namespace pellora::commands
