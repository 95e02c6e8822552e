/*
 * Pins down, by exact text, the answers the proxy writes itself and the sign-in bodies and
 * sentences, as pure functions with no socket involved. The first tests build pages from one set
 * of facts and compare status, headers and body, splicing a shared style block into the expected
 * HTML. The later ones feed device replies to the sign-in helpers, odd and broken JSON included.
 * Since whole strings are compared, a change of wording, key order or escaping fails here and must
 * be made in both places.
 */
#include "proxy/rules/own_answers.hpp"
#include "proxy/rules/sign_in_text.hpp"

#include <gtest/gtest.h>

namespace pellora::proxy {
namespace {

// The label mixes angle brackets, double quotes, an ampersand and apostrophes, so one page shows
// which of them get escaped. `down` is in seconds: 61 comes out as "61 s", not as minutes.
PageFacts facts(bool indonesian = false, bool login = false, std::uint64_t down = 0) {
    return PageFacts{"10.0.0.1:17845", "Lab <\"A&B\"> 'x'",
                     indonesian ? said::Language::indonesian : said::Language::english, login, down};
}

// Both pages are compared with this text byte for byte, so it has to change together with the
// stylesheet they embed.
const std::string style =
    "body{margin:0;font:14px/1.5 system-ui,-apple-system,'Segoe UI',sans-serif;background:#ffffff;color:#18181b}"
    "main{max-width:560px;margin:15vh auto;padding:24px;border:1px solid #e8e8ea;border-radius:8px}"
    "h1{font-size:18px;margin:0 0 8px}.muted{color:#6b6b73}.danger{border-color:#f5c9c6;background:#fceeed}"
    ".danger h1{color:#ce2e24}";

TEST(OwnAnswers, PlainAnswersForbidCaching) {
    auto a = plain_response(421, plain_text_type, text_not_this_name);
    EXPECT_EQ(a.status, 421u);
    // The comparison includes order, and the tests below read the content type as `headers[0]`.
    EXPECT_EQ(a.headers, (HeaderList{{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}}));
    EXPECT_EQ(a.body, "Not this proxy's name.\n");
    auto c = cross_origin_answer();
    EXPECT_EQ(c.status, 403u);
    EXPECT_EQ(c.body, R"({"ok":false,"error":{"code":"CROSS_ORIGIN","message":"refused by the app: another origin"}})");
}

// Being an API path wins over wanting HTML. The fourth combination, no API path but HTML wanted,
// gives the page of the next test.
TEST(OwnAnswers, UnreachableAsJsonForApiAndNonPages) {
    for (auto [is_api, wants] : {std::pair{true, true}, {true, false}, {false, false}}) {
        auto a = unreachable_page(facts(), is_api, wants, "nothing answered (x \"y\")");
        EXPECT_EQ(a.status, 502u);
        EXPECT_EQ(a.headers[0].second, "application/json");
        // The quotes in the reason arrive escaped for JSON as \", where the page would carry them
        // as &quot;.
        EXPECT_EQ(a.body,
                  R"({"error":{"code":"ROUTER_UNREACHABLE","message":"The device at 10.0.0.1:17845 is not answering: )"
                  R"(nothing answered (x \"y\"). The app keeps trying."},"ok":false})");
    }
}

TEST(OwnAnswers, UnreachablePageInBothLanguages) {
    auto en = unreachable_page(facts(false, false, 61), false, true, "nothing answered (<b>)");
    // The page answers 503, while the JSON form of the same condition answers 502.
    EXPECT_EQ(en.status, 503u);
    EXPECT_EQ(en.headers[0].second, "text/html; charset=utf-8");
    // The refresh interval in the meta tag and the "every 3 seconds" in the text must agree. Label
    // and reason are both escaped; the apostrophes stay as they are.
    EXPECT_EQ(en.body,
              "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" "
              "content=\"3\"><title>Reconnecting</title><style>" +
                  style +
                  "</style></head><body><main><h1>Reconnecting to Lab &lt;&quot;A&amp;B&quot;&gt; 'x'</h1><p>The "
                  "device at 10.0.0.1:17845 is not answering: nothing answered (&lt;b&gt;). The app keeps "
                  "trying.</p><p class=\"muted\">Not answering for 61 s. This page tries again every 3 "
                  "seconds.</p></main></body></html>");
    auto id = unreachable_page(facts(true, true, 0), false, true, "x");
    EXPECT_NE(id.body.find("<html lang=\"id\">"), std::string::npos);
    EXPECT_NE(id.body.find("<title>Menyambung ulang</title>"), std::string::npos);
    EXPECT_NE(id.body.find("Perangkat di 10.0.0.1:17845 tidak menjawab: x. Aplikasi terus mencoba."),
              std::string::npos);
    // The closing clause about signing in again with the saved password goes with `login` being
    // true; the English page above, built with false, ends after the interval.
    EXPECT_NE(id.body.find("Tidak menjawab selama 0 dtk. Halaman ini mencoba lagi setiap 3 detik, dan masuk lagi "
                           "dengan kata sandi yang disimpan.</p>"),
              std::string::npos);
}

