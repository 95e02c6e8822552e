/*
 * Answers the HTTP requests of a simulated device's web interface: sign-in and sign-out, a small
 * JSON interface, a few pages, a sized download and an upload. A request enters at Site::answer,
 * which lets answer_unflooded choose a handler by path and then adds any flood cookies. A
 * successful login stores a random token that later requests must bring back in a cookie to use
 * the JSON interface. The tokens and the switches that alter behaviour (throttle, canned answers,
 * cookie flood) are shared between threads under mutex_, so a switch takes effect from the next
 * request that reads it.
 */
#include "site.hpp"

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <charconv>

namespace devsim {

namespace {

const char* session_cookie = "kos_session";
const char* csrf_cookie = "kos_csrf";
// 4 GiB, that is 4294967296 bytes. A download of exactly this size is still granted; one byte more
// is refused.
const std::uint64_t largest_download = 4ULL << 30;

// Gives two lower-case digits for each byte, high half first, so 0xA7 becomes "a7" and 16 bytes
// make a 32-character token.
std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    RAND_bytes(raw.data(), static_cast<int>(raw.size()));
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Changes ASCII letters only, whatever the locale, which is enough for comparing HTTP header
// names.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Reads each input character once and writes to a separate string, so the "&" of an entity it has
// just written is not escaped again. Both quote characters are covered, which makes the result fit
// for attribute values as well as text.
std::string html_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// Decodes form encoding, where "+" stands for a space. A broken escape is not an error: its "%" is
// kept and the characters after it are read as ordinary text, so "%4g" comes out unchanged.
std::string url_decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size()) {
            unsigned value = 0;
            auto [p, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
            // Success alone is not enough: from_chars would take the single digit of "%4g" and
            // stop. The end pointer proves that both digits were read.
            if (ec == std::errc() && p == text.data() + i + 3) {
                out += static_cast<char>(value);
                i += 2;
            } else {
                out += '%';
            }
        } else {
            out += text[i];
        }
    }
    return out;
}

// Splits at "&" and at the first "=" before decoding, so an encoded "%26" or "%3D" stays part of
// its name or value. Empty pieces are dropped, a piece without "=" gets an empty value, and
// repeated names are kept in order: "a=1&&b" gives (a, 1) and (b, "").
std::vector<std::pair<std::string, std::string>> form_fields(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        std::string piece = text.substr(start, end - start);
        if (!piece.empty()) {
            std::size_t eq = piece.find('=');
            if (eq == std::string::npos)
                fields.emplace_back(url_decode(piece), "");
            else
                fields.emplace_back(url_decode(piece.substr(0, eq)), url_decode(piece.substr(eq + 1)));
        }
        // When the last piece ended at the end of the text, this puts start at size + 1 and so
        // ends the loop.
        start = end + 1;
    }
    return fields;
}

HttpAnswer json_answer(unsigned status, const nlohmann::json& body) {
    return HttpAnswer{status, {{"Content-Type", "application/json"}}, body.dump(), std::nullopt};
}

HttpAnswer api_error(unsigned status, const std::string& code, const std::string& message) {
    return json_answer(status, {{"ok", false}, {"error", {{"code", code}, {"message", message}}}});
}

// The title is escaped here, but body_html goes in as it is: a caller must escape any request text
// it puts there, as the settings page does.
HttpAnswer page(const std::string& title, const std::string& body_html) {
    std::string html = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
                       "</title><link rel=\"stylesheet\" href=\"/static/app.css\"></head>\n<body><h1>" +
                       html_escape(title) + "</h1>\n" + body_html +
                       "\n<p><a href=\"/\">Home</a></p><script src=\"/static/app.js\"></script></body></html>\n";
    return HttpAnswer{200, {{"Content-Type", "text/html; charset=utf-8"}}, html, std::nullopt};
}

HttpAnswer not_found() {
    return HttpAnswer{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "not found\n", std::nullopt};
}

// Without a "?", find gives npos and substr then returns the whole target.
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

std::string query_of(const std::string& target) {
    std::size_t q = target.find('?');
    return q == std::string::npos ? "" : target.substr(q + 1);
}

