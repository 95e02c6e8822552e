/*
 * Checks the key's encoding and randomness, then how assets get their content type and are
 * unpacked. The fixed cases compare exact results, while the drawn keys are checked for length,
 * characters and repeats.
 */
#include "desktop/invoke_key.hpp"

#include <gtest/gtest.h>

#include <set>

#include "desktop/assets.hpp"

namespace {

TEST(InvokeKey, Z85WritesEachFourBytesAsFiveCharacters) {
    // The reference example of the Z85 alphabet: 86 4F D2 6F B5 59 F7 5B is "HelloWorld".
    std::array<std::uint8_t, 16> bytes{0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B,
                                       0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    // The last two groups are the ends of the range: zero still takes five characters, and
    // 0xFFFFFFFF gives the highest group, "%nSc0".
    EXPECT_EQ(desktop::z85_encode(bytes), "HelloWorld00000%nSc0");
}

TEST(InvokeKey, DrawnKeysAreTwentyCharactersAndDiffer) {
    std::set<std::string> keys;
    for (int i = 0; i < 50; ++i) {
        std::optional<std::string> key = desktop::draw_invoke_key();
        // Stops the test here on a failed draw, since the lines below read the key.
        ASSERT_TRUE(key);
        ASSERT_EQ(key->size(), 20u);
        // The key is written into the bridge script inside double quotes.
        EXPECT_EQ(key->find_first_of("\"\\'\n"), std::string::npos);
        keys.insert(*key);
    }
    // The set drops repeats, so a size of 50 means that no two draws were equal.
    EXPECT_EQ(keys.size(), 50u);
}

TEST(Assets, ContentTypeFollowsTheExtension) {
    struct Case {
        const char* key;
        const char* type;
    } cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/app.js", "text/javascript; charset=utf-8"},
        {"/app.css", "text/css; charset=utf-8"},
        {"/THIRD_PARTY_NOTICES.txt", "text/plain; charset=utf-8"},
        {"/icon.png", "image/png"},
        {"/noextension", "application/octet-stream"},
        {"/page.html.bak", "application/octet-stream"},
    };
    // Only the last extension counts, so "/page.html.bak" is not served as HTML; the key is
    // printed to tell which case failed.
    for (const Case& c : cases) EXPECT_EQ(desktop::content_type_for(c.key), c.type) << c.key;
}

TEST(Assets, DamagedOrCutStreamsUnpackToNothing) {
    // "hello" packed by brotli at quality 11.
    const unsigned char packed[] = {0x21, 0x10, 0x00, 0x04, 0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x03};
    EXPECT_EQ(desktop::unpack_brotli(packed, sizeof packed), "hello");
    // Without its last byte the stream never ends, and the part already unpacked must not be
    // returned.
    EXPECT_EQ(desktop::unpack_brotli(packed, sizeof packed - 1), std::nullopt);
    // A whole stream followed by one more byte is refused too.
    const unsigned char trailing[] = {0x21, 0x10, 0x00, 0x04, 0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x03, 0x00};
    EXPECT_EQ(desktop::unpack_brotli(trailing, sizeof trailing), std::nullopt);
    const unsigned char garbage[] = {0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(desktop::unpack_brotli(garbage, sizeof garbage), std::nullopt);
}

}  // namespace
