/*
 * Checks the lookup of saved entries by host and the conversion of a clock time to whole seconds.
 * The table of lookup cases runs through one parameterised test, which puts a book into the state
 * through its lock, asks for a host and compares the ids. Separate tests take a state with no book
 * and one whose book lock had a failed holder. Each lookup test builds its own state, so nothing
 * carries over between them.
 */
#include "commands/helpers.hpp"

#include <gtest/gtest.h>

#include "state/app_state.hpp"
#include "testkit/testkit.hpp"

namespace pellora::commands {
namespace {

using Ids = std::vector<std::string>;

struct LookupCase {
    const char* name;
    std::vector<std::string> addresses;  // of entries "e0", "e1", … in book order
    const char* host;
    // Compared as a vector, so the order of the ids counts as well as their presence.
    Ids found;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const LookupCase& c, std::ostream* out) { *out << c.name; }

class SavedEntriesAtHost : public testing::TestWithParam<LookupCase> {};

TEST_P(SavedEntriesAtHost, AreFoundByHostAlone) {
    const LookupCase& c = GetParam();
    state::AppState state{state::StartFacts{}};
    book::Book book{"addressbook.json", {}, {}, true};
    // Ids follow the position: in "book_order_kept" the addresses at 1 and 3 match "a.lab"
    // whatever their port or capitals, hence "e1" and "e3".
    for (std::size_t i = 0; i < c.addresses.size(); ++i)
        book.entries.push_back(
            book::Entry{"e" + std::to_string(i), "n", c.addresses[i], "admin", book::Store::none, ""});
    **state.book.lock() = std::move(book);

    auto ids = state_lookup_busy(state, c.host);
    ASSERT_TRUE(ids) << ids.error();
    EXPECT_EQ(*ids, c.found);
}

// Each case's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Books, SavedEntriesAtHost,
    testing::Values(LookupCase{"empty_book", {}, "192.0.2.1", {}},
                    LookupCase{"host_in_capitals", {"router.lab"}, "ROUTER.Lab", {"e0"}},
                    LookupCase{"entry_with_a_port", {"router.lab:8443"}, "Router.lab", {"e0"}},
                    LookupCase{"entry_in_capitals", {"ROUTER.LAB"}, "router.lab", {"e0"}},
                    LookupCase{"ipv6_with_port", {"[fd00::1]:443"}, "FD00::1", {"e0"}},
                    LookupCase{"unparsable_entry_never_found",
                               {"router lab", "", "router.lab:0", "admin@router.lab"},
                               "router.lab",
                               {}},
                    LookupCase{"other_hosts", {"router.lab.example", "lab", "10.0.0.1"}, "router.lab", {}},
                    LookupCase{"book_order_kept", {"b.lab", "a.lab:1", "b.lab:2", "A.LAB"}, "a.lab", {"e1", "e3"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StateLookupBusy, NoBookReadGivesNone) {
    state::AppState state{state::StartFacts{}};
    auto ids = state_lookup_busy(state, "router.lab");
    // An unread book is an empty answer, not a refusal.
    ASSERT_TRUE(ids);
    EXPECT_TRUE(ids->empty());
}

TEST(StateLookupBusy, AFailedHolderOfTheBookMakesItBusyForGood) {
    state::AppState state{state::StartFacts{}};
    **state.book.lock() =
        book::Book{"addressbook.json", {book::Entry{"e0", "n", "router.lab", "u", book::Store::none, ""}}, {}, true};
    testkit::fail_while_holding(state.book);
    // The second round shows that a refused lookup does not clear the failed state.
    for (int again = 0; again < 2; ++again) {
        auto ids = state_lookup_busy(state, "router.lab");
        ASSERT_FALSE(ids);
        EXPECT_EQ(ids.error(), "busy");
    }
    // The other parts are untouched.
    EXPECT_TRUE(state.pins.lock());
}

TEST(UnixSeconds, WholeSecondsSinceTheEpochRoundedDown) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    EXPECT_EQ(unix_secs_at(epoch), 0u);
    EXPECT_EQ(unix_secs_at(epoch + seconds(1)), 1u);
    // The fraction is dropped, not rounded: 1.9 s gives 1.
    EXPECT_EQ(unix_secs_at(epoch + milliseconds(1900)), 1u);
    // A time before the epoch gives 0, where rounding down alone would give -1.
    EXPECT_EQ(unix_secs_at(epoch - milliseconds(1)), 0u);
    EXPECT_EQ(unix_secs_at(epoch - hours(24 * 365)), 0u);
    EXPECT_EQ(unix_secs_at(epoch + seconds(1'700'000'000)), 1'700'000'000u);
}

}  // namespace
}  // namespace pellora::commands
