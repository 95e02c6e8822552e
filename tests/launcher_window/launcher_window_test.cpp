// The launcher window of the program, made by its own setup with the program's own page, on the test's X
// display: Import's file picker offers exported address books first; the fatal box carries the error sign.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "config/app_context.hpp"
#include "testkit/testkit.hpp"
#include "windows/launcher_window.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pellora;

// Pumps the default main context by hand, without blocking, so the limit is looked at on every
// pass; the short sleep keeps the loop from spinning. It returns in the same way when the limit
// passes, so callers check the state they waited for afterwards.
void iterate_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(1ms);
    }
}

// The shown toplevel windows of a kind.
std::vector<GtkWidget*> shown(GType type) {
    std::vector<GtkWidget*> found;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next)
        if (G_TYPE_CHECK_INSTANCE_TYPE(w->data, type) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
            found.push_back(GTK_WIDGET(w->data));
    // Only the list belongs to the caller. The widgets stay GTK's, so the returned pointers hold
    // only while their windows live.
    g_list_free(windows);
    return found;
}

// Runs a script in the page; the host's scripts count as the person's own gesture.
bool run_in_page(WebKitWebView* view, const char* script) {
    bool done = false, ok = false;
    // The callback is a plain C function pointer and cannot capture, so both flags reach it
    // through this struct.
    struct Outcome {
        bool* done;
        bool* ok;
    } outcome{&done, &ok};
    webkit_web_view_evaluate_javascript(
        view, script, -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* o = static_cast<Outcome*>(data);
            // A script that throws gives a null value here, which counts as false; otherwise the
            // result follows JavaScript's truthiness.
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            *o->ok = value && jsc_value_to_boolean(value);
            if (value) g_object_unref(value);
            *o->done = true;
        },
        &outcome);
    iterate_until([&] { return done; });
    return ok;
}

TEST(LauncherWindow, ImportsPickerOffersExportedAddressBooksFirstAndAllFilesAfter) {
    testkit::TempDir folder;
    desktop::Builder builder;
    // Every command from the page is rejected, so the picker has to come up without any command
    // answering.
    builder.on_command([](desktop::App&, const desktop::Call&, desktop::Reply reply) { reply.reject("not here"); });
    std::string error;
    std::unique_ptr<desktop::App> app = builder.build(config::build_app_context(config::embedded_page_assets()), error);
    ASSERT_NE(app, nullptr) << error;
    windows::LauncherSetup setup;
    setup.webview_folder = (folder.path() / "webview").string();
    setup.updates_folder = folder.path() / "updates";
    ASSERT_EQ(windows::setup_launcher_window(*app, setup), std::nullopt);
    desktop::Window* launcher = app->window("main");
    ASSERT_NE(launcher, nullptr);
    // The page loads while the loop runs, so the question is put again until the element exists.
    // Each try pumps the same loop from inside this wait.
    iterate_until([&] { return run_in_page(launcher->web_view(), "!!document.getElementById('m-import-file')"); });

    // click() returns undefined, which run_in_page would report as false; the trailing true makes
    // the script's value say that the click ran.
    ASSERT_TRUE(run_in_page(launcher->web_view(), "document.getElementById('m-import-file').click(); true"));
    iterate_until([] { return shown(GTK_TYPE_FILE_CHOOSER_DIALOG).size() == 1; });
    const auto pickers = shown(GTK_TYPE_FILE_CHOOSER_DIALOG);
    ASSERT_EQ(pickers.size(), 1u);
    GtkFileChooser* picker = GTK_FILE_CHOOSER(pickers[0]);
    std::vector<std::string> names;
    GSList* filters = gtk_file_chooser_list_filters(picker);
    for (GSList* f = filters; f; f = f->next) names.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
    // The filters belong to the chooser; only the list's nodes are freed.
    g_slist_free(filters);
    EXPECT_EQ(names, (std::vector<std::string>{"Exported address books (*.pelbook)", "All files"}));
    // The filter in force when the picker opens is checked apart from the order of the list.
    GtkFileFilter* offered = gtk_file_chooser_get_filter(picker);
    ASSERT_NE(offered, nullptr);
    EXPECT_STREQ(gtk_file_filter_get_name(offered), "Exported address books (*.pelbook)");
    GtkFileFilterInfo info{};
    // Tells the filter which fields of info are filled in; the display name is enough for a name
    // pattern.
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    // addressbook.json shares its beginning with the accepted name below, so the ending has to
    // decide, not the stem.
    for (const char* name : {"addressbook.json", "vault.json", "settings.json"}) {
        info.display_name = name;
        EXPECT_FALSE(gtk_file_filter_filter(offered, &info)) << name;
    }
    info.display_name = "addressbook-20260305-070809.pelbook";
    EXPECT_TRUE(gtk_file_filter_filter(offered, &info));
    // The picker is answered and gone before the launcher is destroyed beneath it.
    gtk_dialog_response(GTK_DIALOG(picker), GTK_RESPONSE_CANCEL);
    iterate_until([] { return shown(GTK_TYPE_FILE_CHOOSER_DIALOG).empty(); });
    launcher->destroy();
    iterate_until([&] { return app->window("main") == nullptr; }, 10s);
}

TEST(LauncherWindow, TheFatalBoxCarriesTheErrorSign) {
    // No app is built in this test, so GTK is initialised here, before the timer and the box.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    struct Seen {
        std::string title, icon;
        bool answered = false;
    } seen;
    // The box runs its own loop until it is answered; a timer of that loop looks at it and answers OK.
    g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
            auto* s = static_cast<Seen*>(data);
            const auto boxes = shown(GTK_TYPE_MESSAGE_DIALOG);
            // Until the box is on screen the timer keeps running and looks again 50 ms later.
            if (boxes.empty() || !gtk_widget_get_mapped(boxes[0])) return G_SOURCE_CONTINUE;
            s->title = gtk_window_get_title(GTK_WINDOW(boxes[0]));
            GtkWidget* text = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(boxes[0]));
            // The sign is not inside the message area but next to it, so the search goes through
            // the children of the area's parent.
            GList* beside = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(text)));
            for (GList* child = beside; child; child = child->next) {
                // An image that is not on screen does not count: the icon would stay empty and the
                // last expectation fail.
                if (!GTK_IS_IMAGE(child->data) || !gtk_widget_get_mapped(GTK_WIDGET(child->data))) continue;
                const char* name = nullptr;
                gtk_image_get_icon_name(GTK_IMAGE(child->data), &name, nullptr);
                // The name is owned by the image, so it is copied before the answer lets the box
                // go.
                s->icon = name ? name : "";
            }
            g_list_free(beside);
            s->answered = true;
            // The answer ends the box's own loop, and removing the source keeps the timer from
            // touching seen after the test has returned.
            gtk_dialog_response(GTK_DIALOG(boxes[0]), GTK_RESPONSE_OK);
            return G_SOURCE_REMOVE;
        },
        &seen);
    windows::fatal_message_box("Kelvra Pellora could not start: no display");
    EXPECT_TRUE(seen.answered);
    EXPECT_EQ(seen.title, "Kelvra Pellora");
    EXPECT_EQ(seen.icon, "dialog-error");
}

}  // namespace
