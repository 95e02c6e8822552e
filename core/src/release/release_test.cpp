// The judging of an update source's answer: the manifest's forms and refusals, every verdict with its
// sentence, the key list's lines and the order of versions. Signatures are made with key pairs the tests
// generate, and the key list is always passed explicitly.
#include "release/release.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/release_signer.hpp"

namespace {

using pellora::release::Bundle;
using pellora::release::UpdateVerdict;
namespace release = pellora::release;

// Sixty-four lower-case hex digits, the written length of a SHA-256. The bundles here carry it
// only as text, so it needs the right form and not a file behind it.
const std::string digest(64, 'a');

// An unsigned bundle with every other field filled, so that a test fails only on what it changes
// itself. The file name and href keep "1.0.0" whatever version is passed, and the size 1234 is
// written out again in the text that AnIdOutOfFormIsABadSignature signs by hand.
Bundle desktop(std::string version = "1.0.0") {
    return Bundle{"desktop", std::move(version), "pellora-1.0.0", 1234, digest, "", "/files/pellora-1.0.0"};
}

// Fills `sig` with the key id, a dot and the hex signature over the bundle's signed text. That
// text holds id, version, digest and size, so file and href can be altered afterwards without
// spoiling the signature. The optional is dereferenced unchecked: a bundle that has no signed
// text, such as one with an empty version, must not be passed here.
Bundle signed_by(const testkit::ReleaseSigner& signer, Bundle bundle) {
    bundle.sig = signer.key_id() + "." + signer.sign_hex(*release::signed_release_text(bundle));
    return bundle;
}

TEST(Manifest, ReadsTheFirstEntryOfThisProgramInEveryForm) {
    struct Case {
        const char* body;
        std::optional<Bundle> picked;
    };
    // The size is 2^64 - 1, the largest that 64 unsigned bits hold; the next number up,
    // 18446744073709551616, is among the refusals in the following test.
    const Bundle full{"desktop", "V2.0-beta", "p.bin", 18446744073709551615ull, digest, "k.ab", "/p.bin"};
    // The object form names its fields, and the unknown "notes" with its nested values is passed
    // over without spoiling the entry.
    const std::string full_object =
        R"({"id":"desktop","version":"V2.0-beta","file":"p.bin","size":18446744073709551615,"sha256":")" + digest +
        R"(","sig":"k.ab","href":"/p.bin","notes":{"x":[1,2]}})";
    // The array form has no names, so position decides: id, version, file, size, sha256, sig,
    // href.
    const std::string full_array =
        R"(["desktop","V2.0-beta","p.bin",18446744073709551615,")" + digest + R"(","k.ab","/p.bin"])";
    // The entry list may stand under "apps" or as the first element of an outer array, and an
    // entry may be an object or an array. Ids are compared exactly, so "Desktop" and " desktop"
    // find nothing. A sound manifest without a matching entry gives nullopt, the same result as a
    // refused one.
    const std::vector<std::pair<std::string, std::optional<Bundle>>> cases = {
        {R"({"apps":[)" + full_object + "]}", full},
        {R"({"apps":[)" + full_array + "]}", full},
        {"[[" + full_array + "]]", full},
        {" \t\r\n{\"other\":1,\"apps\":[" + full_object + "]} \n", full},
        // Three elements: id, version and file; the rest take their defaults.
        {R"({"apps":[["desktop","1.0","f"]]})", Bundle{"desktop", "1.0", "f", 0, "", "", ""}},
        {R"({"apps":[{}, {"id":"desktop"}]})", Bundle{"desktop", "", "", 0, "", "", ""}},
        // The first of two: even when the second is newer.
        {R"({"apps":[{"id":"desktop","version":"1"},{"id":"desktop","version":"2"}]})",
         Bundle{"desktop", "1", "", 0, "", "", ""}},
        {R"({"apps":[{"id":"web","version":"1"}]})", std::nullopt},
        {R"({"apps":[{"id":"Desktop"}]})", std::nullopt},
        {R"({"apps":[{"id":" desktop"}]})", std::nullopt},
        {R"({"apps":[]})", std::nullopt},
        {R"({})", std::nullopt},
        {R"([])", std::nullopt},
    };
    for (const auto& [body, picked] : cases) { EXPECT_EQ(release::read_manifest(body, "desktop"), picked) << body; }
}

