/*
 * Runs the changes of the address book against a real file in a temporary directory and compares
 * three things: the answer, the bytes on disk and the Book in memory. The fixture plants a file
 * behind the Book's back, the *_locked helpers take a reading and make the change on it, and a
 * separate read of the file shows what was written. Failures are provoked with damaged JSON and by
 * occupying the name of the temporary file, and the last test lets forked processes compete for
 * the lock.
 */
#include "book/operations.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <set>

#include "book/book_file.hpp"
#include "testkit/testkit.hpp"
#include "text/white_space.hpp"

namespace pellora::book {
namespace {

namespace fs = std::filesystem;

// The parameters put the address second, while Entry itself lists name before address. The
// defaults "n" and "u" are not blank, so a test that gives neither sees them saved unchanged.
Entry entry(std::string id, std::string address, std::string name = "n", std::string user = "u") {
    return Entry{std::move(id), std::move(name), std::move(address), std::move(user), Store::none, ""};
}

// Each change as the commands make it: addressbook.json.lock taken and the file read, then the change on that
// reading.
Result<Entry> save_locked(Book& book, Entry e) { return save_entry(book, std::move(e), lock_and_read_book(book.path)); }
Result<std::optional<Entry>> delete_locked(Book& book, const std::string& id) {
    // The reading is a temporary of the return expression, so it lives until delete_entry has
    // answered; the lock is therefore held through the write and released before the caller goes
    // on. The two helpers below rely on the same lifetime.
    return delete_entry(book, id, lock_and_read_book(book.path));
}
Result<Workspace> save_workspace_locked(Book& book, Workspace w) {
    return save_workspace(book, std::move(w), lock_and_read_book(book.path));
}
Result<bool> delete_workspace_locked(Book& book, const std::string& id) {
    return delete_workspace(book, id, lock_and_read_book(book.path));
}

// The members are built in the order written: path needs dir, and book needs path. They go in the
// opposite order, so the directory outlives both.
class BookOperations : public ::testing::Test {
protected:
    testkit::TempDir dir;
    fs::path path = dir / "addressbook.json";
    Book book = Book{path, {}, {}, false};

