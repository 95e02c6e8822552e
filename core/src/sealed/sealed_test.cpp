/*
 * Checks sealing and opening against a known file made from a fixed password, salt and nonce, then
 * against damaged variants of it. Most damage is a text replacement in that known file, so a case
 * differs from a good file only in the piece named. The later tests take the steps one by one: key
 * derivation under a memory limit, the bounds of the parameters, and the JSON forms the reader
 * takes. Changing the written layout, the associated data or the derivation breaks the known
 * answers, and with them the files already written.
 */
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <array>
#include <numeric>

#include "said/said.hpp"
#include "sealed/seal.hpp"
#include "testkit/known_sealing.hpp"
#include "text/hex.hpp"

namespace pellora::sealed {
namespace {

constexpr std::string_view master = known_password;
constexpr std::string_view words_unreadable = "not a sealed file";
constexpr std::string_view words_wrong = "wrong or altered";

// The 36 digits are 18 bytes: the two encrypted bytes of "{}" and the 16-byte tag.
const std::string known_vault = known_file(vault_tag, "676f7d680e80301049f5c41fe5b137f635a8");

std::string sha256_hex(std::string_view text) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return text::hex_encode(digest);
}

// A plain copy without the spare room for the tag that sealable_copy provides.
cred::SecretBytes buffer_of(std::string_view text) {
    return cred::SecretBytes(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Each sentence is distinct, so a test can tell from the error alone which step refused. The tag
// is repeated in the second one to show that the file's own format reaches the callback.
OpenWords words() {
    return OpenWords{std::string(words_unreadable),
                     [](std::string_view format) { return "other kind " + std::string(format); },
                     std::string(words_wrong)};
}

// Replaces the first occurrence only. A missing piece fails the test, since the unchanged text
// would otherwise be tried as if it were damaged.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(KnownAnswers, TheKeyAndTheAssociatedDataAreTheKnownOnes) {
    auto key = derive_key(master, known_kdf());
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(text::hex_encode(key->bytes()), "904b42492da04031a468a6d1d51689848c15e5c88d8587b0186dce574b8c4bcc");
    std::string aad = sealed_aad(vault_tag, known_kdf());
    // Pinned byte for byte, because the cipher's tag is computed over this text: another order,
    // separator or number form would make existing files unreadable.
    EXPECT_EQ(aad, "pellora-vault-1\nargon2id\n65536\n3\n1\n000102030405060708090a0b0c0d0e0f");
    // Tag 15, alg 8, numbers 5 + 1 + 1, salt 32 and five line feeds: 67, with no line feed at the
    // end.
    EXPECT_EQ(aad.size(), 67u);
    EXPECT_EQ(std::count(aad.begin(), aad.end(), '\n'), 5);
}

TEST(KnownAnswers, SealingWithTheGivenSaltAndNonceWritesTheKnownFile) {
    // The counting source runs on from one draw to the next: the salt takes 00 to 0f, then the
    // nonce 10 to 1b. Drawing them in the other order would give a different file.
    auto sealed = seal_new(vault_tag, master, buffer_of("{}"), counting_from(0x00), "cannot seal the vault");
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(sealed->text, known_vault);
    EXPECT_EQ(sealed->text.size(), 258u);
    EXPECT_EQ(sha256_hex(sealed->text), "4920a6c549197c1a8754d2e51809421786966c4797f2b72ef029760c2e94e4f7");
    EXPECT_EQ(sealed->kdf, known_kdf());
}

TEST(KnownAnswers, TheKnownFileOpensToTheEmptyMap) {
    auto opened = open_sealed(known_vault, vault_tag, master, words());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->plaintext.text(), "{}");
    // The opened key must equal the one derived directly in the first test, since a holder may go
    // on sealing with it.
    EXPECT_EQ(text::hex_encode(opened->key.bytes()),
              "904b42492da04031a468a6d1d51689848c15e5c88d8587b0186dce574b8c4bcc");
}

// Both spellings decode to the same 16 bytes and so to the same key, but the associated data holds
// the salt's text. The changed letters make the tag check fail, which reads as a wrong password.
TEST(KnownAnswers, AnUpperCaseSaltPassesTheCheckButDoesNotOpen) {
    std::string upper = replaced(known_vault, "0a0b0c0d0e0f", "0A0B0C0D0E0F");
    auto file = parse_sealed_file(upper);
    ASSERT_TRUE(file);
    EXPECT_TRUE(check_kdf(file->kdf));
    auto opened = open_sealed(upper, vault_tag, master, words());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), words_wrong);
}