TEST(Manifest, RefusesWhatIsNotAManifestWhole) {
    // Many of these bodies hold a usable "desktop" entry, often ahead of the fault. Getting
    // nullopt for them shows that one fault anywhere refuses the whole manifest, instead of the
    // reader stopping at the first match.
    const char* refused[] = {
        "",
        "not json",
        "\xEF\xBB\xBF{\"apps\":[{\"id\":\"desktop\"}]}",  // a byte-order mark
        R"({"apps":[{"id":"desktop"}]} x)",               // trailing text
        R"({"apps":[{"id":"desktop"}]}{})",
        R"({"apps":[{"id":"desktop"}],"apps":[]})",                    // "apps" twice
        R"({"apps":[{"id":"desktop","version":"1","version":"2"}]})",  // a key twice
        R"({"apps":[{"id":"desktop"},{"id":"web","id":"web"}]})",      // in another entry too
        R"({"apps":[{"id":"desktop"},5]})",                            // an entry neither object nor array
        R"({"apps":[{"id":"desktop","size":-1}]})",
        R"({"apps":[{"id":"desktop","size":1.5}]})",
        R"({"apps":[{"id":"desktop","size":"12"}]})",
        R"({"apps":[{"id":"desktop","size":18446744073709551616}]})",
        R"({"apps":[{"id":"desktop","version":null}]})",
        R"({"apps":[{"id":"desktop","sig":5}]})",
        R"({"apps":[["desktop","1","f",1,"","","/h","eighth"]]})",  // eight elements
        R"({"apps":{"id":"desktop"}})",
        R"({"apps":null})",
        R"([[{"id":"desktop"}],[]])",  // a second element
        R"("desktop")",
        R"(12)",
        R"(null)",
        "{\"apps\":[{\"id\":\"desktop\"}]}\f",  // a form feed is no JSON blank
    };
    for (const char* body : refused) EXPECT_EQ(release::read_manifest(body, "desktop"), std::nullopt) << body;
}

TEST(Manifest, PicksThisBuildsPlatformId) {
    // The plain "desktop" stands first and is the beginning of the wanted id, so a match on a
    // prefix would pick it and give an empty version instead of "2".
    const char* body = R"({"apps":[{"id":"desktop"},{"id":"desktop-arm64","version":"2"}]})";
    auto picked = release::read_manifest(body, "desktop-arm64");
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->version, "2");
}

// A fresh key pair whose id has a letter, so that its id in capitals is another text: one random id in forty is
// digits alone.
testkit::ReleaseSigner signer_with_a_letter_in_its_id() {
    // An id is eight hex digits. Each is a decimal digit with chance 10/16, so all eight are with
    // chance (10/16)^8, about 0.023, and the loop rarely repeats.
    auto signer = testkit::ReleaseSigner::generate();
    while (signer.key_id().find_first_of("abcdef") == std::string::npos) signer = testkit::ReleaseSigner::generate();
    return signer;
}