TEST(OwnAnswers, PinMismatchPageAndJson) {
    auto api = pin_mismatch_page(facts(), true);
    EXPECT_EQ(api.status, 502u);
    EXPECT_TRUE(
        api.body.starts_with(R"({"error":{"code":"PIN_MISMATCH","message":"10.0.0.1:17845 presented a DIFFERENT)"));
    EXPECT_TRUE(api.body.ends_with(R"(showing both keys to check."},"ok":false})"));
    auto page = pin_mismatch_page(facts(), false);
    EXPECT_EQ(page.status, 502u);
    // Unlike the unreachable page, this one has no refresh tag: the session is over, so there is
    // nothing to retry.
    EXPECT_EQ(page.body,
              "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Certificate changed</title>"
              "<style>" +
                  style +
                  "</style></head><body><main class=\"danger\"><h1>The device's certificate changed</h1><p>"
                  "10.0.0.1:17845 presented a DIFFERENT certificate key from the one pinned for it. Nothing was sent. "
                  "Either the device was reset or its key rotated, or something else is answering at its address. "
                  "This session has ended: this window closes by itself, and the app's launcher comes back showing "
                  "both keys to check.</p></main></body></html>");
    EXPECT_NE(pin_mismatch_page(facts(true), false).body.find("<h1>Sertifikat perangkat berubah</h1>"),
              std::string::npos);
}

TEST(HtmlEscape, OnlyTheMarkupCharacters) {
    // Text that already looks escaped is escaped again. The ampersand must not be replaced after
    // the others, or a plain "<" would become "&amp;lt;" too.
    EXPECT_EQ(html_escape("&lt;'"), "&amp;lt;'");
    EXPECT_EQ(replace_char("abc", 'x', "y"), "abc");
}

TEST(SignInText, LoginBodyPutsPasswordFirst) {
    // Quote and backslash are escaped while the two UTF-8 bytes pass unchanged. The expected text
    // is split because a raw literal would not read \xC3 as an escape.
    EXPECT_EQ(login_body("ad\"min", "p\\w\xC3\xA9"), R"({"password":"p\\w)"
                                                     "\xC3\xA9"
                                                     R"(","username":"ad\"min"})");
}

TEST(SignInText, WhatSignsIn) {
    EXPECT_TRUE(login_accepted(200, R"({"ok":true})"));
    EXPECT_TRUE(login_accepted(200, "{\"ok\":true}\n "));
    // `ok` has to be the boolean true in a top-level object: a string, a number, an enclosing
    // array or trailing text all fail.
    for (const char* body : {R"({"ok":false})", R"({"ok":"true"})", R"({"ok":1})", "{}", R"([{"ok":true}])", "not json",
                             R"({"ok":true} x)", ""})
        EXPECT_FALSE(login_accepted(200, body)) << body;
    EXPECT_FALSE(login_accepted(201, R"({"ok":true})"));

    // Taken as they always were: a byte-order mark before the answer, a zero byte ending it, the last of a key
    // given twice.
    EXPECT_TRUE(login_accepted(200, "\xEF\xBB\xBF{\"ok\":true}"));
    // The explicit length keeps the zero byte and what follows: 11 characters of JSON, the zero, a
    // space and an x make 14.
    EXPECT_TRUE(login_accepted(200, std::string("{\"ok\":true}\0 x", 14)));
    EXPECT_TRUE(login_accepted(200, R"({"ok":false,"ok":true})"));
    EXPECT_FALSE(login_accepted(200, R"({"ok":true,"ok":false})"));
    // The mark is skipped only at the very start; one space before it makes the answer unreadable.
    EXPECT_FALSE(login_accepted(200, " \xEF\xBB\xBF{\"ok\":true}"));
    // Here the zero falls inside a string, so what stands before it is incomplete JSON.
    EXPECT_FALSE(login_accepted(200, std::string("{\"ok\":true,\"x\":\"a\0b\"}", 21)));
    // An answer nested deeper than the strict reader reads (128) signs nobody in.
    EXPECT_TRUE(login_accepted(200, R"({"ok":true,"x":)" + std::string(126, '[') + std::string(126, ']') + "}"));
    // The outer object counts as a level: 126 arrays make 127 and pass, 128 make 129 and fail.
    EXPECT_FALSE(login_accepted(200, R"({"ok":true,"x":)" + std::string(128, '[') + std::string(128, ']') + "}"));
}

