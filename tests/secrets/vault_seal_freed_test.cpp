// Sealing the vault leaves no clear copy of its passwords in released memory: the plaintext is built and
// encrypted in one buffer that never moves, on its own, without the program's wiping of released blocks.
#include <gtest/gtest.h>

#include <array>

#include "free_watch.hpp"
#include "testkit/testkit.hpp"
#include "testkit/unlocked_vault.hpp"

namespace pellora {
namespace {

constexpr std::array<const char*, 2> passwords{"short-Pw7q", "a-longer-vault-password-Rk5mZ8"};

TEST(VaultSealInFreedMemory, NoReleasedBlockHoldsAPasswordOfTheVault) {
    const auto watch = testing::FreeWatch::find();
    ASSERT_TRUE(watch.found()) << "run with LD_PRELOAD naming the free_watch library";
    testkit::TempDir dir;
    auto vault = vault::unlocked_for_tests(dir.path() / "vault.json");
    vault.secrets.emplace("0123456789abcdef", cred::Secret(passwords[0]));
    vault.secrets.emplace("fedcba9876543210", cred::Secret(passwords[1]));

    ASSERT_TRUE(watch.arm(passwords.data(), passwords.size()));
    const auto sealed = vault::seal_vault(vault, sealed::system_random());
    watch.disarm();
    ASSERT_TRUE(sealed) << sealed.error();

    for (std::size_t i = 0; i < passwords.size(); ++i)
        EXPECT_EQ(watch.hits(i), 0u) << "released blocks held password " << i;
}

}  // namespace
}  // namespace pellora
