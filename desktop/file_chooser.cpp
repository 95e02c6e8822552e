// The picker of a page's file input: WebKitGTK's own offers only the MIME types an input accepts and never the
// endings of file names, so a window that names its kinds of file gets a picker of ours that offers them, in
// the page's own words and language.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// The picker's words: the page's, in its language, where it gives them; else the kinds' own names and English.
struct Words {
    std::string title;
    std::string open = "_Open";
    std::string cancel = "_Cancel";
    std::string all = "All files";
    std::vector<std::string> kinds;
};

// A text the page gave, as a button's label: its underscores are letters, not the mark of a mnemonic.
std::string label_text(const std::string& text) {
    std::string label;
    for (char c : text) {
        if (c == '_') label += '_';
        label += c;
    }
    return label;
}

// The value, when it is a text that is not empty; the value goes with the call.
std::optional<std::string> text_taken(JSCValue* value) {
    if (!value) return std::nullopt;
    std::optional<std::string> text;
    if (jsc_value_is_string(value)) {
        char* chars = jsc_value_to_string(value);
        if (chars && *chars) text = chars;
        g_free(chars);
    }
    g_object_unref(value);
    return text;
}

// The member of the page's answer, when it is a text that is not empty.
std::optional<std::string> text_of(JSCValue* object, const char* name) {
    if (!object || !jsc_value_is_object(object)) return std::nullopt;
    return text_taken(jsc_value_object_get_property(object, name));
}

Words words_of(JSCValue* answer, const std::vector<FileKind>& kinds, bool several) {
    Words words;
    words.title = several ? "Open Files" : "Open File";
    if (auto title = text_of(answer, "title")) words.title = *title;
    if (auto open = text_of(answer, "open")) words.open = label_text(*open);
    if (auto cancel = text_of(answer, "cancel")) words.cancel = label_text(*cancel);
    if (auto all = text_of(answer, "all")) words.all = *all;
    JSCValue* names = answer && jsc_value_is_object(answer) ? jsc_value_object_get_property(answer, "kinds") : nullptr;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        auto text =
            text_taken(names && jsc_value_is_array(names) ? jsc_value_object_get_property_at_index(names, i) : nullptr);
        words.kinds.push_back(text ? *text : kinds[i].name);
    }
    if (names) g_object_unref(names);
    return words;
}

// One open picker: the page's request, answered once, whether the person answers or the picker goes with its
// window; its view, to tell the page of a choice it is not handed.
struct Picking {
    WebKitFileChooserRequest* request;
    WebKitWebView* view;
    std::string refused_function;
    bool answered = false;
};

// The chosen path as the page may be handed it: a regular file, opened for reading without waiting (a named
// pipe's open waits for a writer, a device may be read for ever) and judged by what was opened, not by its name.
// The links on its way are resolved first and the file opened without following one, so that the file handed
// over is the file judged. Nothing for anything else: a named pipe, a socket, a device, a folder, a link to one,
// a link that leads nowhere, or a file that cannot be opened.
std::optional<std::string> readable_file(const char* chosen) {
    char* resolved = ::realpath(chosen, nullptr);
    if (!resolved) return std::nullopt;
    std::string path(resolved);
    std::free(resolved);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat seen {};
    const bool regular = ::fstat(fd, &seen) == 0 && S_ISREG(seen.st_mode);
    ::close(fd);
    if (!regular) return std::nullopt;
    return path;
}

// The page's function told the name of a chosen file it is not handed, as the person saw it in the picker; the
// name goes as an argument, never as script text.
void tell_refused(const Picking& picking, const char* chosen) {
    if (picking.refused_function.empty()) return;
    char* name = g_filename_display_basename(chosen);
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&arguments, "{sv}", "name", g_variant_new_string(name));
    g_free(name);
    const std::string body = picking.refused_function + "(name);";
    webkit_web_view_call_async_javascript_function(picking.view, body.c_str(), -1, g_variant_builder_end(&arguments),
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The picker's own answer for its Open button. GTK's accept answer would have the picker add the chosen file to
// the user's list of recently used files, which is no business of this application's; the picker's one other
// duty on that answer, going into a folder that was chosen instead of a file, is done here.
constexpr gint open_response = 1;

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* picking = static_cast<Picking*>(data);
    GSList* names = response == open_response ? gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog)) : nullptr;
    if (names && !names->next && g_file_test(static_cast<const gchar*>(names->data), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), static_cast<const gchar*>(names->data));
        g_slist_free_full(names, g_free);
        return;
    }
    if (response == open_response && !names) return;  // nothing chosen yet: the picker stays open
    // Folders among several files are left out; anything else that is not a regular file refuses the choice whole.
    std::vector<std::string> files;
    const gchar* refused = nullptr;
    for (GSList* name = names; name && !refused; name = name->next) {
        const auto* path = static_cast<const gchar*>(name->data);
        if (g_file_test(path, G_FILE_TEST_IS_DIR)) continue;
        if (auto file = readable_file(path))
            files.push_back(std::move(*file));
        else
            refused = path;
    }
    if (refused || files.empty()) {
        webkit_file_chooser_request_cancel(picking->request);
        if (refused) tell_refused(*picking, refused);
    } else {
        std::vector<const gchar*> handed;
        for (const std::string& file : files) handed.push_back(file.c_str());
        handed.push_back(nullptr);
        webkit_file_chooser_request_select_files(picking->request, handed.data());
    }
    g_slist_free_full(names, g_free);
    picking->answered = true;
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_gone(GtkWidget*, gpointer data) {
    std::unique_ptr<Picking> picking(static_cast<Picking*>(data));
    if (!picking->answered) webkit_file_chooser_request_cancel(picking->request);
    g_object_unref(picking->request);
    g_object_unref(picking->view);
}