// Each row judges one bundle against the running version 0.9.7 with a list of one trusted key.
// Rows with two faults fix the order of the checks: an unsigned bundle is no_sig even when its
// version is out of form, and an older one is older even when it has no file.
TEST(Verdict, EveryVerdictWithItsSentence) {
    const auto signer = signer_with_a_letter_in_its_id();
    const auto other = testkit::ReleaseSigner::generate();
    const auto keys = release::release_keys_from(signer.key_line());
    // Stops the test here, since with an empty list the signed rows would come out as
    // untrusted_key and hide the real cause.
    ASSERT_EQ(keys.size(), 1u);

    // Takes the bundle by value, so `good` stays intact for the other rows.
    auto with_sig = [](Bundle b, std::string sig) {
        b.sig = std::move(sig);
        return b;
    };
    // Blanks the one text field that the member pointer names. It is used for file and href, which
    // the signature does not cover, so the result is still validly signed.
    auto without = [](Bundle b, std::string Bundle::*field) {
        b.*field = "";
        return b;
    };
    const Bundle good = signed_by(signer, desktop("1.0.0"));
    // Skips the eight characters of the key id and the dot. What remains is 128 hex digits for a
    // 64-byte signature; the rows below cut two digits for 63 bytes, add two for 65, or swap two
    // for "zz" to keep the length but break the hex.
    const std::string good_hex = good.sig.substr(9);
    // Signed with size 1234 and then raised to 1235, so the signature is well formed and from a
    // trusted key but covers another text.
    Bundle changed_after_signing = good;
    changed_after_signing.size += 1;
    // This bundle and the zero-size one get the signature of `good` in the table, which was made
    // over the lower-case digest and size 1234.
    Bundle upper_digest = desktop("1.0.0");
    upper_digest.sha256 = std::string(64, 'A');
    Bundle zero_size = desktop("1.0.0");
    zero_size.size = 0;

    struct Case {
        const char* what;
        Bundle bundle;
        UpdateVerdict verdict;
        const char* sentence;
    };
    // The rows for the same version show what the comparison ignores: a further zero part, a
    // leading V and a suffix after a hyphen. Version "0.9" is older because its absent third part
    // counts as 0, which is below 7.
    const Case cases[] = {
        {"newer, signed", good, UpdateVerdict::offer, ""},
        {"same version", signed_by(signer, desktop("0.9.7")), UpdateVerdict::same, "This is the latest version."},
        {"same, written 0.9.7.0", signed_by(signer, desktop("0.9.7.0")), UpdateVerdict::same,
         "This is the latest version."},
        {"same, written V0.9.7", signed_by(signer, desktop("V0.9.7")), UpdateVerdict::same,
         "This is the latest version."},
        {"same, written 0.9.7-beta", signed_by(signer, desktop("0.9.7-beta")), UpdateVerdict::same,
         "This is the latest version."},
        {"older", signed_by(signer, desktop("0.9.6")), UpdateVerdict::older,
         "The controller offers an older version; this app is never downgraded."},
        {"older without a file", without(signed_by(signer, desktop("0.9")), &Bundle::file), UpdateVerdict::older,
         "The controller offers an older version; this app is never downgraded."},
        {"newer without a file", without(signed_by(signer, desktop("1.0.0")), &Bundle::file), UpdateVerdict::no_file,
         "The controller lists a newer version but does not serve its file yet."},
        {"newer without an href", without(signed_by(signer, desktop("1.0.0")), &Bundle::href), UpdateVerdict::no_file,
         "The controller lists a newer version but does not serve its file yet."},
        {"unsigned", desktop("9.0"), UpdateVerdict::no_sig,
         "The controller's Pellora is not signed with the release key, so it is not offered: this app never installs "
         "an unsigned update."},
        {"unsigned, version out of form", desktop(""), UpdateVerdict::no_sig,
         "The controller's Pellora is not signed with the release key, so it is not offered: this app never installs "
         "an unsigned update."},
        {"another key", signed_by(other, desktop("1.0.0")), UpdateVerdict::untrusted_key,
         "The controller's Pellora is signed with a key this app does not trust, so it is not offered."},
        {"key id in capitals",
         with_sig(good,
                  [&] {
                      // Only the id changes here, and the signature's hex is kept. Without a
                      // letter in the id the text would stay the same and the verdict would be
                      // offer, which is why the signer is drawn with one.
                      std::string s = good.sig;
                      for (int i = 0; i < 8; ++i) s[i] = std::toupper(s[i]);
                      return s;
                  }()),
         UpdateVerdict::untrusted_key,
         "The controller's Pellora is signed with a key this app does not trust, so it is not offered."},
        {"no dot", with_sig(good, signer.key_id() + good_hex), UpdateVerdict::bad_sig,
         "The controller's Pellora does not match its signature, so it is not offered."},
        {"63 bytes", with_sig(good, signer.key_id() + "." + good_hex.substr(2)), UpdateVerdict::bad_sig,
         "The controller's Pellora does not match its signature, so it is not offered."},
        {"65 bytes", with_sig(good, signer.key_id() + "." + good_hex + "00"), UpdateVerdict::bad_sig,
         "The controller's Pellora does not match its signature, so it is not offered."},
        {"odd length", with_sig(good, signer.key_id() + "." + good_hex + "0"), UpdateVerdict::bad_sig,
         "The controller's Pellora does not match its signature, so it is not offered."},
        {"not hex", with_sig(good, signer.key_id() + "." + good_hex.substr(2) + "zz"), UpdateVerdict::bad_sig,
         "The controller's Pellora does not match its signature, so it is not offered."},
        {"signature in capitals",
         with_sig(good,
                  [&] {
                      // Starts at 9, behind the dot, so the id still matches. The signature's hex
                      // is read in either case, unlike the id.
                      std::string s = good.sig;
                      for (std::size_t i = 9; i < s.size(); ++i) s[i] = std::toupper(s[i]);
                      return s;
                  }()),
         UpdateVerdict::offer, ""},
        {"changed after signing", changed_after_signing, UpdateVerdict::bad_sig,
         "The controller's Pellora does not match its signature, so it is not offered."},
        {"digest in capitals", with_sig(upper_digest, good.sig), UpdateVerdict::bad_sig,
         "The controller's Pellora does not match its signature, so it is not offered."},
        {"size 0", with_sig(zero_size, good.sig), UpdateVerdict::bad_sig,
         "The controller's Pellora does not match its signature, so it is not offered."},
        {"empty version", with_sig(desktop(""), good.sig), UpdateVerdict::bad_sig,
         "The controller's Pellora does not match its signature, so it is not offered."},
    };
    for (const auto& c : cases) {
        // The sentence is taken from the verdict actually given, so a wrong verdict usually fails
        // both checks under the same row name.
        const auto verdict = release::offer_verdict(c.bundle, "0.9.7", keys);
        EXPECT_EQ(verdict, c.verdict) << c.what;
        EXPECT_EQ(release::verdict_sentence(verdict), c.sentence) << c.what;
    }
    // offer_verdict judges a bundle that was found, so no row above gives no_entry and its
    // sentence is checked directly.
    EXPECT_EQ(release::verdict_sentence(UpdateVerdict::no_entry), "The controller offers no Pellora to update to.");
    // With no keys at all, even the bundle that is offered above is untrusted.
    EXPECT_EQ(release::offer_verdict(good, "0.9.7", {}), UpdateVerdict::untrusted_key);
}

