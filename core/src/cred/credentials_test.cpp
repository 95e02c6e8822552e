/*
 * Checks the credential layer from building a record to wiping a secret, with a fake store in
 * place of the system's. Tests that need a store make their own, so no credential carries over
 * from one to the next. Most go through the public functions and compare whole sentences, which
 * fixes the wording as well as the classification. Planted blobs and forced failures reach
 * outcomes that an ordinary write followed by a read would not produce.
 */
#include "cred/credentials.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/fake_store.hpp"

namespace pellora::cred {
namespace {

// The string constructor repeats a single char, while "é" and "😀" take several bytes each.
std::string repeat(const std::string& unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

TEST(CredentialEntry, NamesTheCredentialAfterTheEntryAndTheProduct) {
    auto entry = credential_entry("0123456789abcdef");
    auto& record = std::get<CredentialRecord>(entry);
    EXPECT_EQ(record.target, "0123456789abcdef.Kelvra Pellora");
    EXPECT_EQ(record.user, "0123456789abcdef");
    EXPECT_EQ(record.target_alias, "");
    EXPECT_LE(record.comment.size(), 256u);
    EXPECT_FALSE(record.comment.empty());
}

// The limit is inclusive: 513 characters still make a record and 514 do not. read_entry_password
// gives the same sentence because it builds its record through credential_entry before it turns to
// the store.
TEST(CredentialEntry, AnIdBeyondTheUserLimitFailsEveryOperation) {
    FakeStore store;
    std::string id(514, 'a');
    const std::string sentence = "Credential Manager: Attribute 'user' is longer than platform limit of 513 chars";
    EXPECT_EQ(std::get<std::string>(credential_entry(id)), sentence);
    EXPECT_EQ(read_entry_password(store, id).error, sentence);
    EXPECT_TRUE(std::holds_alternative<CredentialRecord>(credential_entry(std::string(513, 'a'))));
}

TEST(CredentialCheck, LimitsInTheirOrder) {
    struct Case {
        CredentialRecord record;
        std::string expected;
    };
    const std::string ok_target = "x.Kelvra Pellora";
    // Two cases break more than one rule to prove the order: the first also has an empty target
    // yet reports the user, and the fourth also has a comment of 300 yet reports the alias. The
    // others go just past a single limit or leave the target empty.
    std::vector<Case> cases = {
        {{std::string(600, 'u'), "", "", ""}, "Attribute 'user' is longer than platform limit of 513 chars"},
        {{"u", "", "", ""}, "Attribute target is invalid: cannot be empty"},
        {{"u", std::string(32768, 't'), "", ""}, "Attribute 'target' is longer than platform limit of 32767 chars"},
        {{"u", ok_target, std::string(257, 'a'), std::string(300, 'c')},
         "Attribute 'target alias' is longer than platform limit of 256 chars"},
        {{"u", ok_target, "", std::string(257, 'c')}, "Attribute 'comment' is longer than platform limit of 256 chars"},
    };
    for (const auto& c : cases) {
        auto failure = credential_check(c.record);
        ASSERT_TRUE(failure) << c.expected;
        EXPECT_EQ(failure->text, c.expected);
    }
    // One byte past the limit. The null password leaves the blob as the only secret checked.
    std::vector<std::uint8_t> blob(2561, 0);
    auto failure = credential_check({"u", ok_target, "", ""}, nullptr, &blob);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, FailureKind::too_long);
    EXPECT_EQ(failure->text, "Attribute 'secret' is longer than platform limit of 2560 chars");
}

TEST(CredentialWrite, KeepsThePasswordAsUtf16LittleEndian) {
    FakeStore store;
    auto record = std::get<CredentialRecord>(credential_entry("0123456789abcdef"));
    ASSERT_FALSE(credential_write(store, record, "aé😀"));
    // One character for each encoded form: 'a' and é (0xE9) take one unit with a zero high byte,
    // and the emoji takes the pair 0xD83D 0xDE00, each unit with its low byte first.
    std::vector<std::uint8_t> expected = {'a', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE};
    EXPECT_EQ(store.blob("0123456789abcdef.Kelvra Pellora"), expected);
    EXPECT_EQ(store.record("0123456789abcdef.Kelvra Pellora")->user, "0123456789abcdef");
    EXPECT_EQ(read_entry_password(store, "0123456789abcdef").password->text(), "aé😀");
}

// An empty password must stay distinct from a missing one: the optional holds a value whose text
// is empty, where a missing credential leaves the optional itself empty.
TEST(CredentialWrite, AnEmptyPasswordIsAnEmptyBlobAndReadsBackEmpty) {
    FakeStore store;
    auto record = std::get<CredentialRecord>(credential_entry("e"));
    ASSERT_FALSE(credential_write(store, record, ""));
    EXPECT_EQ(store.blob(record.target)->size(), 0u);
    auto read = read_entry_password(store, "e");
    ASSERT_TRUE(read.password);
    EXPECT_EQ(read.password->text(), "");
    EXPECT_FALSE(read.error);
}

TEST(CredentialWrite, PasswordLengthCountsUtf16CodeUnits) {
    FakeStore store;
    auto record = std::get<CredentialRecord>(credential_entry("p"));
    const std::string refusal = "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
    struct Case {
        std::string password;
        bool accepted;
    };
    // Both sides of 1280 units. The accepted é and emoji passwords are 2560 bytes long in UTF-8,
    // twice the accepted count of x, so counting UTF-8 bytes as units would refuse them. The last
    // case has 640 * 2 + 1 = 1281 units.
    std::vector<Case> cases = {
        {std::string(1280, 'x'), true},  {std::string(1281, 'x'), false},
        {repeat("é", 1280), true},  // two UTF-8 bytes, one code unit
        {repeat("😀", 640), true},   // a surrogate pair each
        {repeat("😀", 640) + "x", false},
    };
    for (const auto& c : cases) {
        auto failure = credential_write(store, record, c.password);
        if (c.accepted) {
            EXPECT_FALSE(failure) << c.password.size();
        } else {
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->text, refusal);
        }
    }
}

TEST(ReadEntryPassword, NoCredentialIsNoPasswordAndNoError) {
    FakeStore store;
    auto read = read_entry_password(store, "nothing-here");
    EXPECT_FALSE(read.password);
    EXPECT_FALSE(read.error);
}

TEST(ReadEntryPassword, BlobsThatAreNoUtf16AreRefused) {
    FakeStore store;
    const std::string target = "odd.Kelvra Pellora";
    // In order: an odd number of bytes, a low surrogate alone, a high surrogate at the end, and a
    // high surrogate followed by an ordinary 'a'. Each takes a different refusal in
    // text_from_utf16le.
    for (auto blob :
         std::vector<std::vector<std::uint8_t>>{{'a', 0, 'b'}, {0x00, 0xDC}, {0x3D, 0xD8}, {0x3D, 0xD8, 'a', 0}}) {
        // Planted directly, because credential_write encodes its text and would not yield these
        // bytes from a valid password.
        store.plant(target, blob);
        auto read = read_entry_password(store, "odd");
        EXPECT_FALSE(read.password);
        EXPECT_EQ(read.error, "Credential Manager: Data is not UTF-8 encoded");
    }
}

// The same record is deleted twice: before it is written, which must report not_found, and after,
// which must succeed and leave the store empty.
TEST(CredentialDelete, NotFoundIsReportedAsSuch) {
    FakeStore store;
    auto record = std::get<CredentialRecord>(credential_entry("d"));
    auto missing = credential_delete(store, record);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind, FailureKind::not_found);
    EXPECT_EQ(missing->text, "No matching entry found in secure storage");
    ASSERT_FALSE(credential_write(store, record, "pw"));
    EXPECT_FALSE(credential_delete(store, record));
    EXPECT_EQ(store.size(), 0u);
}

