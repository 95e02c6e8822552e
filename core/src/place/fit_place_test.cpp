/*
 * Runs fit_place over a table of saved frames and monitor lists, one named test per row. Each row
 * goes through the same single comparison, so a new situation needs only a new row. The rows cover
 * refusals, resizing, the visibility threshold, the choice between monitors, and extreme or
 * unusable numbers.
 */
#include "place/fit_place.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using pellora::place::Frame;
using pellora::place::Screen;

const Screen full_hd{0, 0, 1920, 1080, 1};
// Starts where the first monitor ends, so a frame across x = 1920 shows on both.
const Screen right_of_full_hd{1920, 0, 1920, 1080, 1};

struct Case {
    // Becomes the test's name suffix, so it must be unique and hold only letters, digits and
    // underscores.
    std::string name;
    Frame saved;
    std::vector<Screen> screens;
    std::optional<Frame> expected;
};

class FitPlace : public testing::TestWithParam<Case> {};

TEST_P(FitPlace, FitsTheSavedFrameToTheMonitors) {
    const Case& c = GetParam();
    EXPECT_EQ(pellora::place::fit_place(c.saved, c.screens), c.expected);
}

// A frame at 1800 shows 120 pixels, just enough, and moves to 1920 - 800 = 1120; at 1850 it shows
// 70 and is refused. With two monitors, 1420 to 2420 shows 500 on each, so the later one wins and
// x rises to 1920. At scale 2 the second monitor spans 1920 to 3840, which leaves x = 2000 alone.
// In the last row the NaN position and the negative width both become 0, so nothing overlaps.
INSTANTIATE_TEST_SUITE_P(
    Cases, FitPlace,
    testing::Values(
        Case{"kept_as_saved", {100, 50, 1000, 700}, {full_hd}, Frame{100, 50, 1000, 700}},
        Case{"no_width", {100, 50, 0, 700}, {full_hd}, std::nullopt},
        Case{"no_height", {100, 50, 1000, 0}, {full_hd}, std::nullopt},
        Case{"no_monitor", {100, 50, 1000, 700}, {}, std::nullopt},
        Case{"small_window_grows_to_the_least_size", {10, 10, 500, 300}, {full_hd}, Frame{10, 10, 720, 480}},
        Case{"grown_window_moved_back_inside", {1700, 900, 500, 300}, {full_hd}, Frame{1200, 600, 720, 480}},
        Case{"larger_than_its_monitor", {5, 5, 3000, 2000}, {full_hd}, Frame{0, 0, 1920, 1080}},
        Case{"strip_shows_too_little", {1850, 100, 800, 600}, {full_hd}, std::nullopt},
        Case{"strip_shows_just_enough", {1800, 100, 800, 600}, {full_hd}, Frame{1120, 100, 800, 600}},
        Case{"narrow_window_needs_its_whole_width", {1910, 100, 20, 600}, {full_hd}, std::nullopt},
        Case{"strip_above_every_monitor", {100, -32, 1000, 700}, {full_hd}, std::nullopt},
        Case{"strip_one_pixel_inside", {100, -31, 1000, 700}, {full_hd}, Frame{100, 0, 1000, 700}},
        Case{"goes_where_more_of_the_strip_shows",
             {1800, 10, 1000, 700},
             {full_hd, right_of_full_hd},
             Frame{1920, 10, 1000, 700}},
        Case{"equal_share_goes_to_the_later_monitor",
             {1420, 10, 1000, 700},
             {full_hd, right_of_full_hd},
             Frame{1920, 10, 1000, 700}},
        Case{"monitor_scale_divides_its_area",
             {2000, 100, 800, 600},
             {{0, 0, 3840, 2160, 2}, {3840, 0, 3840, 2160, 2}},
             Frame{2000, 100, 800, 600}},
        Case{"far_off_values_do_not_overflow",
             {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max(),
              std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max()},
             {full_hd},
             std::nullopt},
        Case{"unreadable_monitor_values", {100, 50, 1000, 700}, {{std::nan(""), 0, -5, 1080, 1}}, std::nullopt}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
