#include "start/stdin_handover.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "testkit/testkit.hpp"

namespace pellora::start {
namespace {

using namespace std::chrono_literals;

// A wait for tests whose subject is not the wait: every input they give ends its line or its stream, so
// the reading always stops before it, and a machine however busy never reaches it.
constexpr auto unreached_wait = std::chrono::milliseconds(10min);

// The ids of this process's threads.
std::set<std::string> threads() {
    std::set<std::string> ids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(task.path().filename().string());
    return ids;
}

// True once none of these threads runs any more, waiting up to a minute: the time a busy machine may take to
// run a thread whose wait has ended.
bool ended_soon(const std::set<std::string>& ids) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        const auto now_running = threads();
        if (std::none_of(ids.begin(), ids.end(), [&](const auto& id) { return now_running.contains(id); })) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
}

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
    auto handed = take_handed_password("e1", pipe.reader(), unreached_wait);
    ASSERT_EQ(handed.has_value(), c.kept.has_value());
    if (handed) {
        EXPECT_EQ(handed->password().text(), *c.kept);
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
    Pipe pipe;  // the writer stays open and says nothing
    // A sanitizer's runtime starts a thread of its own, for good, at the process's first thread start: one started
    // and ended first, so that the only thread the take starts is its reader.
    std::thread([] {}).join();
    const auto before = threads();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(take_handed_password("e1", pipe.reader(), 300ms).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    // The reader stops with the wait: its thread ends without any input, and a line that comes afterwards
    // is not taken by anyone. What is waited for is the thread's end, not a time that a busy machine might
    // outlast.
    std::set<std::string> reader;
    std::ranges::set_difference(threads(), before, std::inserter(reader, reader.end()));
    ASSERT_TRUE(ended_soon(reader)) << "the reader went on waiting after the wait";
    pipe.write("late\n");
    ASSERT_EQ(::fcntl(pipe.reader(), F_SETFL, O_NONBLOCK), 0);
    char left[16];
    EXPECT_EQ(::read(pipe.reader(), left, sizeof left), 5);
}

// An input that holds more than any line may: a file as standard input, so that where the reading stopped
// can be seen from its offset.
TEST(Handover, ALineIsReadUpToItsLimitAndNoFurther) {
    testkit::TempDir dir;
    struct Input {
        std::string bytes;
        std::optional<std::size_t> kept_size;
        off_t read;
    };
    const std::size_t limit = handed_line_limit;
    for (const Input& input : {Input{std::string(limit - 1, 'x') + "\n" + "after", limit - 1, off_t(limit)},
                               Input{std::string(limit * 4, 'x'), std::nullopt, off_t(limit)},
                               Input{std::string(limit, 'x') + "\n", std::nullopt, off_t(limit)}}) {
        testkit::write_file(dir / "input", input.bytes);
        const int fd = ::open((dir / "input").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto handed = take_handed_password("e1", fd, unreached_wait);
        EXPECT_EQ(handed ? std::optional(handed->password().text().size()) : std::nullopt, input.kept_size);
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), input.read);
        ::close(fd);
    }
}

TEST(Handover, AnEndlessInputIsGivenUpAtTheLimit) {
    const int fd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A wide margin: a line's worth of bytes is read in well under a second, even on a busy machine; a wait of
    // two minutes is reached only by a reading that goes on past the limit.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(take_handed_password("e1", fd, 2min).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2min) << "the reading went on to the end of the wait";
    ::close(fd);
}

}  // namespace
}  // namespace pellora::start

namespace pellora::start {
namespace {

TEST(Handover, ASilentInputCostsFiveSecondsAtMost) {
    EXPECT_EQ(handover_wait, 5s);
    auto* pipe = new Pipe;  // never closed, as above
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(take_handed_password("e1", pipe->reader()).has_value());
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, handover_wait);
    // A wide margin past the wait, for a busy machine that runs the waiting thread late once its wait is over:
    // what fails is a wait that does not end with the silence.
    EXPECT_LT(waited, handover_wait + 25s);
}

}  // namespace
}  // namespace pellora::start
