#include "router/desktop_router_window.hpp"
#include "router/router_window.hpp"

#include <gtest/gtest.h>

namespace pellora::router {
namespace {

TEST(RouterWindow, LoadsOnlyTheBlankPageAndItsOwnProxy) {
    struct Case {
        const char* uri;
        bool allowed;
    };
    for (const Case& c : {Case{"about:blank", true}, Case{"http://127.0.0.1:4000/", true},
                          Case{"http://127.0.0.1:4000/__app/enter?t=ab", true}, Case{"http://127.0.0.1:4000", true},
                          Case{"http://127.0.0.1:40000/", false}, Case{"http://127.0.0.1:400/", false},
                          Case{"https://127.0.0.1:4000/", false}, Case{"http://localhost:4000/", false},
                          Case{"http://127.0.0.1:4000@example.com/", false}, Case{"about:blank#x", false},
                          Case{"file:///etc/passwd", false}, Case{"", false}}) {
        EXPECT_EQ(router_window_may_load(4000, c.uri), c.allowed) << c.uri;
    }
}

TEST(RouterWindow, TitleNamesTheDeviceAndTheProduct) {
    EXPECT_EQ(router_window_title("Office", "10.0.0.1:8443"), "Office - 10.0.0.1:8443 - Kelvra Pellora");
    EXPECT_EQ(router_window_title("Office", "10.0.0.1"), "Office - 10.0.0.1 - Kelvra Pellora");
}

}  // namespace
}  // namespace pellora::router
