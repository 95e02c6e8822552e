#include "navpolicy/router_navigation.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using pellora::navpolicy::Verdict;

constexpr std::uint16_t proxy_port = 41234;

struct Case {
    std::string url;
    Verdict navigation;
    Verdict new_window;
};

class RouterNavigation : public testing::TestWithParam<Case> {};

TEST_P(RouterNavigation, JudgesTheAddress) {
    const Case& c = GetParam();
    EXPECT_EQ(pellora::navpolicy::on_navigation(proxy_port, c.url), c.navigation) << c.url;
    EXPECT_EQ(pellora::navpolicy::on_new_window(proxy_port, c.url), c.new_window) << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RouterNavigation,
    testing::Values(Case{"about:blank", Verdict::allow, Verdict::refuse},
                    Case{"about:blank#top", Verdict::refuse, Verdict::refuse},
                    Case{"about:srcdoc", Verdict::refuse, Verdict::refuse},
                    Case{"http://127.0.0.1:41234/", Verdict::allow, Verdict::allow},
                    Case{"http://127.0.0.1:41234/cgi/status?x=1#a", Verdict::allow, Verdict::allow},
                    Case{"HTTP://127.0.0.1:41234/upper", Verdict::allow, Verdict::allow},
                    Case{"http://127.0.0.1:41235/", Verdict::open_externally, Verdict::open_externally},
                    Case{"http://127.0.0.1/", Verdict::open_externally, Verdict::open_externally},
                    Case{"http://localhost:41234/", Verdict::open_externally, Verdict::open_externally},
                    Case{"https://127.0.0.1:41234/", Verdict::open_externally, Verdict::open_externally},
                    Case{"https://10.0.0.1:8443/", Verdict::open_externally, Verdict::open_externally},
                    Case{"http://127.0.0.1:41234@evil.example/", Verdict::open_externally, Verdict::open_externally},
                    Case{"http://[::1]:41234/", Verdict::open_externally, Verdict::open_externally},
                    Case{"mailto:a@b.example", Verdict::refuse, Verdict::refuse},
                    Case{"file:///etc/passwd", Verdict::refuse, Verdict::refuse},
                    Case{"data:text/html,hi", Verdict::refuse, Verdict::refuse},
                    Case{"javascript:alert(1)", Verdict::refuse, Verdict::refuse},
                    Case{"", Verdict::refuse, Verdict::refuse},
                    Case{"/relative/path", Verdict::refuse, Verdict::refuse}));

}  // namespace
