/*
 * Checks reloading against files in a temporary folder. A test starts a Process over that folder,
 * rewrites files as another process sharing it would, calls reload_stores and then looks at the
 * copies the Process holds. The order matters: what is planted before the Process is made is what
 * it starts with, and what is planted afterwards reaches its copies by a reload. The last two
 * tests poison a lock and send commands instead, comparing the answer and what is on disk.
 */
#include "commands/reload_stores.hpp"

#include <stdexcept>

#include "testkit/store_commands_fixture.hpp"
#include "pin/pin_file.hpp"

namespace pellora::commands {
namespace {

using testing::Process;
namespace fs = std::filesystem;

// Marks a part of the state as left by a failed holder, as an exception unwinding through its holder would.
template <class T>
void poison(sync::PoisonLock<T>& part) {
    // The guard is still alive when the exception leaves this block, so it is destroyed during
    // unwinding, and that is what marks the lock as poisoned.
    try {
        auto held = part.lock();
        throw std::runtime_error("a holder fails");
    } catch (const std::runtime_error&) {}
    // A fatal assertion in a helper returns from the helper alone: the calling test is marked as
    // failed but runs on.
    ASSERT_TRUE(part.poisoned());
}

class ReloadStores : public ::testing::Test {
protected:
    testkit::TempDir dir;
    fs::path book_path = dir / "addressbook.json";
    fs::path settings_path = dir / "settings.json";