TEST(SignInText, RefusalSentences) {
    // `message` is JSON text with its own quotes, not a bare string.
    auto throttled = [](const char* message) {
        return std::string(R"({"error":{"code":"THROTTLED","message":)") + message + "}}";
    };
    // A throttled answer yields its seconds only if the message ends in the wait phrase; otherwise
    // 5 is used. Thus "wait 1 s, then wait 12 s" gives 12, but a trailing space gives 5. The
    // largest unsigned 64-bit number is still taken, and one more falls back to 5. Other codes,
    // matched exactly, show the message, or the status when it is empty, absent or not a string.
    struct Case {
        std::uint16_t status;
        std::string body;
        std::string text;
    } cases[] = {
        {429, throttled(R"("Too many tries, wait 30 s")"), "Too many tries: wait 30 s and try again."},
        {429, throttled(R"("wait 30 s then more")"), "Too many tries: wait 5 s and try again."},
        {429, throttled(R"("wait 1 s, then wait 12 s")"), "Too many tries: wait 12 s and try again."},
        {429, throttled(R"("wait 30 s ")"), "Too many tries: wait 5 s and try again."},
        {429, throttled(R"("wait    30 s")"), "Too many tries: wait 30 s and try again."},
        {429, throttled(R"("wait +7 s s")"), "Too many tries: wait 7 s and try again."},
        {429, throttled(R"("wait -7 s")"), "Too many tries: wait 5 s and try again."},
        {429, throttled(R"("wait + s")"), "Too many tries: wait 5 s and try again."},
        {429, throttled(R"("wait 18446744073709551616 s")"), "Too many tries: wait 5 s and try again."},
        {429, throttled(R"("wait 18446744073709551615 s")"),
         "Too many tries: wait 18446744073709551615 s and try again."},
        {429, throttled(R"("slow down")"), "Too many tries: wait 5 s and try again."},
        {429, R"({"error":{"code":"THROTTLED"}})", "Too many tries: wait 5 s and try again."},
        {429, R"({"error":{"code":"THROTTLED ","message":"m"}})", "m"},
        {429, R"({"error":{"code":"throttled"}})", "the device answered 429"},
        {401, R"({"error":{"code":"BAD","message":"wrong password"}})", "wrong password"},
        {401, R"({"error":{"message":""}})", "the device answered 401"},
        {429, R"({"error":{"code":"THRO(TLED","message":""}})", "the device answered 429"},
        {401, R"({"error":{"message":5}})", "the device answered 401"},
        {500, "oops", "the device answered 500"},
        {401, R"({"error":{"message":"first"},"error":{"message":"last"}})", "last"},
        {401, R"({"error":[{"message":"m"}]})", "the device answered 401"},
        {401, R"([{"error":{"message":"m"}}])", "the device answered 401"},
        {401,
         "\xEF\xBB\xBF"
         R"({"error":{"message":"m"}})",
         "m"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal_text(c.status, c.body), c.text) << c.body;
}

TEST(SignInText, OpeningSentences) {
    EXPECT_EQ(sign_in_texts(SignedIn{}), std::nullopt);
    EXPECT_EQ(sign_in_texts(NotTried{}), "Type the user and password first.");
    EXPECT_EQ(sign_in_texts(Refused{"Too many tries: wait 9 s and try again."}),
              "Too many tries: wait 9 s and try again.");
    // Only a complete throttling sentence passes through unwrapped; sharing its opening words is
    // not enough.
    EXPECT_EQ(sign_in_texts(Refused{"Too many tries: wait"}), "The password was refused (Too many tries: wait).");
    EXPECT_EQ(sign_in_texts(Refused{"nothing answered (x)"}), "The password was refused (nothing answered (x)).");
}

}  // namespace
}  // namespace pellora::proxy
