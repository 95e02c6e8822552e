// Serving the application's page from the packed asset table under pellora://localhost/.
#include <cstring>

#include "desktop/app_impl.hpp"

namespace desktop {

namespace {

void answer(WebKitURISchemeRequest* request, guint status, const char* reason, std::string body,
            const std::string& content_type, const std::string* policy) {
    gsize length = body.size();
    GBytes* bytes = g_bytes_new_take(g_memdup2(body.data(), length), length);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(length));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, status, reason);
    // With custom headers set, the type comes only from this header, never from set_content_type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (policy) soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

}  // namespace

bool is_app_page(const char* uri) {
    static const std::string prefix = std::string(app_origin) + "/";
    return uri && std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

// Only the window with the bridge gets the application's files: a device's page in a router window
// shares the web context, and has no business loading them.
bool asked_by_app_window(App& app, WebKitURISchemeRequest* request) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    for (const std::string& label : app.window_labels()) {
        Window* window = app.window(label);
        if (window && window->web_view() == view) return window->has_bridge();
    }
    return false;
}

void serve_asset(WebKitURISchemeRequest* request, App& app) {
    const Context& context = app.context();
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    bool allowed = is_app_page(uri) && path && asked_by_app_window(app, request);
    auto entry = allowed ? context.assets.find(std::string_view(path)) : context.assets.end();
    if (entry == context.assets.end()) {
        answer(request, 404, "Not Found", "not found", "text/plain; charset=utf-8", nullptr);
        return;
    }
    std::optional<std::string> bytes = unpack_brotli(entry->second.data, entry->second.size);
    if (!bytes) {
        answer(request, 500, "Internal Server Error", "damaged asset", "text/plain; charset=utf-8", nullptr);
        return;
    }
    std::string type = content_type_for(entry->first);
    bool markup = type.rfind("text/html", 0) == 0;
    answer(request, 200, "OK", std::move(*bytes), type, markup ? &context.content_security_policy : nullptr);
}

}  // namespace desktop
