// A password the argument reader refuses halfway (a lone surrogate escape after its first bytes) leaves no copy
// of what was read before the fault: not decoded in the parser's string buffer, not raw in the token its message
// quotes, on no thread's stack and in no block released meanwhile. Short prefixes sit inside string objects, on
// the stack; long ones on the heap.
//
// The test holds the prefix only inverted byte by byte; the argument text it writes is wiped before memory is
// searched, so that every copy found is the program's. The reader is run deep in the stack, below where the
// search itself runs, so that the search's own frames cannot overwrite what a refusal left.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "free_watch.hpp"
#include "json/reader.hpp"
#include "memory_scan.hpp"

namespace pellora {
namespace {

// A prefix this long is found by chance nowhere; shorter ones are searched in the forms only the reader makes.
constexpr std::size_t searchable = 12;

std::string inverted(std::size_t length) {
    static constexpr std::string_view pool = "Zq7~mW2x|P9r^Lk4";
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out.push_back(static_cast<char>(~pool[(i * 5 + length) % pool.size()]));
    return out;
}

std::string plain(const std::string& inverted_text) {
    std::string out;
    out.reserve(256);
    for (char c : inverted_text) out.push_back(static_cast<char>(~static_cast<unsigned char>(c)));
    return out;
}

void wipe(std::string& text) {
    ::explicit_bzero(text.data(), text.capacity());
    text.clear();
}

// What the reader would leave behind as bytes anywhere, each inverted: the token as it was read (the opening
// quotation mark, the prefix and the escape), and the prefix alone when it is long enough to tell. A string
// object holding the decoded prefix is searched by its shape.
std::vector<std::string> traces_of(const std::string& prefix, const std::string& escape) {
    std::vector<std::string> traces{testing::masked("\"") + prefix + testing::masked(escape)};
    if (prefix.size() >= searchable) traces.push_back(prefix);
    return traces;
}

// Reads the text as a command's arguments from deep in the stack; answers the refusal.
[[gnu::noinline]] std::string refused_deep(const std::string& text) {
    volatile unsigned char below[64 * 1024];
    below[0] = 1;
    below[sizeof below - 1] = 1;
    auto read = json::parse(text, json::Source::arguments);
    return read ? std::string() : read.error();
}

TEST(RefusedArguments, LeaveNoCopyOfWhatWasReadBeforeTheFault) {
    const auto watch = testing::FreeWatch::find();
    ASSERT_TRUE(watch.found()) << "run with LD_PRELOAD naming the free_watch library";
    struct Fault {
        const char* escape;
        const char* said;
    };
    for (const Fault& fault :
         {Fault{"\\ud800", "lone leading surrogate in hex escape"}, Fault{"\\udc00", "invalid unicode code point"}}) {
        for (std::size_t length : {1, 6, 8, 12, 15}) {
            SCOPED_TRACE(std::string(fault.escape) + " after " + std::to_string(length) + " bytes");
            const std::string prefix = inverted(length);
            const auto traces = traces_of(prefix, fault.escape);
            {
                // The search knows a string object holding the prefix when one is there.
                std::string held;
                for (char c : prefix) held.push_back(static_cast<char>(~static_cast<unsigned char>(c)));
                EXPECT_GE(testing::strings_in_memory(prefix), 1u);
                wipe(held);
            }

            std::string text;
            text.reserve(256);
            text.append(R"({"user":"admin","password":")");
            for (char c : prefix) text.push_back(static_cast<char>(~static_cast<unsigned char>(c)));
            text.append(fault.escape).append(R"(","x":1})");

            // Released blocks are watched for the token and (when long enough) the prefix.
            std::string token = plain(traces[0]);
            std::string bare = plain(prefix);
            std::vector<const char*> markers{token.c_str()};
            if (length >= searchable) markers.push_back(bare.c_str());
            ASSERT_TRUE(watch.arm(markers.data(), markers.size()));
            wipe(token);
            wipe(bare);
            const std::string refusal = refused_deep(text);
            watch.disarm();
            wipe(text);

            EXPECT_NE(refusal.find(fault.said), std::string::npos) << refusal;
            for (std::size_t i = 0; i < markers.size(); ++i)
                EXPECT_EQ(watch.hits(i), 0u) << "a released block held marker " << i;
            for (std::size_t i = 0; i < traces.size(); ++i)
                EXPECT_EQ(testing::copies_in_memory(traces[i]), 0u) << "trace " << i << " stays in memory";
            EXPECT_EQ(testing::strings_in_memory(prefix), 0u) << "a string object holds the prefix";
        }
    }
}

}  // namespace
}  // namespace pellora
