// Serving the application's page from the packed asset table under pellora://localhost/, and the answers held
// for it (held_answers.hpp).
#include <cstring>

#include "desktop/app_impl.hpp"

namespace desktop {

namespace {

// Takes the reference to the body.
void answer(WebKitURISchemeRequest* request, guint status, const char* reason, GBytes* body,
            const std::string& content_type, const std::string* policy) {
    const gint64 length = gint64(g_bytes_get_size(body));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    g_bytes_unref(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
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

void answer(WebKitURISchemeRequest* request, guint status, const char* reason, const std::string& body,
            const std::string& content_type, const std::string* policy) {
    answer(request, status, reason, g_bytes_new(body.data(), body.size()), content_type, policy);
}

void not_found(WebKitURISchemeRequest* request) {
    answer(request, 404, "Not Found", "not found", "text/plain; charset=utf-8", nullptr);
}

}  // namespace

bool is_app_page(const char* uri) {
    static const std::string prefix = std::string(app_origin) + "/";
    return uri && std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

// Only a window with the bridge gets the application's files and answers: a device's page in a router window
// shares the web context, and has no business loading them. The asking window's label, or nothing.
std::optional<std::string> app_window_asking(App& app, WebKitURISchemeRequest* request) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    for (const std::string& label : app.window_labels()) {
        Window* window = app.window(label);
        if (window && window->web_view() == view)
            return window->has_bridge() ? std::optional<std::string>(label) : std::nullopt;
    }
    return std::nullopt;
}

void serve_asset(WebKitURISchemeRequest* request, App& app) {
    const Context& context = app.context();
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    const std::optional<std::string> window =
        is_app_page(uri) && raw_path ? app_window_asking(app, request) : std::nullopt;
    if (!window) {
        not_found(request);
        return;
    }
    const std::string_view path(raw_path);
    if (path.starts_with(held_answers_path)) {
        GBytes* body = app.internals().held_answers.take(path.substr(held_answers_path.size()), *window);
        if (!body) {
            not_found(request);
            return;
        }
        answer(request, 200, "OK", body, "application/json; charset=utf-8", nullptr);
        return;
    }
    auto entry = context.assets.find(path);
    if (entry == context.assets.end()) {
        not_found(request);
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