// Nothing is stored under "x", so a plain read would give no error at all; the sentences show that
// a store failure is passed on and not taken for a missing password.
TEST(ReadEntryPassword, PlatformFailuresAreWrapped) {
    FakeStore store;
    store.fail_with(platform_failure("Windows error code 5"));
    EXPECT_EQ(read_entry_password(store, "x").error,
              "Credential Manager: Platform secure storage failure: Windows error code 5");
    store.fail_with(no_access_failure("the keyring is locked"));
    EXPECT_EQ(read_entry_password(store, "x").error,
              "Credential Manager: Couldn't access platform secure storage: the keyring is locked");
}

TEST(Wipe, ClearsTheWholeAllocation) {
    std::string secret(64, 's');
    // Shortening keeps the allocation, so most of the old characters now lie behind the end, where
    // a wipe of the current length alone would miss them.
    secret.resize(3);
    // The pointer remains usable after the wipe because neither growing to the capacity nor
    // clearing reallocates.
    const char* data = secret.data();
    wipe(secret);
    EXPECT_TRUE(secret.empty());
    for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(data[i], 0) << i;
}

// A secret's text is never inside the object, whatever its length, also once moved and whichever way it was made:
// a short text would otherwise travel with the object through every frame and stack it passes.
TEST(Secret, KeepsItsTextOnTheHeapAtEveryLength) {
    // Compares the text's address with the bytes of the object itself; a string that keeps a short
    // text inside would fail here.
    const auto outside = [](const Secret& secret) {
        const auto* object = reinterpret_cast<const char*>(&secret);
        const char* text = secret.text().data();
        return text < object || text >= object + sizeof secret;
    };
    // 15 and 16 lie on either side of the longest text a libstdc++ string keeps inside itself.
    for (std::size_t length : {1, 12, 15, 16, 40}) {
        const std::string text(length, 'k');
        // Three ways to make a secret: from a view, from a string handed over, and as a copy of
        // another.
        std::vector<Secret> made;
        made.emplace_back(std::string_view(text));
        made.emplace_back(std::string(text));
        made.push_back(made.front().copy());
        for (Secret& secret : made) {
            EXPECT_EQ(secret.text(), text);
            EXPECT_TRUE(outside(secret)) << length;
            // Moving must carry the text along unchanged and still leave it outside the new
            // object.
            Secret moved(std::move(secret));
            EXPECT_EQ(moved.text(), text);
            EXPECT_TRUE(outside(moved)) << length;
        }
    }
}

}  // namespace
}  // namespace pellora::cred
