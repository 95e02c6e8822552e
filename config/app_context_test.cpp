/*
 * Checks what is built into the executable against fixed expectations and the source tree: the
 * policy's text, the command grants, the assembled context, the packed page and the icons. The
 * page tests unpack the embedded assets and compare them with the files in the ui folder, so an
 * edit there without a rebuild makes them fail. The script's parts come from a build definition,
 * which ties the test to the order the build used.
 */
#include "config/app_context.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "config/identity.hpp"
#include "config/security_policy.hpp"
#include "testkit/testkit.hpp"

namespace {

TEST(SecurityPolicy, IsTheFixedTextOfEightDirectives) {
    std::string policy = config::content_security_policy;
    EXPECT_EQ(policy.size(), 184u);
    EXPECT_EQ(policy.substr(policy.size() - 22), "frame-ancestors 'none'");
    // Semicolons stand only between directives, so eight directives give seven, with none at the
    // end.
    EXPECT_EQ(std::count(policy.begin(), policy.end(), ';'), 7);
}

TEST(Permissions, EveryCommandIsGrantedToTheLauncherAlone) {
    auto table = config::allowed_commands();
    ASSERT_EQ(table.size(), 33u);
    for (const std::string& command : config::application_commands()) {
        // Stops the test on a missing command, because at() on the next line would throw for it.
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
    EXPECT_EQ(context.allowed_commands.size(), 33u);
}

// A missing or unreadable asset comes back as a short text in brackets, so the comparison fails
// and shows the reason instead of ending in an exception.
std::string unpacked(const desktop::AssetTable& assets, const std::string& key) {
    auto found = assets.find(key);
    if (found == assets.end()) return "(no " + key + ")";
    return desktop::unpack_brotli(found->second.data, found->second.size).value_or("(not brotli)");
}

// The parts of the page's script, in the order the build joins them.
std::vector<std::string> script_parts() {
    std::vector<std::string> parts;
    std::string list = PELLORA_PAGE_SCRIPT_PARTS;
    // With "a.js,b.js" the first comma is at 4, giving "a.js" and a start of 5; no further comma
    // is found, so min() yields the length 9, giving "b.js", and a start of 10 ends the loop.
    for (std::size_t start = 0; start <= list.size();) {
        std::size_t comma = std::min(list.find(',', start), list.size());
        parts.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return parts;
}

TEST(EmbeddedPage, IsFiveFilesAndTheScriptIsItsPartsJoinedInOrder) {
    desktop::AssetTable assets = config::embedded_page_assets();
    std::vector<std::string> keys;
    for (const auto& [key, bytes] : assets) keys.push_back(key);
    // Sorted so that the check does not depend on the order in which the table yields its keys.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"/THIRD_PARTY_NOTICES.txt", "/app.css", "/app.js", "/i18n.js", "/index.html"}));

    std::filesystem::path ui = testkit::source_dir() / "ui";
    for (const char* name : {"app.css", "index.html", "i18n.js"})
        EXPECT_EQ(unpacked(assets, std::string("/") + name), testkit::read_file(ui / name)) << name;

    // Every script file of the folder but the words is a part, once; none is left out of the page.
    std::vector<std::string> parts = script_parts(), on_disk;
    // The words file is left out because it is embedded as an asset of its own, not joined into
    // app.js.
    for (const auto& entry : std::filesystem::directory_iterator(ui))
        if (entry.path().extension() == ".js" && entry.path().filename() != "i18n.js")
            on_disk.push_back(entry.path().filename().string());
    // A copy is sorted, since parts must keep the build's order for the joining below. Comparing
    // sorted lists reveals a missing file, a stray one and a part listed twice.
    std::vector<std::string> sorted = parts;
    std::sort(sorted.begin(), sorted.end());
    std::sort(on_disk.begin(), on_disk.end());
    EXPECT_EQ(sorted, on_disk);
    EXPECT_EQ(parts.front(), "toolkit.js");
    EXPECT_EQ(parts.back(), "start.js");
    std::string joined;
    for (const std::string& part : parts) joined += testkit::read_file(ui / part);
    // The parts must be joined with nothing between them, not even a line break, for this to
    // match.
    EXPECT_EQ(unpacked(assets, "/app.js"), joined);

    std::string notices = unpacked(assets, "/THIRD_PARTY_NOTICES.txt");
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(notices.rfind("Third-party software in this program\n=====================================\n", 0), 0u);
    EXPECT_NE(notices.find("\nWebKitGTK 2."), std::string::npos);
}

TEST(EmbeddedPage, LoadsTheWordsThenTheScriptBothDeferred) {
    std::string markup = testkit::read_file(testkit::source_dir() / "ui" / "index.html");
    std::vector<std::string> tags;
    // Only opening tags match, as a closing one begins with "</". Each is kept up to and including
    // its ">".
    for (std::size_t at = markup.find("<script"); at != std::string::npos; at = markup.find("<script", at + 1))
        tags.push_back(markup.substr(at, markup.find('>', at) + 1 - at));
    // Deferred scripts run in document order, so the words are ready before app.js runs.
    EXPECT_EQ(tags, (std::vector<std::string>{R"(<script src="i18n.js" defer>)", R"(<script src="app.js" defer>)"}));
}

TEST(WindowIcon, IsSevenSquarePngsSmallestFirst) {
    std::vector<std::string> pngs = config::embedded_icon_pngs();
    // Stops here on another count, which also keeps sizes[i] below within its seven elements.
    ASSERT_EQ(pngs.size(), 7u);
    const int sizes[] = {16, 24, 32, 48, 64, 128, 256};
    for (std::size_t i = 0; i < pngs.size(); ++i) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        ASSERT_TRUE(
            gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(pngs[i].data()), pngs[i].size(), nullptr));
        // Closing tells the loader that no more bytes follow, so an incomplete image fails here.
        ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
        GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), sizes[i]);
        EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), sizes[i]);
        EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
        // The pixbuf belongs to the loader, so it is read before this release and not released
        // itself.
        g_object_unref(loader);
    }
}

}  // namespace
