// Secrets carried by commands leave no copy in the memory the program releases: a master password, two
// passphrases and two entry passwords go through the real dispatcher, from the call's argument text on, over
// real files (vault creation, lock and unlock, a save into the vault, an export with passwords, an import's
// preview and apply, and calls refused as not from this window), while a watch preloaded into this program
// (free_watch) searches every released block for them. The processes' states go while the watch still looks.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testkit/store_commands_fixture.hpp"
#include "free_watch.hpp"
#include "json/writer.hpp"
#include "testkit/testkit.hpp"

namespace pellora {
namespace {

using commands::testing::Process;

// Short ones fit inside a string object itself, long ones need a buffer of their own: both kinds are watched.
constexpr std::array<const char*, 7> markers{
    "Qm7-kestrel-Vb2",                         // the master password
    "pp-Hx4nB7wq-juniper-Lz8",                 // the export's passphrase
    "e1-ZqW8pLxR",                             // an entry's password
    "entry-two-Vt6kM9sQ2-long-and-longer-pw",  // another entry's password
    "rf-Kp3vW9zYq2Lm",                         // a passphrase refused with its call
    "rf-master-Yd5nX2",                        // a master password refused with its call
    "t1-Gn4wR8-moss",                          // an entry password refused with its save
};

// A JSON string of the text, made in a buffer large enough from the start, so that the test itself never lets
// a partial copy of a secret go.
std::string quoted(const std::string& text) {
    std::string out;
    out.reserve(6 * text.size() + 2);
    json::append_string(out, text);
    return out;
}

std::string save_args(const std::string& name, const std::string& address, const std::string& password) {
    return R"({"req":{"entry":{"id":"","name":")" + name + R"(","address":")" + address +
           R"(","user":"u","store":"vault"},"password":)" + quoted(password) + "}}";
}

TEST(SecretsInFreedMemory, NoReleasedBlockHoldsASecretOnceItsCommandsHaveEnded) {
    const auto watch = testing::FreeWatch::find();
    ASSERT_TRUE(watch.found()) << "run with LD_PRELOAD naming the free_watch library";

    testkit::TempDir dir;
    std::filesystem::create_directories(dir.path() / "a");
    std::filesystem::create_directories(dir.path() / "b");
    const std::string master = markers[0], passphrase = markers[1];

    // Every argument text the test writes lives until the watch stops: only the program's copies are judged.
    std::vector<std::string> texts{
        R"({"master":)" + quoted(master) + "}",
        save_args("r1", "10.0.0.1", markers[2]),
        save_args("r2", "10.0.0.2", markers[3]),
        R"({"passphrase":)" + quoted(passphrase) + R"(,"withPasswords":true})",
        R"({"passphrase":)" + quoted(markers[4]) + R"(,"withPasswords":true})",
        R"({"text":"{}","passphrase":)" + quoted(markers[4]) + "}",
        R"({"master":)" + quoted(markers[5]) + "}",
        save_args("r3", "10.0.0.3", markers[6]),
    };
    const std::string &master_args = texts[0], &save_one = texts[1], &save_two = texts[2], &export_args = texts[3],
                      &refused_export = texts[4], &refused_preview = texts[5], &refused_master = texts[6],
                      &refused_save = texts[7];
    std::string preview_args;
    preview_args.reserve(1 << 20);

    ASSERT_TRUE(watch.arm(markers.data(), markers.size()));
    {
        auto a = std::make_unique<Process>(dir.path() / "a");
        EXPECT_EQ(a->text("vault_create", master_args), "null");
        EXPECT_EQ(a->text("vault_lock", "{}"), "null");
        EXPECT_EQ(a->text("vault_unlock", master_args), "null");
        EXPECT_TRUE(a->call("book_save", save_one).ok);
        EXPECT_TRUE(a->call("book_save", save_two).ok);
        const auto exported = a->call("book_export", export_args);
        ASSERT_TRUE(exported.ok) << exported.text;
        for (const auto& [command, args] :
             {std::pair{"book_export", &refused_export}, std::pair{"book_import_preview", &refused_preview},
              std::pair{"vault_unlock", &refused_master}, std::pair{"vault_create", &refused_master},
              std::pair{"book_save", &refused_save}})
            EXPECT_EQ(a->call(command, *args, "router-1").text, "not from this window") << command;
        EXPECT_EQ(a->text("vault_lock", "{}"), "null");

        // The export file's text is no secret; the arguments made of it are kept with the others.
        const std::string file = testkit::read_file(exported.text.substr(1, exported.text.size() - 2));
        preview_args = R"({"text":)" + quoted(file) + R"(,"passphrase":)" + quoted(passphrase) + "}";

        auto b = std::make_unique<Process>(dir.path() / "b");
        EXPECT_EQ(b->text("vault_create", master_args), "null");
        const auto preview = b->call("book_import_preview", preview_args);
        EXPECT_TRUE(preview.ok) << preview.text;
        EXPECT_EQ(b->text("book_import_apply", R"({"choices":{}})"), R"({"written":2,"kept":0,"same":0,"twice":0})");
        EXPECT_EQ(b->text("vault_lock", "{}"), "null");
        EXPECT_EQ(b->text("vault_unlock", master_args), "null");  // the imported passwords are in b's vault
        EXPECT_EQ(b->text("vault_lock", "{}"), "null");
        a.reset();
        b.reset();
    }
    watch.disarm();

    for (std::size_t i = 0; i < markers.size(); ++i)
        EXPECT_EQ(watch.hits(i), 0u) << "released blocks held secret " << i << " (" << markers[i] << ")";
}

// OpenSSL allocates for itself (its record buffers hold what a connection sends before it is sealed): the
// program hands it allocation functions that wipe each block it releases, and each block a reallocation
// leaves behind.
TEST(SecretsInFreedMemory, OpenSslReleasesItsBlocksWiped) {
    const auto watch = testing::FreeWatch::find();
    ASSERT_TRUE(watch.found()) << "run with LD_PRELOAD naming the free_watch library";
    const std::array<const char*, 2> secrets{"os-released-Wq7x", "os-moved-Hd3k"};
    ASSERT_TRUE(watch.arm(secrets.data(), secrets.size()));
    {
        auto* released = static_cast<char*>(OPENSSL_malloc(64));
        std::memcpy(released, secrets[0], std::strlen(secrets[0]));
        OPENSSL_free(released);
        // Grown far past its place, the block moves: the old place goes, and so does the new one in the end.
        auto* moved = static_cast<char*>(OPENSSL_malloc(32));
        std::memcpy(moved, secrets[1], std::strlen(secrets[1]));
        moved = static_cast<char*>(OPENSSL_realloc(moved, 1 << 16));
        ASSERT_NE(moved, nullptr);
        EXPECT_EQ(std::memcmp(moved, secrets[1], std::strlen(secrets[1])), 0);
        OPENSSL_free(moved);
    }
    watch.disarm();
    for (std::size_t i = 0; i < secrets.size(); ++i)
        EXPECT_EQ(watch.hits(i), 0u) << "a block OpenSSL released held " << secrets[i];
}

}  // namespace
}  // namespace pellora