// The folder the picker opens in: the window's own, or while that does not exist yet, the folder holding it.
std::optional<std::string> opening_folder(const std::string& folder) {
    if (folder.empty()) return std::nullopt;
    if (g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR)) return folder;
    char* parent = g_path_get_dirname(folder.c_str());
    std::optional<std::string> found;
    if (g_file_test(parent, G_FILE_TEST_IS_DIR)) found = parent;
    g_free(parent);
    return found;
}

void show_picker(WebKitWebView* view, WebKitFileChooserRequest* request, const FilePicker& wanted, const Words& words) {
    const bool several = webkit_file_chooser_request_get_select_multiple(request);
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWidget* dialog = gtk_file_chooser_dialog_new(words.title.c_str(), GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr,
                                                    GTK_FILE_CHOOSER_ACTION_OPEN, words.cancel.c_str(),
                                                    GTK_RESPONSE_CANCEL, words.open.c_str(), open_response, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), open_response);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, several);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    GtkFileFilter* first = nullptr;
    for (std::size_t i = 0; i < wanted.kinds.size(); ++i) {
        std::vector<std::string> patterns;
        for (const std::string& ending : wanted.kinds[i].endings) patterns.push_back(any_case_pattern(ending));
        GtkFileFilter* filter = add_filter(chooser, words.kinds[i], patterns);
        if (!first) first = filter;
    }
    add_filter(chooser, words.all, {"*"});
    if (first) gtk_file_chooser_set_filter(chooser, first);
    if (auto folder = opening_folder(wanted.folder)) gtk_file_chooser_set_current_folder(chooser, folder->c_str());
    const gchar* const* chosen_before = webkit_file_chooser_request_get_selected_files(request);
    if (chosen_before && chosen_before[0]) gtk_file_chooser_select_filename(chooser, chosen_before[0]);

    auto* picking = new Picking{WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request)), WEBKIT_WEB_VIEW(g_object_ref(view)),
                                wanted.refused_function};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), picking);
    g_signal_connect(dialog, "destroy", G_CALLBACK(on_gone), picking);
    gtk_widget_show(dialog);
}

// A request waiting for the page's words.
struct Asking {
    WebKitFileChooserRequest* request;
    const FilePicker* wanted;
};

void on_words(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Asking> asking(static_cast<Asking*>(data));
    auto* view = WEBKIT_WEB_VIEW(source);
    JSCValue* answer = webkit_web_view_call_async_javascript_function_finish(view, result, nullptr);
    const bool several = webkit_file_chooser_request_get_select_multiple(asking->request);
    Words words = words_of(answer, asking->wanted->kinds, several);
    if (answer) g_object_unref(answer);
    // A view already gone has no window to hold the picker: its request is simply not answered with a file.
    if (GTK_IS_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))) && !gtk_widget_in_destruction(GTK_WIDGET(view))) {
        show_picker(view, asking->request, *asking->wanted, words);
    } else {
        webkit_file_chooser_request_cancel(asking->request);
    }
    g_object_unref(asking->request);
    g_object_unref(view);
}

gboolean run_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer data) {
    const auto& wanted = *static_cast<const FilePicker*>(data);
    if (wanted.words_function.empty()) {
        const bool several = webkit_file_chooser_request_get_select_multiple(request);
        show_picker(view, request, wanted, words_of(nullptr, wanted.kinds, several));
        return TRUE;
    }
    // The page's words are asked for by running its function in the page itself, which knows its language.
    const std::string script = "return " + wanted.words_function + "();";
    auto* asking = new Asking{WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request)), &wanted};
    webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(g_object_ref(view)), script.c_str(), -1, nullptr,
                                                   nullptr, nullptr, nullptr, on_words, asking);
    return TRUE;
}

}  // namespace

void offer_file_picker(WebKitWebView* view, const FilePicker& picker) {
    g_signal_connect_data(
        view, "run-file-chooser", G_CALLBACK(run_file_chooser), new FilePicker(picker),
        [](gpointer data, GClosure*) { delete static_cast<FilePicker*>(data); }, GConnectFlags(0));
}

}  // namespace desktop
