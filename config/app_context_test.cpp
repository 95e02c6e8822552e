#include "config/app_context.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "config/identity.hpp"
#include "config/security_policy.hpp"
#include "testkit/testkit.hpp"

namespace {

TEST(SecurityPolicy, IsTheFixedTextOfEightDirectives) {
    std::string policy = config::content_security_policy;
    EXPECT_EQ(policy.size(), 184u);
    EXPECT_EQ(policy.substr(policy.size() - 22), "frame-ancestors 'none'");
    EXPECT_EQ(std::count(policy.begin(), policy.end(), ';'), 7);
}

TEST(Permissions, EveryCommandIsGrantedToTheLauncherAlone) {
    auto table = config::allowed_commands();
    ASSERT_EQ(table.size(), 32u);
    for (const std::string& command : config::application_commands()) {
        ASSERT_TRUE(table.count(command)) << command;
        EXPECT_EQ(table.at(command).windows, std::vector<std::string>{"main"}) << command;
    }
    EXPECT_EQ(config::allow_permission("book_import_preview"), "allow-book-import-preview");
    EXPECT_EQ(config::deny_permission("app_info"), "deny-app-info");
    EXPECT_EQ(config::allow_permission("probe"), "allow-probe");
}

TEST(AppContext, CarriesTheIdentityPolicyAndPage) {
    desktop::Context context = config::build_app_context(config::embedded_page_assets());
    EXPECT_EQ(context.product_name, "Kelvra Pellora");
    EXPECT_EQ(context.version, "0.9.7+2c3892d7");
    EXPECT_EQ(context.identifier, "id.kelvra.qvx.pellora");
    EXPECT_EQ(context.content_security_policy, config::content_security_policy);
    EXPECT_EQ(context.allowed_commands.size(), 32u);
}

TEST(EmbeddedPage, HoldsEveryFileOfTheFolderUiAsItLies) {
    desktop::AssetTable assets = config::embedded_page_assets();
    std::filesystem::path ui = testkit::source_dir() / "ui";
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(ui)) {
        if (!entry.is_regular_file() || entry.path().filename().string().front() == '.') continue;
        std::string key = "/" + std::filesystem::relative(entry.path(), ui).generic_string();
        if (key == "/THIRD_PARTY_NOTICES.txt") continue;  // written at build time, below
        ++files;
        auto found = assets.find(key);
        ASSERT_NE(found, assets.end()) << key;
        std::optional<std::string> bytes = desktop::unpack_brotli(found->second.data, found->second.size);
        ASSERT_TRUE(bytes) << key;
        EXPECT_EQ(*bytes, testkit::read_file(entry.path())) << key;
    }
    EXPECT_GE(files, 1u);
    ASSERT_TRUE(assets.count("/index.html"));
    ASSERT_TRUE(assets.count("/THIRD_PARTY_NOTICES.txt"));
    EXPECT_EQ(assets.size(), files + 1);
    auto notices =
        desktop::unpack_brotli(assets.at("/THIRD_PARTY_NOTICES.txt").data, assets.at("/THIRD_PARTY_NOTICES.txt").size);
    ASSERT_TRUE(notices);
    EXPECT_EQ(notices->rfind("Third-party software in this program\n=====================================\n", 0), 0u);
    EXPECT_NE(notices->find("\nWebKitGTK 2."), std::string::npos);
}

TEST(WindowIcon, IsSevenSquarePngsSmallestFirst) {
    std::vector<std::string> pngs = config::embedded_icon_pngs();
    ASSERT_EQ(pngs.size(), 7u);
    const int sizes[] = {16, 24, 32, 48, 64, 128, 256};
    for (std::size_t i = 0; i < pngs.size(); ++i) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        ASSERT_TRUE(
            gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(pngs[i].data()), pngs[i].size(), nullptr));
        ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
        GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), sizes[i]);
        EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), sizes[i]);
        EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
        g_object_unref(loader);
    }
}

}  // namespace