    void plant(const std::vector<book::Entry>& entries, const std::vector<book::Workspace>& workspaces = {}) {
        testkit::write_file(book_path, book::book_text(entries, workspaces));
    }
    // Empty both for a poisoned lock and for a process that holds no book, so it cannot tell the
    // two apart. The book comes back as a copy, and the lock is free again on return.
    std::optional<book::Book> held_book(Process& p) {
        auto held = p.state.book.lock_unless_poisoned();
        return held ? **held : std::nullopt;
    }
    // The pins the process holds for an address key.
    std::size_t held_pins(Process& p, const std::string& address_key) {
        // A poisoned lock and a process without a pin store both count as 0, like a key without
        // pins.
        auto held = p.state.pins.lock();
        return held && **held ? (**held)->pins.address_pins(address_key).size() : 0;
    }
    void plant_pin(const std::string& address_key, const std::string& spki) {
        // Built apart from the store a Process holds and written straight to the folder, so the
        // Process has to reload to learn of the pin.
        pin::PinStore pins{dir / "pins-by-device.json", dir / "pins.json", {}};
        pins.pins.addresses[address_key] = {pin::Pin{spki, "CC:DD", 1}};
        ASSERT_TRUE(write_pins(pins));
    }
};

TEST_F(ReloadStores, TakesWhatOtherProcessesWroteAndKeepsTheLastGoodCopyOfADamagedFile) {
    plant({book::Entry{"a", "A", "10.0.0.1", "", book::Store::none, ""}});
    Process p(dir.path());
    plant({book::Entry{"a", "A", "10.0.0.1", "", book::Store::none, ""},
           book::Entry{"b", "B", "10.0.0.2", "", book::Store::none, ""}});
    testkit::write_file(settings_path, R"({"default_store":"vault"})");
    plant_pin("10.0.0.2:443", "AA:BB");
    reload_stores(p.state);
    ASSERT_TRUE(held_book(p));
    EXPECT_EQ(held_book(p)->entries.size(), 2u);
    EXPECT_EQ((*p.state.settings.lock())->default_store, book::Store::vault);
    EXPECT_EQ(held_pins(p, "10.0.0.2:443"), 1u);

    // Two kinds of damage: the book is cut-off JSON, while the settings are well-formed JSON with
    // an unknown store name. Both copies must stay as the first reload left them, with two entries
    // and vault.
    testkit::write_file(book_path, "[");
    testkit::write_file(settings_path, R"({"default_store":"bogus"})");
    reload_stores(p.state);
    EXPECT_EQ(held_book(p)->entries.size(), 2u);
    EXPECT_EQ((*p.state.settings.lock())->default_store, book::Store::vault);
    // A reload only reads: the damaged text must not be replaced by the good copy still in memory.
    EXPECT_EQ(testkit::read_file(book_path), "[");

    // A missing file is an empty book that is not present, also after a damaged one.
    fs::remove(book_path);
    reload_stores(p.state);
    ASSERT_TRUE(held_book(p));
    EXPECT_TRUE(held_book(p)->entries.empty());
    EXPECT_FALSE(held_book(p)->present);
    EXPECT_FALSE(fs::exists(book_path));
}

TEST_F(ReloadStores, ABookUnreadAtStartComesBackOnceItsFileCanBeRead) {
    testkit::write_file(book_path, "{");
    Process p(dir.path());
    EXPECT_FALSE(held_book(p));
    // The file is still damaged, so there is neither a book to take nor an earlier one to fall
    // back on.
    reload_stores(p.state);
    EXPECT_FALSE(held_book(p));
    fs::remove(book_path);
    reload_stores(p.state);
    ASSERT_TRUE(held_book(p));
    EXPECT_FALSE(held_book(p)->present);
    ASSERT_EQ(p.state.facts.load_errors.size(), 1u);  // the start's errors stay as they were
}

TEST_F(ReloadStores, APoisonedBookIsSkippedAndTheOtherStoresStillReload) {
    plant({book::Entry{"a", "A", "10.0.0.1", "", book::Store::none, ""}});
    Process p(dir.path());
    poison(p.state.book);
    plant({});
    testkit::write_file(settings_path, R"({"check_at_start":false})");
    plant_pin("10.0.0.9:443", "AA:BB");
    // With the book's lock poisoned no entries can be collected, so the pins are loaded without
    // them; the pin written above must arrive all the same.
    reload_stores(p.state);
    EXPECT_FALSE((*p.state.settings.lock())->check_at_start);
    EXPECT_EQ(held_pins(p, "10.0.0.9:443"), 1u);
}

// Every command answers "busy" when a part of the state it needs was left by a failed holder, and changes
// nothing.
TEST_F(ReloadStores, CommandsAnswerBusyOnAPoisonedPartAndWriteNothing) {
    plant({book::Entry{"a", "A", "10.0.0.1", "", book::Store::none, ""}}, {book::Workspace{"w", "W", {"a"}}});
    struct Case {
        std::string part;  // book, settings
        std::string command;
        std::string arguments;
    };
    const std::string entry = R"({"id":"a","name":"B","address":"10.0.0.1","user":"","store":"none"})";
    // book_list stands under both parts, since either one being poisoned is enough to refuse it.
    std::vector<Case> cases = {
        {"book", "book_list", "{}"},
        {"book", "book_save", R"({"req":{"entry":)" + entry + "}}"},
        {"book", "book_delete", R"({"id":"a"})"},
        {"book", "workspace_save", R"({"workspace":{"id":"w","name":"V","entries":[]}})"},
        {"book", "workspace_delete", R"({"id":"w"})"},
        {"book", "workspace_open", R"({"id":"w","lang":"en"})"},
        {"settings", "book_list", "{}"},
        {"settings", "settings_get", "{}"},
        {"settings", "settings_set", R"({"settings":{"default_store":"none"}})"},
    };
    const std::string book_before = testkit::read_file(book_path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.part + " " + c.command);
        // A new Process for each case, so that a part poisoned in one does not carry over to the
        // next.
        Process p(dir.path());
        if (c.part == "book") poison(p.state.book);
        if (c.part == "settings") poison(p.state.settings);
        EXPECT_EQ(p.text(c.command, c.arguments), "refused: busy");
        EXPECT_EQ(testkit::read_file(book_path), book_before);
        // No settings file was planted, so its absence shows that settings_set wrote nothing.
        EXPECT_FALSE(fs::exists(settings_path));
    }
}

// The pin store's lock file is taken before a save that binds, or a delete, writes anything: a poisoned pin store
// is answered with nothing written.
TEST_F(ReloadStores, APoisonedPinStoreIsAnsweredBeforeTheEntryIsSavedOrDeleted) {
    plant({book::Entry{"a", "A", "10.0.0.1", "", book::Store::none, ""}});
    Process p(dir.path());
    poison(p.state.pins);
    EXPECT_EQ(p.text("book_save", R"({"req":{"entry":{"id":"b","name":"B","address":"10.0.0.2","user":"",)"
                                  R"("store":"none"},"bind":{"port":443,"spki":"AA:BB"}}})"),
              "refused: busy");
    // Read from the file, not from the held copy: an entry b found there would mean the book was
    // written before the pin store was asked.
    EXPECT_FALSE(book::find_entry(book::read_book(book_path)->entries, "b"));
    EXPECT_EQ(p.text("book_delete", R"({"id":"a"})"), "refused: busy");
    EXPECT_TRUE(book::find_entry(book::read_book(book_path)->entries, "a"));
}

}  // namespace
}  // namespace pellora::commands