TEST(Verdict, OnlyTheFirstKeyWithAnIdIsTried) {
    const auto signer = testkit::ReleaseSigner::generate();
    const auto other = testkit::ReleaseSigner::generate();
    auto keys = release::release_keys_from(other.key_line() + signer.key_line());
    ASSERT_EQ(keys.size(), 2u);
    // The clash has to be made after reading, because release_keys_from drops a line whose id does
    // not belong to its key.
    keys[0].id = signer.key_id();  // a first key claiming the signer's id
    // The first entry now has the signer's id but the other public key. The check fails there and
    // does not go on to the second entry, which would have matched.
    EXPECT_EQ(release::offer_verdict(signed_by(signer, desktop()), "0.9.7", keys), UpdateVerdict::bad_sig);
    // With the order turned round, the genuine key is found first and the same release is offered.
    std::swap(keys[0], keys[1]);
    EXPECT_EQ(release::offer_verdict(signed_by(signer, desktop()), "0.9.7", keys), UpdateVerdict::offer);
}

TEST(Verdict, SignedTextAndFieldForms) {
    // The version gathers the less usual characters that are allowed: plus, blank, colon and
    // underscore. The empty sig and href do not matter, since the signed text leaves them out.
    Bundle b{"desktop", "1.2.3+build 7:x_y", "f", 42, digest, "", ""};
    // Compared byte for byte, as a signature holds only for exactly these lines in this order,
    // including the final line break.
    EXPECT_EQ(release::signed_release_text(b),
              "qvx-app-release-v1\napp=desktop\nversion=1.2.3+build 7:x_y\nsha256=" + digest + "\nsize=42\n");
    struct Case {
        std::string id, version;
        bool in_form;
    };
    // An id has 1 to 32 lower-case letters, digits or hyphens and does not begin with a hyphen; a
    // version has 1 to 40 characters. A line break in the version is refused, as it would add a
    // line to the signed text.
    const Case cases[] = {
        {"a", "1", true},
        {std::string(32, 'a'), std::string(40, '1'), true},
        {std::string(33, 'a'), "1", false},
        {"a", std::string(41, '1'), false},
        {"", "1", false},
        {"-a", "1", false},
        {"_a", "1", false},
        {"desk_top", "1", false},
        {"desktop-2", "1", true},
        {"a-", "1", true},
        {"Desktop", "1", false},
        {"desk top", "1", false},
        {"0desk", "1", true},
        {"a", "1/2", false},
        {"a", "1\n", false},
        {"a", "", false},
    };
    // Digest and size keep their good values from above, so id and version alone decide each row.
    for (const auto& c : cases) {
        b.id = c.id;
        b.version = c.version;
        EXPECT_EQ(release::signed_release_text(b).has_value(), c.in_form) << c.id << " / " << c.version;
    }
}

// A release whose id is out of form is refused even when its signature covers exactly its fields.
TEST(Verdict, AnIdOutOfFormIsABadSignature) {
    const auto signer = testkit::ReleaseSigner::generate();
    const auto keys = release::release_keys_from(signer.key_line());
    for (const char* id : {"desk_top", "Desktop", "-desktop", "desktop!"}) {
        Bundle b = desktop("1.0.0");
        b.id = id;
        // Written by hand because signed_release_text gives nothing for such an id, and signed_by
        // would dereference that empty result.
        const std::string text =
            "qvx-app-release-v1\napp=" + b.id + "\nversion=1.0.0\nsha256=" + digest + "\nsize=1234\n";
        b.sig = signer.key_id() + "." + signer.sign_hex(text);
        EXPECT_EQ(release::offer_verdict(b, "0.9.7", keys), UpdateVerdict::bad_sig) << id;
    }
    // The same signer and key list offer a release with a good id, so the refusals above come from
    // the id and not from the key.
    EXPECT_EQ(release::offer_verdict(signed_by(signer, desktop("1.0.0")), "0.9.7", keys), UpdateVerdict::offer);
}

