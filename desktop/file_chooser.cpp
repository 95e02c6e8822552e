// The picker of a page's file input: WebKitGTK's own offers only the MIME types an input accepts and never the
// endings of file names, so a window that names its kinds of file gets a picker of ours that offers them.
#include <gtk/gtk.h>

#include <memory>

#include "desktop/app_impl.hpp"

namespace desktop {

namespace {

// A pattern that matches names with this ending whatever the case of its letters (GTK 3's patterns heed case).
std::string any_case_pattern(const std::string& ending) {
    std::string pattern = "*";
    for (char c : ending) {
        if (g_ascii_isalpha(c)) {
            pattern += '[';
            pattern += g_ascii_tolower(c);
            pattern += g_ascii_toupper(c);
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

GtkFileFilter* add_filter(GtkFileChooser* chooser, const std::string& name, const std::vector<std::string>& patterns) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.c_str());
    for (const std::string& pattern : patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);
    return filter;
}

// One open picker: the page's request, answered once, whether the person answers or the picker goes with its
// window.
struct Picking {
    WebKitFileChooserRequest* request;
    bool answered = false;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* picking = static_cast<Picking*>(data);
    GSList* names =
        response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog)) : nullptr;
    std::vector<const gchar*> files;
    for (GSList* name = names; name; name = name->next) files.push_back(static_cast<const gchar*>(name->data));
    if (files.empty()) {
        webkit_file_chooser_request_cancel(picking->request);
    } else {
        files.push_back(nullptr);
        webkit_file_chooser_request_select_files(picking->request, files.data());
    }
    g_slist_free_full(names, g_free);
    picking->answered = true;
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_gone(GtkWidget*, gpointer data) {
    std::unique_ptr<Picking> picking(static_cast<Picking*>(data));
    if (!picking->answered) webkit_file_chooser_request_cancel(picking->request);
    g_object_unref(picking->request);
}

gboolean run_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer data) {
    const auto& kinds = *static_cast<const std::vector<FileKind>*>(data);
    const bool several = webkit_file_chooser_request_get_select_multiple(request);
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(several ? "Open Files" : "Open File",
                                    GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, GTK_FILE_CHOOSER_ACTION_OPEN,
                                    "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, several);
    GtkFileFilter* first = nullptr;
    for (const FileKind& kind : kinds) {
        std::vector<std::string> patterns;
        for (const std::string& ending : kind.endings) patterns.push_back(any_case_pattern(ending));
        GtkFileFilter* filter = add_filter(chooser, kind.name, patterns);
        if (!first) first = filter;
    }
    add_filter(chooser, "All files", {"*"});
    if (first) gtk_file_chooser_set_filter(chooser, first);
    const gchar* const* chosen_before = webkit_file_chooser_request_get_selected_files(request);
    if (chosen_before && chosen_before[0]) gtk_file_chooser_select_filename(chooser, chosen_before[0]);

    auto* picking = new Picking{WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request))};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), picking);
    g_signal_connect(dialog, "destroy", G_CALLBACK(on_gone), picking);
    gtk_widget_show(dialog);
    return TRUE;
}

}  // namespace

void offer_file_kinds(WebKitWebView* view, const std::vector<FileKind>& kinds) {
    g_signal_connect_data(
        view, "run-file-chooser", G_CALLBACK(run_file_chooser), new std::vector<FileKind>(kinds),
        [](gpointer data, GClosure*) { delete static_cast<std::vector<FileKind>*>(data); }, GConnectFlags(0));
}

}  // namespace desktop