    // Writes the file directly, without the lock and without telling the fixture's book, as
    // another program would. The book learns of it at its next reading.
    void plant(const std::vector<Entry>& entries, const std::vector<Workspace>& workspaces = {}) {
        testkit::write_file(path, book_text(entries, workspaces));
    }
    // Reads into a Book of its own, so a test compares the file with the fixture's book and not
    // the book with itself. A failed read is reported as a test failure and answers an empty Book.
    Book on_disk() {
        auto read = read_book(path);
        EXPECT_TRUE(read) << read.error();
        return read ? std::move(*read) : Book{};
    }
    // Nanoseconds of the last change of the file: unchanged means nothing was written.
    std::int64_t stamp() {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        // The inode is mixed in because a file put in place of the old one is a different file: a
        // rewrite with identical bytes within the same clock tick would still change the result.
        return std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec + std::int64_t(st.st_ino) * 7;
    }
};

TEST_F(BookOperations, ANewEntryGetsSixteenHexDigitsAndKeepsItsPlaceWhenSavedAgain) {
    auto first = save_locked(book, entry("", "10.0.0.1"));
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(std::regex_match(first->id, std::regex("[0-9a-f]{16}")));
    // A second entry is needed to tell the two outcomes apart: saved in place, the first entry
    // stays at index 0; appended, it would end up behind this one.
    ASSERT_TRUE(save_locked(book, entry("", "10.0.0.2")));
    auto again = entry(first->id, "10.0.0.9", "renamed");
    ASSERT_TRUE(save_locked(book, again));
    auto disk = on_disk();
    ASSERT_EQ(disk.entries.size(), 2u);
    EXPECT_EQ(disk.entries[0].id, first->id);
    EXPECT_EQ(disk.entries[0].name, "renamed");
    EXPECT_EQ(disk.entries[0].address, "10.0.0.9");
    EXPECT_TRUE(book.present);
    // The book in memory must follow the write without another refresh.
    EXPECT_EQ(book.entries, disk.entries);
}

// The sample is large so that the digit check cannot fail by chance: one given digit is absent
// from 5000 even draws with probability (15/16)^5000, about e^-322.
TEST(NewIds, ManyDrawnAtOnceAreSixteenHexDigitsEachInAscendingOrderAndSpreadOverEveryDigit) {
    auto ids = new_ids(5000);
    ASSERT_TRUE(ids) << ids.error();
    ASSERT_EQ(ids->size(), 5000u);
    std::set<char> first_digits, last_digits;
    for (std::size_t i = 0; i < ids->size(); ++i) {
        const std::string& id = (*ids)[i];
        ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
        // Strictly less also rules out duplicates. Comparing as strings gives the numeric order,
        // since the ids have equal length and '0'-'9' sort before 'a'-'f'.
        if (i > 0) { ASSERT_LT((*ids)[i - 1], id) << i; }
        first_digits.insert(id.front());
        last_digits.insert(id.back());
    }
    EXPECT_EQ(first_digits.size(), 16u);  // as random in their highest bits as in their lowest
    EXPECT_EQ(last_digits.size(), 16u);
    // Asking for none is a success with an empty list, not a failure.
    auto none = new_ids(0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// Sixteen hex digits are the shape of new ids only; a given id with capitals, a hyphen and a space
// is neither refused nor normalised.
TEST_F(BookOperations, AGivenIdIsKeptExactly) {
    auto saved = save_locked(book, entry("Not-Hex id", "router.lan"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->id, "Not-Hex id");
    EXPECT_EQ(on_disk().entries.at(0).id, "Not-Hex id");
}

TEST_F(BookOperations, TwinIdsInTheFileSaveAndDeleteTheFirstOnly) {
    plant({entry("a", "h1", "first"), entry("b", "h2"), entry("a", "h3", "second")});
    // The file goes from first, b, second to replaced, b, second; the deletion then takes index 0
    // and leaves b, second. The later twin survives both changes.
    ASSERT_TRUE(save_locked(book, entry("a", "h9", "replaced")));
    auto disk = on_disk();
    ASSERT_EQ(disk.entries.size(), 3u);
    EXPECT_EQ(disk.entries[0].name, "replaced");
    EXPECT_EQ(disk.entries[2].name, "second");
    auto removed = delete_locked(book, "a");
    ASSERT_TRUE(removed);
    // Two levels are checked: the Result says the change did not fail, the optional inside it says
    // an entry was really taken out.
    ASSERT_TRUE(*removed);
    EXPECT_EQ((*removed)->name, "replaced");
    disk = on_disk();
    ASSERT_EQ(disk.entries.size(), 2u);
    EXPECT_EQ(disk.entries[1].name, "second");
}

TEST_F(BookOperations, TrimsNameAndUserButNotAddressOrGroup) {
    // The name is blank but not empty, so it must be trimmed before it is tested for emptiness. It
    // is then filled with the trimmed address, while the address field keeps its spaces. The
    // no-break space before "admin" shows that trimming covers more than ASCII white space.
    auto typed = entry("", " 10.0.0.1 ", "  ", "\u00A0admin\t");
    typed.group = " lab ";
    auto saved = save_locked(book, typed);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->name, "10.0.0.1");
    EXPECT_EQ(saved->address, " 10.0.0.1 ");
    EXPECT_EQ(saved->user, "admin");
    EXPECT_EQ(saved->group, " lab ");
    EXPECT_EQ(on_disk().entries.at(0), *saved);
}

TEST_F(BookOperations, AddressesAreCheckedAndStoredAsTyped) {
    struct Case {
        std::string address;
        std::string refusal;  // empty: accepted
    };
    // The accepted rows are compared with the exact text typed: brackets, zone, port, scheme and
    // path all stay in the stored address. In the refused rows the whole message is compared,
    // since it is part of the behaviour; 70000 is out of range because ports end at 65535.
    std::vector<Case> cases = {
        {"02-1A-2B-3C-4D-5E", ""},
        {"fe80::1%12", ""},
        {"[fe80::1%12]", ""},
        {"router.lan:8443", ""},
        {"[2001:db8::1]:443", ""},
        {"https://10.0.0.1/login", ""},
        {"admin@10.0.0.1", "An address does not carry a user name here: put the user in its own field."},
        {"", "Type an address, for example 192.168.88.1"},
        {"   ", "Type an address, for example 192.168.88.1"},
        {"10.0.0.1:70000", "\"70000\" is not a port (1-65535)"},
        {"<script>", "\"<script>\" is neither an IP address nor a host name"},
    };
    for (const auto& c : cases) {
        auto saved = save_locked(book, entry("", c.address));
        if (c.refusal.empty()) {
            ASSERT_TRUE(saved) << c.address << ": " << saved.error();
            EXPECT_EQ(saved->address, c.address);
        } else {
            ASSERT_FALSE(saved) << c.address;
            EXPECT_EQ(saved.error(), c.refusal) << c.address;
        }
    }
    // A refused address writes nothing: with only refusals there would be no book.
    testkit::TempDir other;
    // A directory of its own is needed here, because the accepted rows above have already created
    // the book in the fixture's directory.
    Book fresh{other / "addressbook.json", {}, {}, false};
    ASSERT_FALSE(save_locked(fresh, entry("", "admin@10.0.0.1")));
    EXPECT_FALSE(fs::exists(fresh.path));
}

TEST_F(BookOperations, MixedMacSeparatorsGoOnToTheAddressParser) {
    // Hyphens alone make an accepted MAC address, as in the test above. With colons mixed in the
    // text is not taken as one, and the refusal comes from the parser, whose message speaks of
    // IPv6 and ports.
    auto saved = save_locked(book, entry("", "02:1A-2B:3C-4D:5E"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(),
              "\"02:1A-2B:3C-4D:5E\" is not an address. An IPv6 address with a port is written [address]:port");
}

TEST_F(BookOperations, DeletingAnUnknownIdWritesNothing) {
    plant({entry("a", "h1")}, {Workspace{"w", "W", {"a"}}});
    auto before = testkit::read_file(path);
    // Equal bytes alone would not prove the point, since rewriting the same text gives equal bytes
    // too; the stamp shows that no write happened.
    auto stamp_before = stamp();
    auto removed = delete_locked(book, "zzz");
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed);
    EXPECT_EQ(testkit::read_file(path), before);
    EXPECT_EQ(stamp(), stamp_before);
    EXPECT_EQ(book.entries.size(), 1u);  // the book shows the file all the same
}

TEST_F(BookOperations, DeletingAnEntryTakesItsIdOutOfEveryWorkspace) {
    // The first workspace holds the id at the start and twice in a row at the end, so one removal
    // or one that skips a neighbour would leave some behind. The second becomes empty but must
    // stay in the list.
    plant({entry("a", "h1"), entry("b", "h2")}, {Workspace{"w1", "One", {"a", "b", "a", "a"}},
                                                 Workspace{"w2", "Two", {"a"}}, Workspace{"w3", "Three", {"b"}}});
    ASSERT_TRUE(delete_locked(book, "a"));
    auto disk = on_disk();
    ASSERT_EQ(disk.entries.size(), 1u);
    EXPECT_EQ(disk.workspaces[0].entries, (std::vector<std::string>{"b"}));
    EXPECT_TRUE(disk.workspaces[1].entries.empty());
    EXPECT_EQ(disk.workspaces[2].entries, (std::vector<std::string>{"b"}));
}

TEST_F(BookOperations, WorkspaceEntriesAreCleanedAgainstTheFreshlyReadBook) {
    plant({entry("a", "h1"), entry("b", "h2")});
    struct Case {
        std::vector<std::string> given;
        std::vector<std::string> saved;
    };
    // Unknown ids go first, then repeats shrink: b, x, b, b, a becomes b, b, b, a and then b, a.
    // In the other order the dropped x would leave two b side by side. In a, b, a the repeats are
    // not neighbours, so both stay.
    std::vector<Case> cases = {
        {{"b", "x", "b", "b", "a"}, {"b", "a"}},
        {{"a", "b", "a"}, {"a", "b", "a"}},
        {{"x", "y"}, {}},
        {{}, {}},
        {{"A", "a "}, {}},  // ids compare as exact bytes
    };
    for (const auto& c : cases) {
        auto saved = save_workspace_locked(book, Workspace{"", "  Home  ", c.given});
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(saved->entries, c.saved);
        EXPECT_EQ(saved->name, "Home");
        EXPECT_TRUE(std::regex_match(saved->id, std::regex("[0-9a-f]{16}")));
        // Each row passes an empty id, so it is appended as a new workspace and back() is the one
        // just saved.
        EXPECT_EQ(on_disk().workspaces.back(), *saved);
    }
}

TEST_F(BookOperations, WorkspaceSavedAgainKeepsItsPlace) {
    plant({entry("a", "h1")}, {Workspace{"w1", "One", {}}, Workspace{"w2", "Two", {}}});
    auto saved = save_workspace_locked(book, Workspace{"w1", "Renamed", {"a"}});
    ASSERT_TRUE(saved);
    auto disk = on_disk();
    ASSERT_EQ(disk.workspaces.size(), 2u);
    EXPECT_EQ(disk.workspaces[0], (Workspace{"w1", "Renamed", {"a"}}));
}

TEST_F(BookOperations, ABlankWorkspaceNameIsRefusedWithoutTouchingAnything) {
    // The last name is an ideographic space and a newline, which trimming must also reduce to
    // nothing.
    for (std::string name : {"", "   ", "\u3000\n"}) {
        auto saved = save_workspace_locked(book, Workspace{"", name, {}});
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), "A workspace needs a name.");
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(BookOperations, DeletingWorkspaces) {
    // Unlike entries, where the first match alone goes, both workspaces with the id "w" must go,
    // and the one between them must stay.
    plant({}, {Workspace{"w", "One", {}}, Workspace{"v", "Other", {}}, Workspace{"w", "Twin", {}}});
    auto stamp_before = stamp();
    auto none = delete_workspace_locked(book, "zzz");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(stamp(), stamp_before);
    auto both = delete_workspace_locked(book, "w");
    ASSERT_TRUE(both);
    EXPECT_TRUE(*both);
    auto disk = on_disk();
    ASSERT_EQ(disk.workspaces.size(), 1u);
    EXPECT_EQ(disk.workspaces[0].id, "v");
}

TEST_F(BookOperations, ADamagedFileStopsEveryChangeAndStaysAsItIs) {
    // The entry has an id but no name. The error can be raised only where the object closes, and
    // that brace is the 22nd character, hence "column 22" in the expected message.
    const std::string damaged = R"({"entries":[{"id":"a"}]})";
    testkit::write_file(path, damaged);
    // A marker that is not in the file: it would vanish if a change emptied or replaced the lists
    // before the file had parsed.
    book.entries = {entry("kept", "h")};
    std::vector<std::string> errors;
    auto e = save_locked(book, entry("", "10.0.0.1"));
    // A change that wrongly succeeds adds an empty string, which then fails the comparison with
    // the expected message below.
    errors.push_back(e ? "" : e.error());
    auto d = delete_locked(book, "a");
    errors.push_back(d ? "" : d.error());
    auto w = save_workspace_locked(book, Workspace{"", "W", {}});
    errors.push_back(w ? "" : w.error());
    auto dw = delete_workspace_locked(book, "w");
    errors.push_back(dw ? "" : dw.error());
    for (const auto& error : errors)
        EXPECT_EQ(error, path.string() +
                             " is damaged (missing field `name` at line 1 column 22); it was not "
                             "changed. Move it aside to start a new one.");
    EXPECT_EQ(testkit::read_file(path), damaged);
    EXPECT_EQ(book.entries.size(), 1u);  // the Book is untouched by a failed re-read
}

// Each change of the book refused at its write: a named pipe where the temporary file is made (never opened,
// never waited on). The file keeps its bytes and the book in memory keeps the file's lists, so that nothing this
// process reads from its copy (a sign-in's address and user, the list) is what the file does not hold.
struct RefusedBookChange {
    const char* name;
    std::function<bool(Book&)> change;  // true when the change was refused
};

TEST_F(BookOperations, ARefusedWriteLeavesTheFileAndTheBookInMemoryAsTheyWere) {
    // Every row must get as far as the write, or it would succeed without one and prove nothing.
    // So the deletions name ids that are in the planted file, and both put-back rows pass b
    // exactly as planted, since a differing entry would be left alone.
    const std::vector<RefusedBookChange> rows = {
        {"a new entry", [](Book& b) { return !save_locked(b, entry("c", "h3")); }},
        {"a changed entry", [](Book& b) { return !save_locked(b, entry("a", "h9", "renamed", "root")); }},
        {"a deleted entry", [](Book& b) { return !delete_locked(b, "a"); }},
        {"a saved entry put back",
         [](Book& b) { return !put_back_entry(b, entry("b", "h2"), entry("b", "h8"), lock_and_read_book(b.path)); }},
        {"a new entry taken back",
         [](Book& b) { return !put_back_entry(b, entry("b", "h2"), std::nullopt, lock_and_read_book(b.path)); }},
        {"a new workspace",
         [](Book& b) {
             return !save_workspace_locked(b, Workspace{"v", "V", {"b"}});
         }},
        {"a changed workspace",
         [](Book& b) {
             return !save_workspace_locked(b, Workspace{"w", "Renamed", {"b"}});
         }},
        {"a deleted workspace", [](Book& b) { return !delete_workspace_locked(b, "w"); }},
    };
    // The name must match the temporary file this process makes for the book, which carries the
    // process id. The rows run in this same process, so getpid() gives the right one.
    const auto blocker = dir / ("addressbook.tmp" + std::to_string(::getpid()));
    for (const RefusedBookChange& row : rows) {
        SCOPED_TRACE(row.name);
        plant({entry("a", "h1"), entry("b", "h2")}, {Workspace{"w", "W", {"a", "b"}}});
        book = Book{path, {}, {}, false};
        // The book stands for the file before the change, so the comparison afterwards shows
        // whether the refused change left a trace in memory.
        ASSERT_TRUE(refresh_book(book));
        const std::string before = testkit::read_file(path);
        ASSERT_EQ(::mkfifo(blocker.c_str(), 0600), 0);
        EXPECT_TRUE(row.change(book));
        // The pipe has to go before the next save, which needs the same temporary name, and before
        // the next row makes it again.
        fs::remove(blocker);
        EXPECT_EQ(testkit::read_file(path), before);
        const Book disk = on_disk();
        EXPECT_EQ(book.entries, disk.entries);
        EXPECT_EQ(book.workspaces, disk.workspaces);
        // And the next change lands on the file as it is.
        ASSERT_TRUE(save_locked(book, entry("d", "h4")));
        // Three are a, b and d. A refused new entry that had stayed would give four, a refused
        // deletion that had stayed would give two.
        EXPECT_EQ(on_disk().entries.size(), 3u);
    }
}

TEST_F(BookOperations, AReadingOfADamagedFileIsNotTaken) {
    const std::string damaged = R"({"entries":[{"id":"a"}]})";
    testkit::write_file(path, damaged);
    const BookReading reading = lock_and_read_book(path);
    auto taken = take_reading(book, reading);
    // The lock's failure would be answered before the read's, so the message about damage also
    // shows that the lock was obtained.
    ASSERT_FALSE(taken);
    EXPECT_NE(taken.error().find(" is damaged ("), std::string::npos) << taken.error();
    EXPECT_EQ(testkit::read_file(path), damaged);
}

TEST_F(BookOperations, AnUnwrittenChangeOfTheWorkspacesIsNotMistakenForTheFile) {
    // The workspace names an id that no entry has. Deleting that id finds no entry, so nothing is
    // written, yet it is taken out of the workspace in memory.
    plant({entry("a", "h1")}, {Workspace{"w", "W", {"ghost", "a"}}});
    auto removed = delete_locked(book, "ghost");  // no entry has the id: nothing is written
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed);
    EXPECT_EQ(book.workspaces[0].entries, (std::vector<std::string>{"a"}));
    // The file's bytes have not changed. If the book still counted as standing for them, this
    // refresh would skip parsing and the ghost would stay missing in memory.
    ASSERT_TRUE(refresh_book(book));
    EXPECT_EQ(book.workspaces[0].entries, (std::vector<std::string>{"ghost", "a"}));
}

TEST_F(BookOperations, ABookThatStandsForTheFileIsNotParsedAgainButAnyOtherBytesAre) {
    plant({entry("a", "h1")});
    ASSERT_TRUE(refresh_book(book));
    ASSERT_TRUE(book.text);
    book.entries[0].name = "only in memory";  // would survive only if the unchanged file were skipped
    // book.text holds the bytes the lists stand for; setting it to the file's bytes claims that
    // the edited lists match them, so the refresh has no reason to parse.
    book.text = testkit::read_file(path);
    ASSERT_TRUE(refresh_book(book));
    EXPECT_EQ(book.entries[0].name, "only in memory");
    testkit::write_file(path, testkit::read_file(path) + " ");  // other bytes, same lists
    ASSERT_TRUE(refresh_book(book));
    EXPECT_EQ(book.entries[0].name, "n");
    testkit::write_file(path, "{");
    // The parse fails after the bytes have changed, and the lists of the last good reading stay.
    EXPECT_FALSE(refresh_book(book));
    EXPECT_EQ(book.entries[0].name, "n");
}

// Saving one entry writes only that entry's part anew when this process wrote the file last; the bytes are
// book_text's of the lists whatever the change: replaced at the start, middle and end, longer and shorter,
// with escapes and multi-byte text, appended, and after the file was written by someone else or by hand.
TEST_F(BookOperations, EverySaveWritesTheWholeBooksTextExactly) {
    plant({entry("a", "h1", "first"), entry("b", "h2"), entry("c", "h3")},
          {Workspace{"w", "Round", {"c", "a"}}, Workspace{"v", "Empty", {}}});
    struct Step {
        const char* what;
        Entry entry;
        std::string planted;  // bytes another writer puts in the file before this save (empty: none)
    };
    // Sets the two fields that entry() leaves at their defaults, so that they are also written
    // with other values.
    auto with = [](Entry e, std::string group, Store store) {
        e.group = std::move(group);
        e.store = store;
        return e;
    };
    // The order matters: the steps share one file and one book, and each starts from what the step
    // before left. The ids b, a, c, d and e place the replaced part in the middle, at the start
    // and at the end.
    const std::vector<Step> steps = {
        {"the file as read, not written here", entry("b", "h2", "read first"), ""},
        {"the middle, longer", entry("b", "router.lab:8443", "a much longer name than before"), ""},
        {"the middle, shorter", entry("b", "h2", "b"), ""},
        {"the first, with escapes", entry("a", "h1", "quote \" back \\ tab \t nl \n bell \x07"), ""},
        {"the last, multi-byte", with(entry("c", "h3", "Gudang \xe2\x80\x94 lantai 2"), "lab", Store::credman), ""},
        {"appended", with(entry("d", "10.0.0.4", "new"), "", Store::vault), ""},
        {"appended again", entry("e", "10.0.0.5", "newer"), ""},
        {"the first, shorter", entry("a", "h1", "a"), ""},
        {"after another writer", entry("c", "h3", "after"), "other"},
        {"after a hand-edited file", entry("a", "h1", "by hand"), "hand"},
        {"the last, appended before", entry("e", "10.0.0.5", "last"), ""},
    };
    for (const auto& step : steps) {
        if (step.planted == "other") {
            auto lists = on_disk();
            // The extra entry must survive the save that follows, although the book in memory has
            // not seen it yet.
            lists.entries.push_back(entry("x", "10.9.9.9", "from another process"));
            plant(lists.entries, lists.workspaces);
        } else if (step.planted == "hand") {
            std::string text = testkit::read_file(path);
            // The lists are equal but the offsets have moved by two bytes, so text kept from the
            // last write no longer fits this file. The save must bring back the exact form of
            // book_text.
            text.insert(text.find('{') + 1, "\n\n");  // other white space, the same lists
            testkit::write_file(path, text);
        }
        auto saved = save_locked(book, step.entry);
        ASSERT_TRUE(saved) << step.what << ": " << saved.error();
        const std::string bytes = testkit::read_file(path);
        // The expected text is built anew from the lists, so any piece wrongly carried over from
        // the former text shows as a difference.
        EXPECT_EQ(bytes, book_text(book.entries, book.workspaces)) << step.what;
        ASSERT_TRUE(book.text) << step.what;
        // The text kept in memory must equal the file, because the next reading is compared with
        // it to decide whether to parse.
        EXPECT_EQ(*book.text, bytes) << step.what;
        auto disk = on_disk();
        EXPECT_EQ(disk.entries, book.entries) << step.what;
        EXPECT_EQ(disk.workspaces, book.workspaces) << step.what;
        // Saving the entry found in the file changes it in place, every other entry as it was.
        const Entry* found = find_entry(disk.entries, step.entry.id);
        ASSERT_NE(found, nullptr) << step.what;
        EXPECT_EQ(found->name, std::string(text::trim_white_space(step.entry.name))) << step.what;
    }
    // The planted a, b and c, the appended d and e, and x from the other writer. x is last because
    // it came after e, and the later saves of c, a and e were made in place.
    EXPECT_EQ(book.entries.size(), 6u);
    EXPECT_EQ(book.entries.back().id, "x");
}

// A save into an empty book, and one after a failed write, write the whole text too.
TEST_F(BookOperations, ASaveAfterNothingOrAFailedWriteWritesTheWholeText) {
    ASSERT_TRUE(save_locked(book, entry("a", "h1")));
    EXPECT_EQ(testkit::read_file(path), book_text(book.entries, book.workspaces));
    const auto blocker = dir / ("addressbook.tmp" + std::to_string(::getpid()));
    // A directory under the temporary file's name cannot be opened for writing, so the save fails
    // before the book's file is touched.
    fs::create_directory(blocker);
    ASSERT_FALSE(save_locked(book, entry("a", "h1", "not written")));
    fs::remove(blocker);
    ASSERT_TRUE(save_locked(book, entry("b", "h2", "written")));
    EXPECT_EQ(testkit::read_file(path), book_text(book.entries, book.workspaces));
    // The entry a has its first name: the refused one neither reached the file nor came back with
    // the save of b.
    EXPECT_EQ(on_disk().entries, (std::vector<Entry>{entry("a", "h1"), entry("b", "h2", "written")}));
}

// Several processes save at once through the lock file; every save survives.
TEST_F(BookOperations, ManyProcessesSavingAtOnceLoseNothing) {
    constexpr int processes = 8;
    constexpr int saves_each = 12;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit, which runs no destructors or exit handlers; otherwise it
        // would remove the temporary directory the other processes are still using.
        if (child == 0) {
            // Each child's Book soon falls behind the file as the others write, so a save that
            // trusted it instead of the reading would drop their entries.
            Book own{path, {}, {}, false};
            bool all_ok = true;
            for (int i = 0; i < saves_each; ++i) {
                auto id = "p" + std::to_string(p) + "-" + std::to_string(i);
                // The save stands before && so that it is still made after an earlier one failed;
                // the other way round, all later saves would be skipped.
                all_ok = save_locked(own, entry(id, "10.0.0." + std::to_string(p + 1))).ok() && all_ok;
                // With i at 0, 4 and 8 each process saves its workspace three times under one id,
                // so it is replaced in place and the end result is one per process.
                if (i % 4 == 0)
                    all_ok = save_workspace_locked(own, Workspace{"w" + std::to_string(p), "W", {id}}).ok() && all_ok;
            }
            ::_exit(all_ok ? 0 : 1);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto disk = on_disk();
    // 8 processes with 12 saves each make 96 entries with distinct ids; one lost update would make
    // the count smaller.
    EXPECT_EQ(disk.entries.size(), std::size_t(processes * saves_each));
    EXPECT_EQ(disk.workspaces.size(), std::size_t(processes));
    for (int p = 0; p < processes; ++p)
        for (int i = 0; i < saves_each; ++i)
            EXPECT_TRUE(find_entry(disk.entries, "p" + std::to_string(p) + "-" + std::to_string(i)));
    // Releasing the lock leaves its file in place.
    EXPECT_TRUE(fs::exists(dir / "addressbook.json.lock"));
}

}  // namespace
}  // namespace pellora::book