// Unlike the salt, these two are not part of the associated data; only their decoded bytes count,
// so the case of their digits is free.
TEST(KnownAnswers, NonceAndCiphertextInUpperCaseStillOpen) {
    // The closing quote pins the match to the end of the nonce.
    std::string upper = replaced(known_vault, "1a1b\"", "1A1B\"");
    upper = replaced(upper, "676f7d680e80", "676F7D680E80");
    auto opened = open_sealed(upper, vault_tag, master, words());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->plaintext.text(), "{}");
}

// Parameters other than the written ones must work from end to end: the least memory, two passes,
// four lanes and a salt of 64 bytes.
TEST(Opening, ManyLanesAndALongSaltOpen) {
    std::vector<std::uint8_t> salt(64);
    std::iota(salt.begin(), salt.end(), std::uint8_t{7});
    Kdf kdf{"argon2id", least_m_kib, 2, 4, text::hex_encode(salt)};
    ASSERT_TRUE(check_kdf(kdf));
    auto key = derive_key("four lanes here", kdf);
    ASSERT_TRUE(key) << key.error();
    auto text = seal(export_tag, kdf, *key, buffer_of("payload"), system_random(), "cannot seal the export");
    ASSERT_TRUE(text) << text.error();
    // Derives the key anew from what the file says, so this passes only if the text carried all
    // five parameters faithfully.
    auto opened = open_sealed(*text, export_tag, "four lanes here", words());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->plaintext.text(), "payload");
    EXPECT_EQ(opened->file.kdf, kdf);
}

TEST(Opening, EachStepGivesItsOwnWords) {
    // Used only by the last check below, which skips the derivation.
    auto key = derive_key(master, known_kdf());
    ASSERT_TRUE(key);
    struct Case {
        const char* what;
        std::string text;
        std::string sentence;
    };
    // The whole member, so that one case can swap the full ciphertext for 14 digits, 7 bytes,
    // which cannot even hold the 16-byte tag.
    const std::string tag_line = "\"ciphertext\": \"676f7d680e80301049f5c41fe5b137f635a8\"";
    // Cases follow the order of opening. The one with two faults, a foreign alg and m_kib 1, shows
    // that alg is answered first. Nonces of 22 and 26 digits are 11 and 13 bytes, either side of
    // the required 12. With 65537 the memory is still in bounds, so check_kdf passes; the key and
    // the associated data then differ, and the answer is the one for a wrong password.
    std::vector<Case> cases = {
        {"not JSON", "vault", std::string(words_unreadable)},
        {"a byte-order mark", "\xEF\xBB\xBF" + known_vault, std::string(words_unreadable)},
        {"text after the value", known_vault + "x", std::string(words_unreadable)},
        {"another kind", replaced(known_vault, "pellora-vault-1", "pellora-book-export-1"),
         "other kind pellora-book-export-1"},
        {"a wrong alg before wrong numbers",
         replaced(replaced(known_vault, "\"argon2id\"", "\"Argon2id\""), "65536", "1"),
         "the vault uses \"Argon2id\", which this version does not accept"},
        {"too few passes", replaced(known_vault, "\"t\": 3", "\"t\": 1"), std::string(said::vault_not_ours)},
        {"a nonce of 22 digits", replaced(known_vault, "101112131415161718191a1b", "101112131415161718191a"),
         std::string(words_wrong)},
        {"a nonce of 26 digits", replaced(known_vault, "101112131415161718191a1b", "101112131415161718191a1b1c"),
         std::string(words_wrong)},
        {"a nonce that is not hex", replaced(known_vault, "101112131415161718191a1b", "10111213141516171819zz1b"),
         std::string(words_wrong)},
        {"a ciphertext that is not hex", replaced(known_vault, "676f7d68", "676f7d6g"), std::string(words_wrong)},
        {"a ciphertext shorter than a tag", replaced(known_vault, tag_line, "\"ciphertext\": \"676f7d680e8030\""),
         std::string(words_wrong)},
        {"one ciphertext digit changed", replaced(known_vault, "676f7d68", "676f7d69"), std::string(words_wrong)},
        {"one salt digit changed", replaced(known_vault, "0e0f\"", "0e0e\""), std::string(words_wrong)},
        {"more memory in the parameters", replaced(known_vault, "65536", "65537"), std::string(words_wrong)},
    };
    // Cases that pass check_kdf go on to a full derivation at about 64 MiB, so each one added here
    // costs time.
    for (const auto& c : cases) {
        auto opened = open_sealed(c.text, vault_tag, master, words());
        ASSERT_FALSE(opened) << c.what;
        EXPECT_EQ(opened.error(), c.sentence) << c.what;
    }
    // File and key are both right; only the tag argument differs. It enters the associated data,
    // so a vault cannot be opened as an export even with its own key.
    EXPECT_FALSE(open_with_key(*parse_sealed_file(known_vault), export_tag, *key)) << "the tag is bound";
}

