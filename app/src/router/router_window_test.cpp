/*
 * Checks that the title joins label, authority and product name with " - ", whether or not the
 * authority has a port.
 */
#include "router/router_window.hpp"

#include <gtest/gtest.h>

namespace pellora::router {
namespace {

TEST(RouterWindow, TitleNamesTheDeviceAndTheProduct) {
    EXPECT_EQ(router_window_title("Office", "10.0.0.1:8443"), "Office - 10.0.0.1:8443 - Kelvra Pellora");
    EXPECT_EQ(router_window_title("Office", "10.0.0.1"), "Office - 10.0.0.1 - Kelvra Pellora");
}

}  // namespace
}  // namespace pellora::router
