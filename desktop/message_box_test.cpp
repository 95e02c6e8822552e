// Message boxes as a person sees them on the test's X display: the icon of their kind drawn beside the text,
// and the buttons they ask with.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "desktop/message_box.hpp"

namespace {

using namespace std::chrono_literals;

// Walks the widget tree depth first and adds each match before its descendants, so the results
// follow the order in which the containers hold their children. A widget that matches is still
// searched inside.
void collect(GtkWidget* widget, const std::function<bool(GtkWidget*)>& wanted, std::vector<GtkWidget*>& found) {
    if (wanted(widget)) found.push_back(widget);
    if (!GTK_IS_CONTAINER(widget)) return;
    // Internal children too: the dialog's own rows are not reached by gtk_container_foreach.
    struct Walk {
        const std::function<bool(GtkWidget*)>* wanted;
        std::vector<GtkWidget*>* found;
    } walk{&wanted, &found};
    // GTK passes the callback a single pointer, so both references travel in one struct. It can
    // live on the stack because the walk is over when this call returns.
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) {
            auto* w = static_cast<Walk*>(data);
            collect(child, *w->wanted, *w->found);
        },
        &walk);
}

// Only mapped images count: a dialog may hold an image widget that it does not show.
std::vector<GtkWidget*> shown_images(GtkWidget* dialog) {
    std::vector<GtkWidget*> found;
    collect(
        dialog, [](GtkWidget* w) { return GTK_IS_IMAGE(w) && gtk_widget_get_mapped(w); }, found);
    return found;
}

// Labels come back as GTK stores them, with the mnemonic underscore: a button reading OK gives
// "_OK". A button without a label gives an empty string, so it still counts in the comparison.
std::vector<std::string> shown_buttons(GtkWidget* dialog) {
    std::vector<GtkWidget*> found;
    collect(
        dialog, [](GtkWidget* w) { return GTK_IS_BUTTON(w) && gtk_widget_get_mapped(w); }, found);
    std::vector<std::string> labels;
    for (GtkWidget* button : found) {
        const char* label = gtk_button_get_label(GTK_BUTTON(button));
        labels.emplace_back(label ? label : "");
    }
    return labels;
}

// What the image shows once drawn: how many of its pixels are drawn at all, and how many of those are red.
struct Drawn {
    int pixels = 0;
    int opaque = 0;
    int red = 0;
};

// Draws the widget into an image of its own, with its top left corner at 0,0, so nothing around it
// on the screen affects the counts. The widget needs its allocation first, so call show_and_wait
// before this.
Drawn draw(GtkWidget* widget) {
    GtkAllocation area;
    gtk_widget_get_allocation(widget, &area);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, area.width, area.height);
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(widget, cr);
    cairo_destroy(cr);
    // Cairo may hold back drawing until a flush, so the pixels are read only after it.
    cairo_surface_flush(surface);
    Drawn drawn;
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < area.height; ++y) {
        for (int x = 0; x < area.width; ++x) {
            const auto* p = data + y * stride + x * 4;  // B, G, R, A in memory on this machine
            ++drawn.pixels;
            // Cairo stores colours multiplied by their alpha. Pure red at alpha 200 is stored as
            // 200, still above the 150 asked for below, so a counted pixel is not missed as red
            // because of its slight transparency.
            if (p[3] < 200) continue;
            ++drawn.opaque;
            if (p[2] > 150 && p[1] < 100 && p[0] < 100) ++drawn.red;
        }
    }
    cairo_surface_destroy(surface);
    return drawn;
}

// Returns after ten seconds even if the dialog was not mapped; the caller then finds no mapped
// buttons and its comparison fails.
void show_and_wait(GtkWidget* dialog) {
    gtk_widget_show(dialog);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!gtk_widget_get_mapped(dialog) && std::chrono::steady_clock::now() < until) {
        // FALSE keeps the call from blocking when no event is pending, so the time limit is looked
        // at again.
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(1ms);
    }
    // Runs what is still pending, so that layout is settled before sizes and positions are read.
    while (g_main_context_iteration(nullptr, FALSE)) {}
}

TEST(MessageBox, ShowsTheIconOfItsKindBesideTheTextWithItsButtons) {
    // Without a display this returns false and the test fails here, where gtk_init would end the
    // whole process.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    struct Case {
        desktop::MessageIcon icon;
        desktop::MessageButtons buttons;
        const char* icon_name;
        std::vector<std::string> buttons_shown;
    };
    const std::vector<Case> cases = {
        {desktop::MessageIcon::error, desktop::MessageButtons::ok, "dialog-error", {"_OK"}},
        {desktop::MessageIcon::error, desktop::MessageButtons::yes_no, "dialog-error", {"_No", "_Yes"}},
        {desktop::MessageIcon::warning, desktop::MessageButtons::ok, "dialog-warning", {"_OK"}},
        {desktop::MessageIcon::info, desktop::MessageButtons::ok, "dialog-information", {"_OK"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.icon_name);
        GtkWidget* dialog = desktop::make_message_box("Framework Test", "Something went wrong.", c.icon, c.buttons);
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Framework Test");
        show_and_wait(dialog);
        EXPECT_EQ(shown_buttons(dialog), c.buttons_shown);
        const auto images = shown_images(dialog);
        // Stops the test unless there is exactly one image, since images[0] is used from here on.
        ASSERT_EQ(images.size(), 1u);
        const char* name = nullptr;
        gtk_image_get_icon_name(GTK_IMAGE(images[0]), &name, nullptr);
        EXPECT_STREQ(name, c.icon_name);
        // The name alone proves little: GTK keeps it even when the theme lacks the icon and draws
        // a substitute.
        EXPECT_TRUE(gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), c.icon_name));

        // The icon stands beside the text, and is drawn.
        GtkWidget* text = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
        EXPECT_EQ(gtk_widget_get_parent(images[0]), gtk_widget_get_parent(text));
        GtkAllocation icon_area, text_area;
        gtk_widget_get_allocation(images[0], &icon_area);
        gtk_widget_get_allocation(text, &text_area);
        EXPECT_LE(icon_area.x + icon_area.width, text_area.x);
        EXPECT_GE(icon_area.width, 48);
        const Drawn drawn = draw(images[0]);
        EXPECT_GT(drawn.opaque, 0);
        // The error sign is a red disc filling most of its square.
        if (c.icon == desktop::MessageIcon::error) {
            // That is 1152 of 2304 pixels; a disc touching all four sides would cover about 1800.
            EXPECT_GT(drawn.opaque, 48 * 48 / 2);
            EXPECT_GT(drawn.red, drawn.opaque / 2);
        }
        gtk_widget_destroy(dialog);
    }
}

}  // namespace