TEST(Opening, AnEmptyPlaintextIsTheTagAlone) {
    auto key = derive_key(master, known_kdf());
    ASSERT_TRUE(key);
    auto text = seal(vault_tag, known_kdf(), *key, cred::SecretBytes(), system_random(), "cannot seal the vault");
    ASSERT_TRUE(text);
    auto file = parse_sealed_file(*text);
    ASSERT_TRUE(file);
    // 32 digits are the 16 bytes of the tag, with no encrypted byte before it.
    EXPECT_EQ(file->ciphertext.size(), 32u);
    auto plaintext = open_with_key(*file, vault_tag, *key);
    // An empty plaintext is a success, to be told apart from the empty optional that means
    // failure.
    ASSERT_TRUE(plaintext);
    EXPECT_TRUE(plaintext->bytes().empty());
}

// Key, parameters and plaintext are the same both times, so only the nonce can make the results
// differ. Repeating a nonce under one key would break ChaCha20-Poly1305: the two ciphertexts would
// give away the XOR of their plaintexts.
TEST(Opening, EveryWriteDrawsAFreshNonce) {
    auto key = derive_key(master, known_kdf());
    ASSERT_TRUE(key);
    auto first = seal(vault_tag, known_kdf(), *key, buffer_of("{}"), system_random(), "x");
    auto second = seal(vault_tag, known_kdf(), *key, buffer_of("{}"), system_random(), "x");
    ASSERT_TRUE(first && second);
    EXPECT_NE(parse_sealed_file(*first)->nonce, parse_sealed_file(*second)->nonce);
    EXPECT_NE(parse_sealed_file(*first)->ciphertext, parse_sealed_file(*second)->ciphertext);
}

TEST(Opening, NoRandomnessIsSaidAndNothingIsSealed) {
    // Refuses every draw, so the salt, drawn first, already fails. The source's own sentence must
    // come back, not the "x" meant for a cipher that refuses.
    RandomSource none = [](std::span<std::uint8_t>) -> Result<void> { return fail("no randomness from the OS"); };
    auto sealed = seal_new(vault_tag, master, buffer_of("{}"), none, "x");
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), "no randomness from the OS");
}

TEST(Derivation, AMachineThatCannotAffordTheMemorySaysSoInsteadOfDeriving) {
    // The last argument is the memory available in KiB, here one short of the 65536 asked for.
    auto key = derive_key(master, known_kdf(), 65535);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(),
              "KDF: this machine has 65535 KiB of memory available and the key derivation asks for "
              "65536 KiB");
    // Exactly enough is enough: 19456 asked for and 19456 available.
    EXPECT_TRUE(derive_key(master, Kdf{"argon2id", 19456, 2, 1, known_kdf().salt}, 19456));
    // Asks the real machine, so only a figure above zero can be expected.
    ASSERT_TRUE(memory_available_kib());
    EXPECT_GT(*memory_available_kib(), 0u);
}