TEST(Keys, KeyListLines) {
    const auto a = signer_with_a_letter_in_its_id();
    const auto b = testkit::ReleaseSigner::generate();
    std::string upper_id = a.key_id();
    for (auto& c : upper_id) c = std::toupper(c);
    // Only the first key line and the last survive. The first shows that blanks around and between
    // the parts and a CRLF ending are accepted. The note made from b.key_line() relies on that
    // line's own line break; without it the final line would be swallowed by the note.
    const std::string text = "# the keys\r\n\n  " + a.key_id() + "   " + a.public_hex() + "  \r\n" + upper_id + " " +
                             a.public_hex() + "\n" +                               // id in capitals
                             b.key_id() + " " + a.public_hex() + "\n" +            // id of another key
                             b.key_id() + b.public_hex() + "\n" +                  // no space
                             b.key_id() + " " + b.public_hex().substr(2) + "\n" +  // 31 bytes
                             b.key_id() + " " + b.public_hex() + "zz\n" +          // not hex
                             "#" + b.key_line() +                                  // a note
                             b.key_id() + " " + b.public_hex();                    // no final line break
    const auto keys = release::release_keys_from(text);
    // Both keys must be there before they are indexed; they come in the order of their lines.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].id, a.key_id());
    EXPECT_EQ(keys[1].id, b.key_id());
    EXPECT_EQ(release::release_keys_from("# none\n"), std::vector<release::ReleaseKey>{});
    // A list whose only line names the wrong id trusts nothing: every signed release is untrusted.
    const auto none = release::release_keys_from(b.key_id() + " " + a.public_hex() + "\n");
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(release::offer_verdict(signed_by(a, desktop()), "0.9.7", none), UpdateVerdict::untrusted_key);
}

TEST(Versions, PartsAndOrder) {
    // Leading blanks and v's are dropped and the text is cut at the first hyphen, plus or blank
    // before it is split at dots, so "1.2+build.5" gives 1 and 2. A part that is empty, not all
    // digits or above 2^64 - 1 counts as 0, so "1.2rc1" gives 1 and 0.
    const std::pair<const char*, std::vector<std::uint64_t>> parts[] = {
        {"", {0}},
        {"1.2.3", {1, 2, 3}},
        {"  v1.2 ", {1, 2}},
        {"vV2", {2}},
        {"V0.9.7-beta", {0, 9, 7}},
        {"1.2+build.5", {1, 2}},
        {"1.2 rc", {1, 2}},
        {"1.2rc1", {1, 0}},
        {"2.x", {2, 0}},
        {"1..2", {1, 0, 2}},
        {"18446744073709551615.18446744073709551616", {18446744073709551615ull, 0}},
        {"+1", {0}},
        {"1.-2", {1, 0}},
    };
    for (const auto& [text, expected] : parts) EXPECT_EQ(release::version_parts(text), expected) << text;

    struct Order {
        const char* a;
        const char* b;
        bool newer;
    };
    // Parts are compared as numbers, so 1.10 is above 1.9, and absent parts count as 0, so "1" and
    // "1.0.0" are newer in neither direction. "1.1" beats "1.2rc1" because the latter reads as
    // 1.0.
    const Order order[] = {
        {"1.10", "1.9", true},       {"1.9", "1.10", false},  {"1.0.1", "1", true},     {"1", "1.0.0", false},
        {"1.0.0", "1", false},       {"1.1", "1.2rc1", true}, {"1.2rc1", "1.1", false}, {"2.x", "2.0", false},
        {"0.9.7.0", "0.9.7", false}, {"v1", "0.9.7", true},   {"", "0", false},         {"0.0.1", "", true},
    };
    for (const auto& o : order) EXPECT_EQ(release::version_newer(o.a, o.b), o.newer) << o.a << " > " << o.b;
}

// Comparing the text pins the lower case as well as the digest, which matters because digests
// enter the signed text as written.
TEST(Digest, LowerCaseHex) {
    EXPECT_EQ(release::sha256_hex(std::string_view("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
