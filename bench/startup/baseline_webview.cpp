// The least a GTK + WebKitGTK program does to show a page from a custom scheme and hear one message
// from it: the yardstick for the launcher's start.
//   baseline_webview <web-view data folder>
#include <webkit2/webkit2.h>

#include <cstring>

#include "first_command_report.hpp"

namespace {

const char page[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>baseline</title>"
    "<script src=\"start.js\"></script></head><body><p>baseline</p></body></html>";
const char script[] = "window.webkit.messageHandlers.bench.postMessage('first');";

// Answers every request of the scheme: /start.js gets the script, and any other path, or a null
// one, gets the page.
void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    bool js = path && std::strcmp(path, "/start.js") == 0;
    const char* body = js ? script : page;
    // The stream reads the bytes in place and has no function to free them, which holds because
    // both texts are static arrays.
    GInputStream* stream = g_memory_input_stream_new_from_data(body, std::strlen(body), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, std::strlen(body));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", js ? "text/javascript" : "text/html");
    // The response takes ownership of the headers here, so they are not released below, unlike the
    // response and the stream.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Needs no return value, since the report ends the process.
gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer) {
    bench::report_first_command("first");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    gtk_init(nullptr, nullptr);
    std::string cache = std::string(argv[1]) + "/cache";
    WebKitWebsiteDataManager* manager =
        webkit_website_data_manager_new("base-data-directory", argv[1], "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    // The scheme must be known to the context before the view loads an address that uses it.
    webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bench", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::bench", G_CALLBACK(on_message), nullptr);
    // Context and content manager can be given only at construction, hence g_object_new.
    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 980, 680);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    // Reached only if the main loop ends without a message, so a run without a report exits with
    // 1.
    return 1;
}
