/*
 * Composes the answers the proxy gives itself instead of passing on the device's: a cross-origin
 * refusal, an unreachable device and a changed certificate key. The page builders pick a
 * language's texts from the facts, form one plain message, and put it into JSON or an HTML page
 * depending on the request. All of them end in page_response, which sets the common headers. Text
 * that varies is escaped as it enters the HTML, not before, so the JSON gets the message
 * unescaped.
 */
#include "proxy/rules/own_answers.hpp"

#include "json/writer.hpp"

namespace pellora::proxy {

namespace {

constexpr std::string_view style_sheet =
    "body{margin:0;font:14px/1.5 system-ui,-apple-system,'Segoe UI',sans-serif;background:#ffffff;color:#18181b}"
    "main{max-width:560px;margin:15vh auto;padding:24px;border:1px solid #e8e8ea;border-radius:8px}"
    "h1{font-size:18px;margin:0 0 8px}.muted{color:#6b6b73}.danger{border-color:#f5c9c6;background:#fceeed}"
    ".danger h1{color:#ce2e24}";

// The two tables below fill these fields by position, so a new or moved field must change in both
// at the same place. The views point at string literals, which live as long as the program.
struct Texts {
    std::string_view lang;
    std::string_view unreachable_before, unreachable_middle, unreachable_after;  // around authority and failure
    std::string_view reconnecting_title, reconnecting_heading;
    std::string_view retry_before, retry_after;  // around the seconds; the ending goes before the full stop
    std::string_view saved_login_ending;
    std::string_view key_change_after;  // follows the authority
    std::string_view key_change_title, key_change_heading;
};

constexpr Texts english{
    "en",
    "The device at ",
    " is not answering: ",
    ". The app keeps trying.",
    "Reconnecting",
    "Reconnecting to",
    "Not answering for ",
    " s. This page tries again every 3 seconds",
    ", and signs in again with the saved password",
    " presented a DIFFERENT certificate key from the one pinned for it. Nothing was sent. Either the device was "
    "reset or its key rotated, or something else is answering at its address. This session has ended: this "
    "window closes by itself, and the app's launcher comes back showing both keys to check.",
    "Certificate changed",
    "The device's certificate changed"};

constexpr Texts indonesian{
    "id",
    "Perangkat di ",
    " tidak menjawab: ",
    ". Aplikasi terus mencoba.",
    "Menyambung ulang",
    "Menyambung ulang ke",
    "Tidak menjawab selama ",
    " dtk. Halaman ini mencoba lagi setiap 3 detik",
    ", dan masuk lagi dengan kata sandi yang disimpan",
    " menunjukkan kunci sertifikat yang BERBEDA dari kunci yang disematkan untuknya. Tidak ada yang dikirim. "
    "Mungkin perangkat di-reset atau kuncinya diganti, atau ada yang lain menjawab di alamatnya. Sesi ini "
    "berakhir: jendela ini tertutup sendiri, dan peluncur aplikasi kembali menunjukkan kedua kunci untuk "
    "diperiksa.",
    "Sertifikat berubah",
    "Sertifikat perangkat berubah"};

// Any language other than Indonesian falls back to English.
const Texts& texts_for(const PageFacts& facts) {
    return facts.language == said::Language::indonesian ? indonesian : english;
}

std::string error_json(std::string_view code, std::string_view message) {
    json::Writer out;
    // The first end_object closes the inner error object, so "ok" lands beside it:
    // {"error":{"code":...,"message":...},"ok":false}.
    out.begin_object().key("error").begin_object().member("code", code).member("message", message).end_object();
    out.member("ok", false).end_object();
    return out.take();
}

// The parts are views that need to live only until this returns, since the result owns its
// characters. That is why callers can pass the temporary strings of html_escape directly.
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out += p;
    return out;
}

}  // namespace

OwnAnswer plain_response(unsigned status, std::string_view content_type, std::string_view body) {
    return page_response(status, content_type, std::string(body));
}

OwnAnswer page_response(unsigned status, std::string_view content_type, std::string body) {
    OwnAnswer answer;
    answer.status = status;
    // no-store keeps the browser from showing a stored failure page after the device is back.
    answer.headers = {{"Content-Type", std::string(content_type)}, {"Cache-Control", "no-store"}};
    answer.body = std::move(body);
    return answer;
}

OwnAnswer cross_origin_answer() { return plain_response(403, "application/json", cross_origin_body); }

// An API call gets JSON even if it accepts HTML, and so does any other request that does not want
// HTML; both carry 502. A page view gets 503 and a page that reloads itself.
OwnAnswer unreachable_page(const PageFacts& facts, bool is_api, bool wants_html, std::string_view failure_text) {
    const Texts& t = texts_for(facts);
    auto message =
        cat({t.unreachable_before, facts.router_authority, t.unreachable_middle, failure_text, t.unreachable_after});
    if (is_api || !wants_html) return page_response(502, "application/json", error_json("ROUTER_UNREACHABLE", message));
    auto seconds = std::to_string(facts.seconds_down);
    // With 12 seconds down and a saved login the English line reads "Not answering for 12 s. This
    // page tries again every 3 seconds, and signs in again with the saved password." Without one,
    // the full stop follows "3 seconds" directly.
    auto retry = cat({t.retry_before, seconds, t.retry_after, facts.has_saved_login ? t.saved_login_ending : "", "."});
    // The refresh interval of 3 is also written out in the retry text of both languages, so they
    // must change together.
    auto page = cat({R"(<!doctype html><html lang=")", t.lang,
                     R"("><head><meta charset="utf-8"><meta http-equiv="refresh" content="3"><title>)",
                     t.reconnecting_title, "</title><style>", style_sheet, "</style></head><body><main><h1>",
                     t.reconnecting_heading, " ", html_escape(facts.display_name), "</h1><p>", html_escape(message),
                     R"(</p><p class="muted">)", retry, "</p></main></body></html>"});
    return page_response(503, "text/html; charset=utf-8", std::move(page));
}

// Requests outside the API get the HTML page whatever they accept. Unlike the unreachable page it
// has no refresh, since its text says that the session has ended.
OwnAnswer pin_mismatch_page(const PageFacts& facts, bool is_api) {
    const Texts& t = texts_for(facts);
    auto message = cat({facts.router_authority, t.key_change_after});
    if (is_api) return page_response(502, "application/json", error_json("PIN_MISMATCH", message));
    auto page =
        cat({R"(<!doctype html><html lang=")", t.lang, R"("><head><meta charset="utf-8"><title>)", t.key_change_title,
             "</title><style>", style_sheet, R"(</style></head><body><main class="danger"><h1>)", t.key_change_heading,
             "</h1><p>", html_escape(message), "</p></main></body></html>"});
    return page_response(502, "text/html; charset=utf-8", std::move(page));
}

// Walks the input once and does not look at what it has inserted, so a replacement may contain the
// replaced character, as "&amp;" does.
std::string replace_char(std::string_view text, char c, std::string_view replacement) {
    std::string out;
    out.reserve(text.size());
    for (char x : text) {
        if (x == c)
            out += replacement;
        else
            out += x;
    }
    return out;
}

std::string html_escape(std::string_view text) {
    // The ampersand must go first: "<" becomes "&lt;", and a later pass over '&' would turn that
    // into "&amp;lt;".
    auto out = replace_char(text, '&', "&amp;");
    out = replace_char(out, '<', "&lt;");
    out = replace_char(out, '>', "&gt;");
    return replace_char(out, '"', "&quot;");
}

}  // namespace pellora::proxy