HttpAnswer web_page(const HttpRequest& request, const std::string& path) {
    if (path == "/" || path == "/index.html")
        return page("Kelvra OS",
                    "<ul>\n<li><a id=\"status\" href=\"/pages/status.html\">Status</a></li>\n"
                    "<li><a id=\"settings\" href=\"/pages/settings.html\">Settings</a></li>\n"
                    "<li><a id=\"download\" href=\"/download?size=1048576\">Download 1 MiB</a></li>\n"
                    "<li><a id=\"logout\" href=\"/pages/logout.html\">Sign out</a></li>\n</ul>");
    if (path == "/pages/status.html")
        return page("Status", "<p id=\"state\">All interfaces are up.</p><img src=\"/static/logo.svg\" alt=\"logo\">");
    if (path == "/pages/settings.html")
        return page("Settings",
                    "<form id=\"settings-form\" method=\"post\" action=\"/pages/settings\">\n"
                    "<label>Host name <input name=\"hostname\" value=\"kelvra\"></label>\n"
                    "<label>Note <textarea name=\"note\"></textarea></label>\n"
                    "<button type=\"submit\">Save</button></form>");
    if (path == "/pages/logout.html") return page("Sign out", "<button id=\"signout\">Sign out</button>");
    // Nothing is stored: the submitted fields are only shown back in the order they came. Any
    // other method on this path falls through to the 404.
    if (path == "/pages/settings" && request.method == "POST") {
        std::string rows;
        for (const auto& [name, value] : form_fields(request.body))
            rows += "<li><b>" + html_escape(name) + "</b>: <span>" + html_escape(value) + "</span></li>\n";
        return page("Saved", "<ul id=\"saved\">\n" + rows + "</ul>");
    }
    if (path == "/static/app.css")
        return HttpAnswer{200, {{"Content-Type", "text/css"}}, "body{font-family:sans-serif;margin:2em}\n", {}};
    if (path == "/static/app.js")
        return HttpAnswer{200,
                          {{"Content-Type", "application/javascript"}},
                          "document.addEventListener('click',function(e){if(e.target.id==='signout'){"
                          "fetch('/api/logout',{method:'POST'}).then(function(){location.href='/';});}});\n",
                          {}};
    if (path == "/static/logo.svg")
        return HttpAnswer{200,
                          {{"Content-Type", "image/svg+xml"}},
                          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\">"
                          "<rect width=\"16\" height=\"16\" fill=\"#2a6\"/></svg>\n",
                          {}};
    return not_found();
}

}  // namespace

// The query is ignored, so "/upload?x=1" counts too. Another method on the same path is no upload
// and ends in the 404 of web_page.
bool is_upload(const std::string& method, const std::string& target) {
    return method == "POST" && path_of(target) == "/upload";
}

Site::Site(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {}

// Drops every session at once. Browsers keep their cookies, but the tokens are no longer known, so
// their next call under /api/ other than login and logout gets 401.
void Site::kick() {
    std::lock_guard lock(mutex_);
    sessions_.clear();
}

// While a value is set, each login not covered by a canned answer gets 429 with the seconds in its
// message. The number is only text; no time runs out here, and the throttle lasts until it is
// unset.
void Site::throttle(std::optional<unsigned> seconds) {
    std::lock_guard lock(mutex_);
    throttle_ = seconds;
}

// A canned answer comes before the throttle and the password check, and no session is made while
// it is set. Unset brings the real login back.
void Site::override_login(std::optional<CannedAnswer> answer) {
    std::lock_guard lock(mutex_);
    login_override_ = std::move(answer);
}

void Site::override_logout(std::optional<CannedAnswer> answer) {
    std::lock_guard lock(mutex_);
    logout_override_ = std::move(answer);
}

// A count of 0 ends the flood. The size is the length of each cookie's value, without its name and
// attributes.
void Site::flood_cookies(std::size_t count, std::size_t size) {
    std::lock_guard lock(mutex_);
    flood_count_ = count;
    flood_size_ = size;
}

std::size_t Site::sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

// Takes no lock itself: api and logout call it while holding mutex_, which guards sessions_. A
// session cookie with an unknown token does not end the search, so a valid one later in the same
// header or in another Cookie header is still found.
std::optional<std::string> Site::session_of(const HttpRequest& request) const {
    for (const auto& [name, value] : request.headers) {
        if (lower(name) != "cookie") continue;
        std::size_t start = 0;
        while (start < value.size()) {
            std::size_t end = value.find(';', start);
            if (end == std::string::npos) end = value.size();
            std::string piece = value.substr(start, end - start);
            // Cookies are parted by "; ", so all but the first piece begin with a space that would
            // spoil the name comparison.
            std::size_t first = piece.find_first_not_of(' ');
            if (first != std::string::npos) piece = piece.substr(first);
            std::size_t eq = piece.find('=');
            if (eq != std::string::npos && piece.substr(0, eq) == session_cookie) {
                std::string token = piece.substr(eq + 1);
                if (sessions_.count(token)) return token;
            }
            start = end + 1;
        }
    }
    return std::nullopt;
}

HttpAnswer Site::answer(const HttpRequest& request) {
    HttpAnswer answer = answer_unflooded(request);
    // Locked only after the answer is made, because login, logout and api lock mutex_ themselves
    // and would deadlock otherwise. The cookie number goes on from one answer to the next, so a
    // browser gets new cookies instead of replacements for the old ones.
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < flood_count_; ++i)
        answer.headers.emplace_back("Set-Cookie", "flood" + std::to_string(flooded_++) + "=" +
                                                      std::string(flood_size_, 'f') + "; Path=/");
    return answer;
}

