#include "transfer/export_file.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "said/said.hpp"
#include "sealed/sealed_file.hpp"
#include "testkit/known_sealing.hpp"
#include "testkit/processes.hpp"

namespace pellora::transfer {
namespace {

constexpr std::string_view passphrase = sealed::known_password;
using sealed::counting_from;

// A sealed file of the export's kind around any plaintext, to try what opening does with it.
std::string sealed_text(std::string_view plaintext, std::string_view tag = sealed::export_tag) {
    auto sealed = sealed::seal_new(tag, passphrase,
                                   cred::SecretBytes(std::vector<std::uint8_t>(plaintext.begin(), plaintext.end())),
                                   sealed::system_random(), "cannot seal");
    EXPECT_TRUE(sealed) << sealed.error();
    return sealed ? sealed->text : "";
}

std::string opened(std::string_view text, std::string_view pass = passphrase) {
    auto payload = open_export(text, pass);
    if (!payload) return payload.error();
    return payload_text(*payload);
}

TEST(ExportFile, AnEmptyBookGivesTheKnownFile) {
    auto text = seal_export(Payload{}, passphrase, counting_from(0));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, sealed::known_file(sealed::export_tag,
                                        "6730c4b1184af86fa8f8042732edd6a309812857832d03367657f1e2ed6577dc66e64c0aa8c1"
                                        "f3a5681241dfca"));
    EXPECT_EQ(text->size(), 318u);
    EXPECT_EQ(opened(*text), R"({"entries":[],"passwords":{}})");
}

TEST(ExportFile, EntriesAndPasswordsComeBackUnderTheirPassphraseOnly) {
    Payload payload;
    payload.entries = {book::Entry{"a", "<b>one</b>", "10.0.0.1", "admin", book::Store::credman, "lab"},
                       book::Entry{"b", "two", "fe80::1%2", "", book::Store::vault, ""}};
    payload.passwords.emplace("a", cred::Secret("p\xc3\xa4ss \"1\""));
    auto text = seal_export(payload, passphrase, sealed::system_random());
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(opened(*text), payload_text(payload));
    EXPECT_EQ(text->find("10.0.0.1"), std::string::npos);  // nothing of the book in clear
    EXPECT_EQ(opened(*text, "correct horse batterY"), said::export_wrong);
    EXPECT_EQ(opened(*text, ""), said::export_wrong);

    auto again = seal_export(payload, passphrase, sealed::system_random());
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *text);  // a fresh salt and nonce each time
}

TEST(ExportFile, ThePassphraseCountsCharactersAsTheyAre) {
    struct Case {
        std::string passphrase;
        bool sealed;
    };
    const Case cases[] = {
        {"12345678901", false},
        {"123456789012", true},
        {" 234567890 ", false},
        {" 2345678901 ", true},  // blanks at either end count
        {"\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91"
         "\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91",
         false},  // eleven keys of four bytes each
        {"\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91"
         "\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91",
         true},
    };
    for (const auto& c : cases) {
        auto text = seal_export(Payload{}, c.passphrase, sealed::system_random());
        EXPECT_EQ(text.ok(), c.sealed) << c.passphrase;
        if (!text) {
            EXPECT_EQ(text.error(), "The passphrase is too short; the least is 12");
        } else {
            EXPECT_EQ(opened(*text, c.passphrase), R"({"entries":[],"passwords":{}})");
        }
    }
}

TEST(ExportFile, WhatIsNotAnExportOrNotOpenedRightIsSaidSo) {
    const std::string good = sealed_text(R"({"entries":[]})");
    struct Case {
        const char* what;
        std::string text;
        std::string said;
    };
    const Case cases[] = {
        {"not JSON", "hello", std::string(said::export_not_ours)},
        {"empty", "", std::string(said::export_not_ours)},
        {"a vault file", sealed_text("{}", sealed::vault_tag), std::string(said::export_not_ours)},
        {"a byte-order mark", "\xef\xbb\xbf" + good, std::string(said::export_not_ours)},
        {"too little memory asked",
         [&] {
             std::string t = good;
             t.replace(t.find("65536"), 5, "19455");
             return t;
         }(),
         std::string(said::vault_not_ours)},
        {"a nonce cut short",
         [&] {
             std::string t = good;
             t.replace(t.find("\"nonce\": \"") + 10, 2, "");
             return t;
         }(),
         std::string(said::export_wrong)},
        {"the salt in upper case",
         [&] {
             std::string t = good;
             auto at = t.find("\"salt\": \"") + 9;
             for (std::size_t i = at; i < at + 32; ++i) t[i] = static_cast<char>(std::toupper(t[i]));
             return t;
         }(),
         std::string(said::export_wrong)},
        {"an entry without its address",
         sealed_text(R"({"entries":[{"id":"a","name":"n","user":"u","store":"none"}]})"),
         std::string(said::export_wrong)},
        {"entries twice", sealed_text(R"({"entries":[],"entries":[]})"), std::string(said::export_wrong)},
        {"a plaintext that is not JSON", sealed_text("entries"), std::string(said::export_wrong)},
        {"a plaintext {}", sealed_text("{}"), R"({"entries":[],"passwords":{}})"},
        {"no passwords key", good, R"({"entries":[],"passwords":{}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(opened(c.text), c.said) << c.what;
}

// A file from elsewhere may ask for 1 GiB and 64 passes. Where the process cannot have that memory, the
// derivation is refused with a sentence and the process goes on; it is never ended for it.
TEST(ExportFile, AFileAskingForMoreMemoryThanTheProcessMayHaveIsRefused) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // AddressSanitizer and ThreadSanitizer map terabytes of shadow memory at start, so the child cannot live under an
    // address-space limit at all; the ordinary build runs this test.
    GTEST_SKIP() << "an address-space limit cannot be set under the sanitizers";
#endif
    std::string crafted = sealed_text("{}");
    crafted.replace(crafted.find("65536"), 5, "1048576");
    crafted.replace(crafted.find("\"t\": 3"), 6, "\"t\": 64");
    // Room for the derivation's ordinary 64 MiB and more, far from the 1 GiB the file asks for.
    const std::string said = testkit::answer_within_memory(256u << 20, [&] {
        auto payload = open_export(crafted, passphrase);
        return payload ? std::string("opened") : payload.error();
    });
    EXPECT_EQ(said.rfind("KDF", 0), 0u) << said;
}

}  // namespace
}  // namespace pellora::transfer
