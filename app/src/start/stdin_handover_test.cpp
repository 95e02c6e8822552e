#include "start/stdin_handover.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace pellora::start {
namespace {

using namespace std::chrono_literals;

class Pipe {
public:
    Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
    ~Pipe() {
        close_writer();
        ::close(fds_[0]);
    }
    int reader() const { return fds_[0]; }
    void write(const std::string& bytes) {
        ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    void close_writer() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }

private:
    int fds_[2] = {-1, -1};
};

struct Case {
    const char* name;
    std::string input;
    bool close_after;
    std::optional<std::string> kept;
};

class Handover : public testing::TestWithParam<Case> {};

TEST_P(Handover, KeepsWhatTheLineHolds) {
    const Case& c = GetParam();
    Pipe pipe;
    pipe.write(c.input);
    if (c.close_after) pipe.close_writer();
    auto handed = take_handed_password("e1", pipe.reader(), 2s);
    ASSERT_EQ(handed.has_value(), c.kept.has_value());
    if (handed) {
        EXPECT_EQ(handed->password(), *c.kept);
        EXPECT_EQ(handed->entry_id(), "e1");
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, Handover,
                         testing::Values(Case{"crlf_removed", "secret\r\n", false, "secret"},
                                         Case{"blank_before_break_kept", "secret \n", false, "secret "},
                                         Case{"only_breaks_keep_nothing", "\r\n", false, std::nullopt},
                                         Case{"breaks_in_any_order_removed", "pw\n\r", true, "pw"},
                                         Case{"only_first_line_taken", "first\nsecond\n", false, "first"},
                                         Case{"end_of_input_ends_line", "no-break", true, "no-break"},
                                         Case{"empty_input_keeps_nothing", "", true, std::nullopt},
                                         Case{"not_utf8_keeps_nothing", "bad\xff\n", false, std::nullopt},
                                         Case{"inner_carriage_return_kept", "a\rb\n", false, "a\rb"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Handover, SilentInputEndsTheWait) {
    // Never closed: the reader thread outlives the wait and must not find its descriptor reused.
    auto* pipe = new Pipe;  // the writer stays open and says nothing
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(take_handed_password("e1", pipe->reader(), 300ms).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    // A line that comes after the wait is not taken by anyone; the reader thread just ends.
    pipe->write("late\n");
}

}  // namespace
}  // namespace pellora::start

namespace pellora::start {
namespace {

TEST(Handover, ASilentInputCostsFiveSecondsAtMost) {
    auto* pipe = new Pipe;  // never closed, as above
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(take_handed_password("e1", pipe->reader()).has_value());
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::seconds(5));
    EXPECT_LT(waited, std::chrono::seconds(7));
}

}  // namespace
}  // namespace pellora::start
