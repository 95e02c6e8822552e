#include "desktop/message_box.hpp"

#include <gtk/gtk.h>

#include <cstdio>

namespace desktop {

MessageAnswer message_box(const std::string& caption, const std::string& text, MessageIcon icon,
                          MessageButtons buttons) {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
        return buttons == MessageButtons::yes_no ? MessageAnswer::no : MessageAnswer::ok;
    }
    GtkMessageType type = icon == MessageIcon::error     ? GTK_MESSAGE_ERROR
                          : icon == MessageIcon::warning ? GTK_MESSAGE_WARNING
                                                         : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type,
                                               buttons == MessageButtons::yes_no ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK,
                                               "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
    gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    if (buttons == MessageButtons::yes_no) return response == GTK_RESPONSE_YES ? MessageAnswer::yes : MessageAnswer::no;
    return MessageAnswer::ok;
}

}  // namespace desktop
