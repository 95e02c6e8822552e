// Fingerprints and the walk to a certificate's key, against certificates made by the openssl command and
// against hand-made variants of them for the encodings openssl never writes.
#include "pin/certificate_walk.hpp"
#include "pin/fingerprint.hpp"

#include "testkit/testkit.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace pellora::pin {
namespace {

using ByteVector = std::vector<std::uint8_t>;

ByteVector bytes_of(const std::string& text) { return ByteVector(text.begin(), text.end()); }

ByteVector concat(std::initializer_list<ByteVector> parts) {
    ByteVector all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A DER header with the length written in `length_bytes` bytes of the long form (0: the short form).
ByteVector header(std::uint8_t tag, std::size_t length, int length_bytes = 0) {
    ByteVector out{tag};
    // The short form is right only below 0x80: from there on the byte would be read as a count of
    // length bytes, so callers with longer contents must pass length_bytes.
    if (length_bytes == 0) {
        out.push_back(static_cast<std::uint8_t>(length));
        return out;
    }
    out.push_back(static_cast<std::uint8_t>(0x80 | length_bytes));
    // High byte first: 0x0123 in two bytes gives 82 01 23, and in four 84 00 00 01 23, which is
    // how the tests get leading zeros.
    for (int i = length_bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    return out;
}

ByteVector element(std::uint8_t tag, const ByteVector& contents, int length_bytes = 0) {
    return concat({header(tag, contents.size(), length_bytes), contents});
}

ByteVector copy(Bytes bytes) { return ByteVector(bytes.begin(), bytes.end()); }

// A certificate made by the openssl command, with the key fingerprint and certificate fingerprint that
// openssl itself gives for it.
struct MadeCertificate {
    ByteVector der;
    ByteVector spki;
    std::string cert_fingerprint;
};

// An ASSERT macro returns from its function and so needs one that returns void; a failed command
// ends only this call, not the caller.
void run(const std::string& command) { ASSERT_EQ(std::system((command + " 2>/dev/null").c_str()), 0) << command; }

// Makes a self-signed certificate in dir and asks openssl for the key element and the fingerprint,
// so that the expected values never pass through the code under test. The file names are fixed, so
// each certificate needs a folder of its own. key_spec goes into the shell command unquoted, which
// lets it carry further options such as -pkeyopt.
MadeCertificate make_certificate(const testkit::TempDir& dir, const std::string& key_spec, bool version1) {
    const std::string d = dir.path().string();
    // A version-1 certificate has no extensions, so this route signs a bare request with its own
    // key and names no extension file; the other makes the certificate in one step.
    if (version1) {
        run("openssl req -new -newkey " + key_spec + " -nodes -keyout " + d + "/key.pem -subj /CN=device -out " + d +
            "/req.csr");
        run("openssl x509 -req -in " + d + "/req.csr -signkey " + d + "/key.pem -days 1 -outform DER -out " + d +
            "/cert.der");
    } else {
        run("openssl req -x509 -newkey " + key_spec + " -nodes -keyout " + d +
            "/key.pem -subj /CN=device -days 1 -outform DER -out " + d + "/cert.der");
    }
    run("openssl x509 -inform DER -in " + d + "/cert.der -pubkey -noout | openssl pkey -pubin -outform DER -out " + d +
        "/spki.der");
    run("openssl x509 -inform DER -in " + d + "/cert.der -noout -fingerprint -sha256 > " + d + "/fingerprint.txt");

    MadeCertificate made;
    made.der = bytes_of(testkit::read_file(dir / "cert.der"));
    made.spki = bytes_of(testkit::read_file(dir / "spki.der"));
    std::string line = testkit::read_file(dir / "fingerprint.txt");
    // The fingerprint follows the "=" and takes 95 characters, 32 pairs and 31 colons, so the line
    // feed after it is left out.
    made.cert_fingerprint = line.substr(line.find('=') + 1, 95);
    return made;
}

TEST(Fingerprint, OfAbcIsItsSha256InUpperCasePairs) {
    const auto abc = bytes_of("abc");
    EXPECT_EQ(fingerprint_of(abc),
              "BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:F2:00:15:AD");
    EXPECT_EQ(fingerprint_of({}).size(), 95u);
}

TEST(DerRead, Table) {
    struct Case {
        const char* name;
        ByteVector input;
        bool read;
        // The sizes to expect, looked at only in rows that are read.
        std::size_t contents = 0;
        std::size_t rest = 0;
    };
    // In the row with four length bytes, 04 84 00 00 00 02 makes a six-byte header and a length of
    // 2, so AA BB are the contents and nothing is left. 1F and BF are refused since their low five
    // bits are all set, while 9E has 1E there and passes.
    const std::vector<Case> cases = {
        {"empty", {}, false},
        {"tag only", {0x30}, false},
        {"short length", {0x04, 0x02, 0xAA, 0xBB, 0xCC}, true, 2, 1},
        {"zero length", {0x05, 0x00}, true, 0, 0},
        {"one length byte", {0x04, 0x81, 0x01, 0xAA}, true, 1, 0},
        {"four length bytes with leading zeros", {0x04, 0x84, 0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB}, true, 2, 0},
        {"indefinite length", {0x30, 0x80, 0x00, 0x00}, false},
        {"five length bytes", {0x04, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0xAA}, false},
        {"length bytes beyond the input", {0x04, 0x82, 0x01}, false},
        {"contents beyond the input", {0x04, 0x03, 0xAA, 0xBB}, false},
        {"huge long length", {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA}, false},
        {"high tag number", {0x1F, 0x01, 0x00}, false},
        {"high tag number, context class", {0xBF, 0x01, 0x00}, false},
        {"context tag 30 is a single byte", {0x9E, 0x00}, true, 0, 0},
    };
    for (const auto& c : cases) {
        const auto got = der_read(c.input);
        ASSERT_EQ(got.has_value(), c.read) << c.name;
        if (!got) continue;
        EXPECT_EQ(got->tag, c.input[0]) << c.name;
        EXPECT_EQ(got->contents.size(), c.contents) << c.name;
        EXPECT_EQ(got->rest.size(), c.rest) << c.name;
        EXPECT_EQ(got->whole.size() + got->rest.size(), c.input.size()) << c.name;
    }
}

TEST(CertificateWalk, FindsTheKeyOfCertificatesMadeByOpenssl) {
    struct Case {
        const char* key_spec;
        bool version1;
    };
    // Both versions are needed: a version-3 certificate starts its tbsCertificate with the
    // explicit version, which the walk must step over, and a version-1 certificate with the serial
    // number, which is already the first of the five skipped fields.
    for (const Case& c :
         {Case{"ec -pkeyopt ec_paramgen_curve:P-256", false}, Case{"ed25519", false}, Case{"rsa:2048", false},
          Case{"rsa:2048", true}, Case{"ec -pkeyopt ec_paramgen_curve:P-384", true}}) {
        SCOPED_TRACE(std::string(c.key_spec) + (c.version1 ? " v1" : " v3"));
        testkit::TempDir dir;
        const auto made = make_certificate(dir, c.key_spec, c.version1);
        const auto key = find_subject_public_key_info(made.der);
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(copy(*key), made.spki);
        const auto seen = seen_of_certificate(made.der);
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(seen->spki, fingerprint_of(made.spki));
        EXPECT_EQ(seen->cert, made.cert_fingerprint);
    }
}

// Rebuilds a certificate from its parts so that single headers can be written in other forms.
struct CertificateParts {
    ByteVector version;              // empty for a version-1 certificate
    std::vector<ByteVector> fields;  // serialNumber, signature, issuer, validity, subject
    ByteVector spki;
    ByteVector after_spki;  // extensions and the like
    ByteVector after_tbs;   // signatureAlgorithm, signatureValue

    // Takes apart a certificate known to be well formed: the results of der_read are dereferenced
    // unchecked. Everything is copied, so the parts do not depend on der afterwards. The signature
    // is carried along as plain bytes and no longer fits once a signed part is changed.
    static CertificateParts of(const ByteVector& der) {
        CertificateParts parts;
        const auto outer = der_read(der);
        const auto tbs = der_read(outer->contents);
        parts.after_tbs = copy(tbs->rest);
        Bytes rest = tbs->contents;
        auto next = der_read(rest);
        if (next->tag == 0xA0) {
            parts.version = copy(next->whole);
            rest = next->rest;
        }
        for (int i = 0; i < 5; ++i) {
            next = der_read(rest);
            parts.fields.push_back(copy(next->whole));
            rest = next->rest;
        }
        next = der_read(rest);
        parts.spki = copy(next->whole);
        parts.after_spki = copy(next->rest);
        return parts;
    }

    // Builds from the inside out, since the outer length counts the tbsCertificate with its
    // header. A non-zero argument forces that many length bytes, even more than der_read accepts;
    // the minimal form goes up to two, so it holds for sizes up to 0xFFFF.
    ByteVector build(int outer_length_bytes = 0, int tbs_length_bytes = 0) const {
        ByteVector tbs = version;
        for (const auto& field : fields) tbs = concat({tbs, field});
        tbs = concat({tbs, spki, after_spki});
        // Lengths of real certificates need the long form; 0 picks the minimal one.
        auto minimal = [](std::size_t n) { return n < 0x80 ? 0 : n < 0x100 ? 1 : 2; };
        const auto tbs_element = element(0x30, tbs, tbs_length_bytes ? tbs_length_bytes : minimal(tbs.size()));
        const auto contents = concat({tbs_element, after_tbs});
        return element(0x30, contents, outer_length_bytes ? outer_length_bytes : minimal(contents.size()));
    }
};

TEST(CertificateWalk, OddEncodings) {
    testkit::TempDir dir;
    const auto made = make_certificate(dir, "ec -pkeyopt ec_paramgen_curve:P-256", false);
    const auto original = CertificateParts::of(made.der);
    ASSERT_EQ(original.build(), made.der);  // the rebuild itself changes nothing
    const auto key = fingerprint_of(made.spki);

    // Changes a copy, so the cases do not affect one another; build then writes the enclosing
    // lengths anew, and the change under test stays the only odd thing.
    auto with = [&](auto change) {
        auto parts = original;
        change(parts);
        return parts;
    };
    // Writes an element again with the same contents: a header 02 08 with one length byte becomes
    // 02 81 08. With length_bytes 0 the contents must be shorter than 0x80 bytes, as those of the
    // issuer here are, with its single short name.
    auto rewrap = [](ByteVector& whole, std::uint8_t tag, int length_bytes) {
        const auto inner = copy(der_read(whole)->contents);
        whole = element(tag, inner, length_bytes);
    };

    struct Case {
        const char* name;
        ByteVector der;
        bool readable;
    };
    const std::vector<Case> cases = {
        {"long lengths with leading zeros", original.build(4, 3), true},
        {"serial with a long length", with([&](auto& p) { rewrap(p.fields[0], p.fields[0][0], 1); }).build(), true},
        {"version with four length bytes", with([&](auto& p) { rewrap(p.version, 0xA0, 4); }).build(), true},
        {"without a version field", with([](auto& p) { p.version.clear(); }).build(), true},
        {"unusual tags among the five skipped fields", with([&](auto& p) { rewrap(p.fields[2], 0x04, 0); }).build(),
         true},
        {"indefinite outer length", concat({{0x30, 0x80}, copy(der_read(made.der)->contents), {0x00, 0x00}}), false},
        {"five length bytes on the tbsCertificate", original.build(0, 5), false},
        {"five length bytes on the certificate", original.build(5, 0), false},
        {"high tag on the issuer", with([&](auto& p) { p.fields[2][0] = 0x1F; }).build(), false},
        {"high tag as the version", with([&](auto& p) { p.version[0] = 0xBF; }).build(), false},
        {"key that is not a SEQUENCE", with([&](auto& p) { p.spki[0] = 0x31; }).build(), false},
        {"key position missing", with([&](auto& p) {
                                     // With after_spki left in place, its first element would
                                     // stand where the key is looked for; clearing both leaves the
                                     // walk no bytes after the fifth field.
                                     p.spki.clear();
                                     p.after_spki.clear();
                                 }).build(),
         false},
        {"truncated", ByteVector(made.der.begin(), made.der.end() - 1), false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        const auto seen = seen_of_certificate(c.der);
        EXPECT_EQ(seen.has_value(), c.readable) << c.name;
        if (seen) {
            // No readable row touches the key element, so its fingerprint stays that of the
            // original, while the certificate's covers the variant's own bytes.
            EXPECT_EQ(seen->spki, key) << c.name;
            EXPECT_EQ(seen->cert, fingerprint_of(c.der)) << c.name;
        }
    }

    // A SET tag in front of the same contents: der_read still reads the element, and read_tagged
    // turns it down.
    auto not_sequence = made.der;
    not_sequence[0] = 0x31;
    EXPECT_FALSE(seen_of_certificate(not_sequence).has_value());
}

TEST(CertificateWalk, TrailingBytesAreIgnoredButFingerprinted) {
    testkit::TempDir dir;
    const auto made = make_certificate(dir, "ed25519", false);
    // The outer length ends where the real certificate does, so the walk does not look at the
    // eight added bytes; the certificate fingerprint takes them in and so differs from the one
    // openssl gives.
    const auto trailing = concat({made.der, bytes_of("trailing")});
    const auto seen = seen_of_certificate(trailing);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->spki, fingerprint_of(made.spki));
    EXPECT_EQ(seen->cert, fingerprint_of(trailing));
    EXPECT_NE(seen->cert, made.cert_fingerprint);
}

}  // namespace
}  // namespace pellora::pin
