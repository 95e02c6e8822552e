/*
 * Shows a modal GTK message box and waits for its answer, or writes the text to stderr when GTK
 * cannot start. Building the dialog is apart from running it, so a caller of the builder gets a
 * dialog not yet shown.
 */
#include "desktop/message_box.hpp"

#include <gtk/gtk.h>

#include <cstdio>

namespace desktop {

namespace {

const char* icon_name(MessageIcon icon) {
    switch (icon) {
        case MessageIcon::error: return "dialog-error";
        case MessageIcon::warning: return "dialog-warning";
        case MessageIcon::info: break;
    }
    return "dialog-information";
}

// GTK 3's message dialog no longer draws an icon for its message type: the image goes beside the text by hand,
// in the row that holds the text.
void show_icon(GtkWidget* dialog, MessageIcon icon) {
    GtkWidget* text = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    // The row is reached as the text area's parent, a detail of GTK's own layout, so its type is
    // checked before it is used as a box.
    GtkWidget* row = gtk_widget_get_parent(text);
    GtkWidget* image = gtk_image_new_from_icon_name(icon_name(icon), GTK_ICON_SIZE_DIALOG);
    gtk_widget_set_valign(image, GTK_ALIGN_START);
    if (GTK_IS_BOX(row)) {
        gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
        // Packing puts the image after the children already there; moving it to 0 sets it before
        // the text.
        gtk_box_reorder_child(GTK_BOX(row), image, 0);
    } else {
        GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
        gtk_box_pack_start(GTK_BOX(content), image, FALSE, FALSE, 0);
        gtk_box_reorder_child(GTK_BOX(content), image, 0);
    }
    // Widgets start hidden, and running the dialog shows the dialog itself, not a child added by
    // hand.
    gtk_widget_show(image);
}

}  // namespace

GtkWidget* make_message_box(const std::string& caption, const std::string& text, MessageIcon icon,
                            MessageButtons buttons) {
    GtkMessageType type = icon == MessageIcon::error     ? GTK_MESSAGE_ERROR
                          : icon == MessageIcon::warning ? GTK_MESSAGE_WARNING
                                                         : GTK_MESSAGE_INFO;
    // The text goes in as an argument of "%s", so a percent sign in it is printed as it stands.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type,
                                               buttons == MessageButtons::yes_no ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK,
                                               "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
    show_icon(dialog, icon);
    return dialog;
}

MessageAnswer message_box(const std::string& caption, const std::string& text, MessageIcon icon,
                          MessageButtons buttons) {
    // Without a display nobody can answer, so a question counts as refused and a notice as seen.
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
        return buttons == MessageButtons::yes_no ? MessageAnswer::no : MessageAnswer::ok;
    }
    GtkWidget* dialog = make_message_box(caption, text, icon, buttons);
    gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    // The pending events are handled after this so that the box leaves the screen even if no main
    // loop runs next.
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    // Closing the box or pressing Escape gives another response than YES, and so counts as no.
    if (buttons == MessageButtons::yes_no) return response == GTK_RESPONSE_YES ? MessageAnswer::yes : MessageAnswer::no;
    return MessageAnswer::ok;
}

}  // namespace desktop