HttpAnswer Site::answer_unflooded(const HttpRequest& request) {
    const std::string path = path_of(request.target);
    // Login and logout must be matched before the general "/api/" prefix, since api refuses every
    // request without a session and nobody could sign in.
    if (path == "/api/login") {
        if (request.method != "POST") return api_error(405, "METHOD", "use POST");
        return login(request);
    }
    if (path == "/api/logout") {
        if (request.method != "POST") return api_error(405, "METHOD", "use POST");
        return logout(request);
    }
    if (path.rfind("/api/", 0) == 0) return api(request, path);
    if (path == "/download") {
        // Without a size field the download is empty. Where the field is repeated, each value must
        // be valid and the last one counts.
        std::uint64_t size = 0;
        std::string query = query_of(request.target);
        for (const auto& [name, value] : form_fields(query))
            if (name == "size") {
                // The whole value must be a decimal number: "", "12x" and a number too big for 64
                // bits all get 400, as does one above the limit.
                auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), size);
                if (ec != std::errc() || p != value.data() + value.size() || size > largest_download)
                    return HttpAnswer{400, {{"Content-Type", "text/plain"}}, "bad size\n", {}};
            }
        // The body stays empty and the answer carries the size instead, so a download of gigabytes
        // is not built in memory here.
        return HttpAnswer{200,
                          {{"Content-Type", "application/octet-stream"},
                           {"Content-Disposition", "attachment; filename=\"download.bin\""}},
                          "",
                          size};
    }
    if (is_upload(request.method, request.target)) return json_answer(200, {{"size", request.body_size}});
    return web_page(request, path);
}

HttpAnswer Site::login(const HttpRequest& request) {
    std::lock_guard lock(mutex_);
    if (login_override_)
        return HttpAnswer{login_override_->status, login_override_->headers, login_override_->body, {}};
    if (throttle_)
        return api_error(429, "THROTTLED", "Too many sign-in attempts: wait " + std::to_string(*throttle_) + " s");
    // The false argument turns exceptions off: malformed JSON gives a discarded value, which
    // is_object then refuses with 400. The type checks that follow keep the get calls below from
    // throwing.
    nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("username") || !body.contains("password") ||
        !body["username"].is_string() || !body["password"].is_string())
        return api_error(400, "BAD_REQUEST", "a JSON object with username and password is expected");
    if (body["username"].get<std::string>() != user_ || body["password"].get<std::string>() != password_)
        return api_error(401, "BAD_CREDENTIALS", "wrong user name or password");
    std::string token = random_hex(16);
    sessions_.insert(token);
    HttpAnswer answer = json_answer(200, {{"ok", true}});
    answer.headers.emplace_back("Set-Cookie", std::string(session_cookie) + "=" + token +
                                                  "; Path=/; Secure; HttpOnly; SameSite=Strict");
    // Unlike the session cookie, this one has no HttpOnly, so scripts on the page can read it.
    answer.headers.emplace_back("Set-Cookie", std::string(csrf_cookie) + "=" + random_hex(8) + "; Path=/; Secure");
    return answer;
}

// Succeeds without a session too, so signing out twice does no harm. A canned answer returns
// before the erase and leaves the session valid.
HttpAnswer Site::logout(const HttpRequest& request) {
    std::lock_guard lock(mutex_);
    if (logout_override_)
        return HttpAnswer{logout_override_->status, logout_override_->headers, logout_override_->body, {}};
    if (auto token = session_of(request)) sessions_.erase(*token);
    HttpAnswer answer = json_answer(200, {{"ok", true}});
    // Max-Age=0 makes the browser drop the cookie. The path must be the same as at login, or the
    // browser would treat it as a different cookie and keep the old one.
    answer.headers.emplace_back("Set-Cookie", std::string(session_cookie) + "=; Path=/; Max-Age=0");
    answer.headers.emplace_back("Set-Cookie", std::string(csrf_cookie) + "=; Path=/; Max-Age=0");
    return answer;
}

HttpAnswer Site::api(const HttpRequest& request, const std::string& path) {
    std::lock_guard lock(mutex_);
    // Checked before the path, so an unknown interface gives 401 to a caller who is not signed in
    // and 404 only to one who is.
    if (!session_of(request)) return api_error(401, "UNAUTHORIZED", "not signed in");
    if (path == "/api/whoami") return json_answer(200, {{"ok", true}, {"user", user_}});
    if (path == "/api/status")
        return json_answer(200, {{"ok", true}, {"hostname", "kelvra"}, {"version", "7.4.1"}, {"interfaces", 4}});
    return api_error(404, "NOT_FOUND", "no such interface");
}

}  // namespace devsim
