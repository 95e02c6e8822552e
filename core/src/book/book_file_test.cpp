/*
 * Pins the addressbook.json reader and writer to exact bytes and exact error sentences. Most tests
 * put a text into a temporary folder, call read_book, then compare either the lists it yields, the
 * bytes write_book puts back, or the whole failure message. The pretty text, the compact forms and
 * the decoding of command arguments are checked in memory, without a file. The golden files are
 * both input and expected output, so a change of layout or wording shows here first.
 */
#include "book/book_file.hpp"

#include <gtest/gtest.h>

#include "json/decode.hpp"
#include "json/reader.hpp"
#include "testkit/testkit.hpp"

namespace pellora::book {
namespace {

namespace fs = std::filesystem;

// The bytes come from the source tree, not from a copy beside the test binary, so the source
// folder must be reachable when the tests run.
std::string golden(const std::string& name) {
    return testkit::read_file(testkit::source_dir() / "core/src/book/testdata" / name);
}

TEST(ReadBook, AMissingFileIsAnEmptyBookThatIsNotPresent) {
    testkit::TempDir dir;
    // The second path lacks its parent folder too; that counts as a missing file, not as a read
    // error.
    for (auto path : {dir / "addressbook.json", dir / "no-folder" / "addressbook.json"}) {
        auto book = read_book(path);
        ASSERT_TRUE(book) << book.error();
        EXPECT_TRUE(book->entries.empty());
        EXPECT_TRUE(book->workspaces.empty());
        EXPECT_FALSE(book->present);
        EXPECT_EQ(book->path, path);
        // Reading must not create the file, nor the missing folder above it.
        EXPECT_FALSE(fs::exists(path));
    }
}

// Byte equality holds only because the golden files are already in the writer's pretty layout; a
// golden file with other spacing or key order would read well and still fail here.
TEST(ReadBook, GoldenFilesRoundTripByteForByte) {
    testkit::TempDir dir;
    for (const char* name : {"addressbook-one.json", "addressbook-mixed.json"}) {
        auto path = dir / "addressbook.json";
        testkit::write_file(path, golden(name));
        auto book = read_book(path);
        ASSERT_TRUE(book) << book.error();
        EXPECT_TRUE(book->present);
        ASSERT_TRUE(write_book(*book));
        EXPECT_EQ(testkit::read_file(path), golden(name)) << name;
    }
}

// The reader neither repairs nor tidies: repeated ids, escaped characters and control characters
// come through as the file has them.
TEST(ReadBook, KeepsWhatTheFileHoldsAsItStands) {
    testkit::TempDir dir;
    auto path = dir / "addressbook.json";
    testkit::write_file(path, golden("addressbook-mixed.json"));
    auto book = read_book(path);
    ASSERT_TRUE(book) << book.error();
    // An ASSERT, since the lines below index up to entries[2] and a shorter list must stop the
    // test first.
    ASSERT_EQ(book->entries.size(), 3u);  // duplicate ids are read as two entries
    EXPECT_EQ(book->entries[0].id, book->entries[2].id);
    EXPECT_EQ(book->entries[0].name, "Core \"A\"\nrouter ü 😀");
    EXPECT_EQ(book->entries[0].store, Store::vault);
    EXPECT_EQ(book->entries[1].group, "\x01\x1f/");
    // A workspace's list keeps its order and its repeated id; reading it does not reduce it to a
    // set.
    EXPECT_EQ(book->workspaces[1].entries, (std::vector<std::string>{"0123456789abcdef", "gone", "0123456789abcdef"}));
}

// Each accepted short form is read and written back, which shows the defaults the reader filled
// in: whatever was left out appears in full in the written text.
TEST(WriteBook, AnEmptyBookAndTheShortForms) {
    testkit::TempDir dir;
    struct Case {
        std::string file;
        std::string written;
    };
    // The written text ends at the closing brace, with no newline after it, and an empty list
    // stays on one line as [].
    const std::string empty = "{\n  \"entries\": [],\n  \"workspaces\": []\n}";
    // Stops after the user because store and group are what the cases below vary; each case
    // appends its own ending.
    const std::string one_entry_prefix =
        "{\n  \"entries\": [\n    {\n      \"id\": \"a\",\n      \"name\": \"n\",\n"
        "      \"address\": \"h\",\n      \"user\": \"u\",\n";
    // Absent lists read as empty, and the order of keys in the file does not matter. An array
    // stands for a record by position: in the last case the outer array is the book, its first
    // element the entries, and the workspaces are left out. An entry array of five elements gets
    // an empty group.
    std::vector<Case> cases = {
        {"{}", empty},
        {" \r\n\t{ } \n", empty},
        {R"({"workspaces":[],"entries":[]})", empty},
        // group absent, an unknown key, the store as an object, the array forms
        {R"({"entries":[{"id":"a","name":"n","address":"h","user":"u","store":"none","note":{"x":[1]}}]})",
         one_entry_prefix + "      \"store\": \"none\",\n      \"group\": \"\"\n    }\n  ],\n  \"workspaces\": []\n}"},
        {R"({"entries":[{"id":"a","name":"n","address":"h","user":"u","store":{"vault":null}}]})",
         one_entry_prefix + "      \"store\": \"vault\",\n      \"group\": \"\"\n    }\n  ],\n  \"workspaces\": []\n}"},
        {R"({"entries":[["a","n","h","u","credman","g"]]})",
         one_entry_prefix +
             "      \"store\": \"credman\",\n      \"group\": \"g\"\n    }\n  ],\n  \"workspaces\": []\n}"},
        {R"([[["a","n","h","u","credman"]]])",
         one_entry_prefix +
             "      \"store\": \"credman\",\n      \"group\": \"\"\n    }\n  ],\n  \"workspaces\": []\n}"},
    };
    for (const auto& c : cases) {
        auto path = dir / "addressbook.json";
        testkit::write_file(path, c.file);
        auto book = read_book(path);
        ASSERT_TRUE(book) << c.file << ": " << book.error();
        // Even {} counts as present: the flag tells whether the file exists, not whether it holds
        // entries.
        EXPECT_TRUE(book->present);
        ASSERT_TRUE(write_book(*book));
        EXPECT_EQ(testkit::read_file(path), c.written) << c.file;
    }
}

// The file's text is built directly; it must stay exactly the pretty form of the general JSON writer.
TEST(WriteBook, TheTextIsTheWritersPrettyForm) {
    // The reference text, made by the general writer from the same write_entry and write_workspace
    // that give the compact forms; only the layout differs.
    auto pretty = [](const std::vector<Entry>& entries, const std::vector<Workspace>& workspaces) {
        json::Writer out(json::Layout::pretty);
        out.begin_object().key("entries").begin_array();
        for (const auto& entry : entries) write_entry(entry, out);
        out.end_array().key("workspaces").begin_array();
        for (const auto& workspace : workspaces) write_workspace(workspace, out);
        out.end_array().end_object();
        return out.take();
    };
    // Control characters, a quote, a backslash, two-byte and four-byte UTF-8 and 0x7f in one
    // entry, so that each kind of escaping decision is compared.
    const Entry odd{"\x01id", "Core \"A\"\\\n\t\u00e9 \xF0\x9F\x98\x80", "10.0.0.1", "", Store::vault, "g\x7f/"};
    const Entry plain{"0123456789abcdef", "n", "h", "u", Store::none, ""};
    struct Case {
        std::vector<Entry> entries;
        std::vector<Workspace> workspaces;
    };
    // The last case holds malformed UTF-8: a lone lead byte, 0xFF, a cut-off three-byte sequence
    // and an encoded surrogate. The test asks only that both writers treat such bytes alike. The
    // mixed lists put commas between records and an empty list after filled ones.
    std::vector<Case> cases = {
        {{}, {}},
        {{plain}, {}},
        {{}, {Workspace{"w", "W", {}}}},
        {{odd, plain, odd},
         {Workspace{"w", "", {"a"}}, Workspace{"", "x\ny", {"a", "b", "a"}}, Workspace{"v", "V", {}}}},
        {{Entry{"bad \xC3", "\xFF", "h", "u", Store::credman, "\xE2\x82"}}, {Workspace{"\xC0", "n", {"\xED\xA0\x80"}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(book_text(c.entries, c.workspaces), pretty(c.entries, c.workspaces));
}

// The whole message is compared, so the path, the position and the advice at the end are all
// fixed.
TEST(ReadBook, DamageIsReportedWithTheReadersDescriptionAndTheFileIsLeftAlone) {
    testkit::TempDir dir;
    auto path = dir / "addressbook.json";
    const std::string head = path.string() + " is damaged (";
    const std::string tail = "); it was not changed. Move it aside to start a new one.";
    struct Case {
        std::string file;
        std::string description;  // the reader's words, position included
    };
    std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n", "EOF while parsing a value at line 1 column 3"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {R"({"entries":[{"id":"a","id":"b","name":"n","address":"h","user":"u","store":"none"}]})",
         "duplicate field `id` at line 1 column 26"},
        {R"({"entries":[{"id":"a","name":"n","address":"h","user":"u"}]})",
         "missing field `store` at line 1 column 58"},
        {R"({"entries":[{"id":"a","address":"h","user":"u"}]})", "missing field `name` at line 1 column 47"},
        {R"({"entries":[{"id":"a","name":"n","address":"h","user":"u","store":"Vault"}]})",
         "unknown variant `Vault`, expected one of `none`, `credman`, `vault` at line 1 column 73"},
        {R"({"entries":[["a","n","h","u"]]})",
         "invalid length 4, expected struct Entry with 6 elements at line 1 column 29"},
        {R"({"entries":null})", "invalid type: null, expected a sequence at line 1 column 15"},
        {R"({"entries":[{"id":"a","name":"n","address":"h","user":"u","store":"none","group":null}]})",
         "invalid type: null, expected a string at line 1 column 85"},
        {R"([1])", "invalid type: integer `1`, expected a sequence at line 1 column 2"},
        {R"("book")", "invalid type: string \"book\", expected struct BookFile at line 1 column 6"},
        {R"({"workspaces":[{"id":"w","name":"n"}]})", "missing field `entries` at line 1 column 36"},
    };
    for (const auto& c : cases) {
        testkit::write_file(path, c.file);
        auto book = read_book(path);
        ASSERT_FALSE(book) << c.file;
        EXPECT_EQ(book.error(), head + c.description + tail) << c.file;
        // A refused read leaves the damaged text byte for byte, so the user can still move it
        // aside.
        EXPECT_EQ(testkit::read_file(path), c.file);
    }
}

// Something that exists but cannot be read must fail, not pass for the empty book of a missing
// file; it is also worded apart from damage, as no text was ever parsed.
TEST(ReadBook, AFileThatCannotBeReadIsNamedWithTheSystemsWords) {
    testkit::TempDir dir;
    auto path = dir / "addressbook.json";
    fs::create_directory(path);  // a folder where the file should be
    auto book = read_book(path);
    ASSERT_FALSE(book);
    EXPECT_EQ(book.error(), "cannot read " + path.string() + ": Is a directory (os error 21)");
}

// An empty group and an empty entries list are still written, so whoever receives these forms
// finds every member.
TEST(CompactForms, EveryMemberInRecordOrderWithoutWhitespace) {
    Entry entry{"0123456789abcdef", "Core \"A\"\n", "10.0.0.1", "admin", Store::credman, ""};
    EXPECT_EQ(write_entry(entry), R"({"id":"0123456789abcdef","name":"Core \"A\"\n","address":"10.0.0.1",)"
                                  R"("user":"admin","store":"credman","group":""})");
    Workspace workspace{"w", "Home", {"a", "b"}};
    EXPECT_EQ(write_workspace(workspace), R"({"id":"w","name":"Home","entries":["a","b"]})");
    EXPECT_EQ(write_workspace(Workspace{"w", "x", {}}), R"({"id":"w","name":"x","entries":[]})");
}

// The same record readers run here on a parsed value instead of the file's text, so the messages
// keep their wording but lose the "at line … column …" ending.
TEST(Arguments, EntriesAndWorkspacesFromACommandCarryNoPosition) {
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    // An empty id is accepted: decoding checks shape and type, not whether an id is filled in. An
    // array that is too long is refused too, here with seven elements for six members.
    std::vector<Case> entries = {
        {R"({"id":"","name":"n","address":"h","user":"u","store":"vault"})", ""},
        {R"({"id":"","name":"n","address":"h","user":"u"})", "missing field `store`"},
        {R"({"id":"","name":"n","address":"h","user":"u","store":"Vault"})",
         "unknown variant `Vault`, expected one of `none`, `credman`, `vault`"},
        {R"(["","n","h","u","none","g","extra"])", "invalid length 7, expected fewer elements in array"},
    };
    for (const auto& c : entries) {
        // Every case is well-formed JSON, so parsing must succeed and any refusal comes from the
        // decode step.
        auto value = json::parse(c.text, json::Source::arguments);
        ASSERT_TRUE(value) << c.text;
        auto entry = json::decode<Entry>(*value);
        if (c.error.empty())
            EXPECT_TRUE(entry) << c.text << ": " << entry.error();
        else
            EXPECT_EQ(entry ? std::string("accepted") : entry.error(), c.error) << c.text;
    }
    // A workspace must name its entries even when it has none: leaving the list out is an error,
    // unlike an entry's group.
    auto workspace = json::parse(R"({"id":"","name":"n"})", json::Source::arguments);
    ASSERT_TRUE(workspace);
    auto read = json::decode<Workspace>(*workspace);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "missing field `entries`");
}

}  // namespace
}  // namespace pellora::book
