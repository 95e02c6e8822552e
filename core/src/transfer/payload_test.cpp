/*
 * Checks the export's plaintext in both directions: the exact bytes that payload_text writes, a
 * round trip, and the texts that read_payload takes or refuses. The reading tests look at the
 * resulting entries and passwords; for a refusal they check that it happens, not its wording.
 */
#include "transfer/payload.hpp"

#include <gtest/gtest.h>

namespace pellora::transfer {
namespace {

book::Entry entry(std::string id, std::string address, book::Store store = book::Store::none) {
    return book::Entry{std::move(id), "name", std::move(address), "admin", store, ""};
}

TEST(PayloadText, CompactEntriesThenPasswordsByIdInByteOrder) {
    Payload empty;
    EXPECT_EQ(payload_text(empty), R"({"entries":[],"passwords":{}})");

    Payload payload;
    payload.entries = {entry("b", "10.0.0.2", book::Store::vault), entry("a", "10.0.0.1", book::Store::credman)};
    payload.entries[1].group = "t\"ab\\\x01\n";
    payload.passwords.emplace("b", cred::Secret("s\xc3\xa9\"cret"));
    // Added as b, a, B but written as B, a, b: the map sorts by byte value, and 0x42 comes before
    // 0x61 and 0x62.
    payload.passwords.emplace("a", cred::Secret("\t"));
    payload.passwords.emplace("B", cred::Secret("upper"));
    EXPECT_EQ(
        payload_text(payload),
        R"({"entries":[{"id":"b","name":"name","address":"10.0.0.2","user":"admin","store":"vault","group":""},)"
        R"({"id":"a","name":"name","address":"10.0.0.1","user":"admin","store":"credman","group":"t\"ab\\\u0001\n"}],)"
        R"("passwords":{"B":"upper","a":"\t","b":"s)"
        "\xc3\xa9"
        R"(\"cret"}})");
}

TEST(PayloadText, ReadsBackWhatItWrites) {
    Payload payload;
    // Two entries with one id both survive the round trip, since the list does not look at ids;
    // the passwords, keyed by id, can hold just one for x.
    payload.entries = {entry("x", "h1"), entry("x", "h2", book::Store::credman)};
    payload.passwords.emplace("x", cred::Secret(std::string(5000, 'p')));
    auto read = read_payload(payload_text(payload));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->entries, payload.entries);
    ASSERT_EQ(read->passwords.size(), 1u);
    EXPECT_EQ(read->passwords.at("x").text(), std::string(5000, 'p'));
}

TEST(ReadPayload, WhatItTakesAndWhatItRefuses) {
    const std::string e = R"({"id":"a","name":"n","address":"10.0.0.1","user":"u","store":"credman"})";
    struct Case {
        std::string text;
        bool read;
        std::size_t entries = 0;
        std::string passwords = "";  // id=password, joined by ','
    };
    // A repeated id inside `passwords` is taken and its last value stands, so a is 2, while a
    // repeated `entries` or `passwords` key is refused. Unknown keys are skipped whatever they
    // hold, but a third value in the array form, a byte order mark or text after the object is
    // refused.
    const Case cases[] = {
        {"{}", true},
        {" \r\n\t{}\n ", true},
        {R"({"entries":[)" + e + "]}", true, 1},
        {R"({"passwords":{"a":"1","a":"2","b":"3"}})", true, 0, "a=2,b=3"},
        {R"({"comment":[1,{"x":null}],"entries":[)" + e + R"(],"passwords":{"a":"p"}})", true, 1, "a=p"},
        {"[[" + e + "]]", true, 1},
        {R"([[],{"a":"p"}])", true, 0, "a=p"},
        {"[]", true},
        {R"([[],{},1])", false},
        {R"({"entries":[],"entries":[]})", false},
        {R"({"passwords":{},"passwords":{}})", false},
        {R"({"entries":null})", false},
        {R"({"passwords":null})", false},
        {R"({"passwords":{"a":1}})", false},
        {R"({"entries":[{"id":"a","name":"n","user":"u","store":"credman"}]})", false},  // no address
        {R"({"entries":[{"id":"a","name":"n","address":"h","user":"u","store":"Vault"}]})", false},
        {R"({"entries":[{"id":"a","id":"b","name":"n","address":"h","user":"u","store":"none"}]})", false},
        {R"({"entries":[]} x)", false},
        {"\xef\xbb\xbf{}", false},
        {"", false},
        {"null", false},
        {"\"entries\"", false},
        {std::string(200, '[') + std::string(200, ']'), false},  // deeper than the reader goes
    };
    for (const auto& c : cases) {
        auto read = read_payload(c.text);
        // A mismatch ends the test here, so a failed read is not dereferenced below.
        ASSERT_EQ(read.ok(), c.read) << c.text;
        if (!read) continue;
        EXPECT_EQ(read->entries.size(), c.entries) << c.text;
        std::string passwords;
        for (const auto& [id, password] : read->passwords)
            passwords += (passwords.empty() ? "" : ",") + id + "=" + password.text();
        EXPECT_EQ(passwords, c.passwords) << c.text;
    }
}

// The array form gives the six fields by position; the object without a group reads as one with an
// empty group.
TEST(ReadPayload, AnEntryWithoutGroupAndTheArrayFormOfARecord) {
    auto read = read_payload(R"({"entries":[["i","n","a","u","vault","g"],{"id":"j","name":"","address":"b",)"
                             R"("user":"","store":"none"}]})");
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->entries.size(), 2u);
    EXPECT_EQ(read->entries[0], (book::Entry{"i", "n", "a", "u", book::Store::vault, "g"}));
    EXPECT_EQ(read->entries[1], (book::Entry{"j", "", "b", "", book::Store::none, ""}));
}

}  // namespace
}  // namespace pellora::transfer