TEST(Derivation, ParametersArgonRefusesAreSaidAsSuch) {
    // Goes round check_kdf, which would refuse m_kib 1, to reach Argon2's own check; it wants at
    // least 8 KiB per lane. No memory figure is given, so that refusal cannot come first.
    auto key = derive_key(master, Kdf{"argon2id", 1, 3, 1, known_kdf().salt}, std::nullopt);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), "KDF parameters: Memory cost is too small");
}

TEST(Parameters, TheBoundsAreKeptWithTheirSentences) {
    // Lengths are in hex digits, two to a byte: 32 digits are the least salt of 16 bytes, and 128
    // digits are 64 bytes.
    const std::string salt16(32, 'a');
    const std::string salt64(128, 'b');
    const std::string altered(said::vault_not_ours);
    struct Case {
        Kdf kdf;
        std::string sentence;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {{"argon2id", 19456, 3, 1, salt16}, ""},
        {{"argon2id", 1048576, 3, 1, salt16}, ""},
        {{"argon2id", 65536, 2, 1, salt16}, ""},
        {{"argon2id", 65536, 64, 1, salt16}, ""},
        {{"argon2id", 65536, 3, 16, salt16}, ""},
        {{"argon2id", 65536, 3, 1, salt64}, ""},
        {{"argon2id", 65536, 3, 1, "ABCDEF0123456789abcdef0123456789"}, ""},
        {{"argon2id", 19455, 3, 1, salt16}, altered},
        {{"argon2id", 1048577, 3, 1, salt16}, altered},
        {{"argon2id", 65536, 1, 1, salt16}, altered},
        {{"argon2id", 65536, 65, 1, salt16}, altered},
        {{"argon2id", 65536, 3, 0, salt16}, altered},
        {{"argon2id", 65536, 3, 17, salt16}, altered},
        {{"argon2id", 65536, 3, 1, std::string(30, 'a')}, altered},
        {{"argon2id", 65536, 3, 1, std::string(31, 'a')}, altered},
        {{"argon2id", 65536, 3, 1, std::string(31, 'a') + "g"}, altered},
        {{"argon2id", 65536, 3, 1, ""}, altered},
        {{"Argon2id", 1, 1, 0, ""}, "the vault uses \"Argon2id\", which this version does not accept"},
        {{"argon2i", 65536, 3, 1, salt16}, "the vault uses \"argon2i\", which this version does not accept"},
        {{"a\"b\\c\td\re\nf", 65536, 3, 1, salt16},
         "the vault uses \"a\\\"b\\\\c\\td\\re\\nf\", which this version does not accept"},
        {{std::string("x\0y", 3) + "\x7f", 65536, 3, 1, salt16},
         "the vault uses \"x\\0y\\u{7f}\", which this version does not accept"},
        // combining marks (non-spacing, spacing, enclosing) are escaped, in lower-case hex
        {{"argon2id\u0301", 65536, 3, 1, salt16},
         "the vault uses \"argon2id\\u{301}\", which this version does not accept"},
        {{"\u0903a\u20DD\u00e9", 65536, 3, 1, salt16},
         "the vault uses \"\\u{903}a\\u{20dd}\u00e9\", which this version does not accept"},
    };
    for (const auto& c : cases) {
        auto judged = check_kdf(c.kdf);
        if (c.sentence.empty()) {
            EXPECT_TRUE(judged) << c.kdf.m_kib << " " << c.kdf.t << " " << c.kdf.p << " " << c.kdf.salt;
        } else {
            // ASSERT, because there is no error to read from a success.
            ASSERT_FALSE(judged) << c.kdf.alg << " " << c.kdf.m_kib << " " << c.kdf.t << " " << c.kdf.p;
            EXPECT_EQ(judged.error(), c.sentence);
        }
    }
}

TEST(Reading, TheRecordFormsTheReaderTakesAndRefuses) {
    const std::string kdf_object =
        R"({"alg":"argon2id","m_kib":65536,"t":3,"p":1,"salt":"000102030405060708090a0b0c0d0e0f"})";
    auto file_with = [&](std::string members) { return "{" + members + "}"; };
    // Already holds a nonce, so a case that puts another before it gives the key twice.
    const std::string rest =
        R"("nonce":"101112131415161718191a1b","ciphertext":"676f7d680e80301049f5c41fe5b137f635a8")";
    struct Case {
        const char* what;
        std::string text;
        bool read;
    };
    // Only the shape matters here, so a salt of "00" is read although check_kdf would refuse it.
    // Unknown keys are skipped in an object, but an array is read by position and must have
    // exactly the right length: three or five values are refused. Numbers must be written as plain
    // unsigned integers, so 65536.0 and 6.5536e4 fail despite their equal value, and 4294967296 is
    // one more than 32 bits hold.
    const std::vector<Case> cases = {
        {"the written file", known_vault, true},
        {"blank lines after it", known_vault + "\n\n \t\r\n", true},
        {"an extra key",
         file_with(R"("comment":[1,{"a":null}],"format":"pellora-vault-1","kdf":)" + kdf_object + "," + rest), true},
        {"an extra key in the kdf",
         file_with(
             R"("format":"pellora-vault-1","kdf":{"x":1,"alg":"argon2id","m_kib":65536,"t":3,"p":1,"salt":"00"},)" +
             rest),
         true},
        {"keys in another order", file_with(rest + R"(,"kdf":)" + kdf_object + R"(,"format":"pellora-vault-1")"), true},
        {"arrays",
         R"(["pellora-vault-1",["argon2id",65536,3,1,"000102030405060708090a0b0c0d0e0f"],"101112131415161718191a1b","676f7d680e80301049f5c41fe5b137f635a8"])",
         true},
        {"a nonce twice", file_with(R"("format":"pellora-vault-1","nonce":"00","kdf":)" + kdf_object + "," + rest),
         false},
        {"no kdf", file_with(R"("format":"pellora-vault-1",)" + rest), false},
        {"an array of three", R"(["pellora-vault-1",["argon2id",65536,3,1,"00"],"10"])", false},
        {"an array of five", R"(["pellora-vault-1",["argon2id",65536,3,1,"00"],"10","67",1])", false},
        {"text after it", known_vault + "{}", false},
        {"a byte-order mark", "\xEF\xBB\xBF" + known_vault, false},
        {"a number for the format", replaced(known_vault, "\"pellora-vault-1\"", "1"), false},
        {"a fraction", replaced(known_vault, "65536", "65536.0"), false},
        {"an exponent", replaced(known_vault, "65536", "6.5536e4"), false},
        {"a negative number", replaced(known_vault, "\"t\": 3", "\"t\": -3"), false},
        {"past 32 bits", replaced(known_vault, "65536", "4294967296"), false},
        {"a number as text", replaced(known_vault, "65536", "\"65536\""), false},
        {"null", "null", false},
        {"nothing", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_sealed_file(c.text).has_value(), c.read) << c.what;
    // The largest 32-bit value reads without wrapping, though it is far above most_m_kib; refusing
    // it is left to check_kdf.
    auto biggest = parse_sealed_file(replaced(known_vault, "65536", "4294967295"));
    ASSERT_TRUE(biggest);
    EXPECT_EQ(biggest->kdf.m_kib, 4294967295u);
}

TEST(Reading, AFileReadIsWrittenBackWithItsTextsAsTheyStood) {
    // Writing the salt back in lower case would change the associated data, and a file sealed
    // under the upper-case text would no longer open.
    std::string upper = replaced(known_vault, "0a0b0c0d0e0f", "0A0B0C0D0E0F");
    EXPECT_EQ(sealed_file_text(*parse_sealed_file(upper)), upper);
    auto from_arrays = parse_sealed_file(
        R"(["pellora-vault-1",["argon2id",65536,3,1,"000102030405060708090a0b0c0d0e0f"],"101112131415161718191a1b","676f7d680e80301049f5c41fe5b137f635a8"])");
    ASSERT_TRUE(from_arrays);
    // The array form is accepted on reading only; writing gives the object form, here the known
    // file byte for byte.
    EXPECT_EQ(sealed_file_text(*from_arrays), known_vault);
}

}  // namespace
}  // namespace pellora::sealed
