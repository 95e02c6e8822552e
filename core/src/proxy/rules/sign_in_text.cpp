#include "proxy/rules/sign_in_text.hpp"

#include <algorithm>
#include <charconv>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "said/said.hpp"
#include "text/white_space.hpp"

namespace pellora::proxy {

namespace {

// The device's answer read by the strict reader, taking exactly the answers the sign-in has always taken: a
// byte-order mark before the text is passed over and a zero byte ends it; a key given twice counts with its
// last value (as Value::find reads it).
std::optional<json::Value> parse_body(std::string_view body) {
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    body = body.substr(0, body.find('\0'));
    auto value = json::parse(body, json::Source::arguments);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// The text at doc[outer][inner], when the answer has a string there.
std::optional<std::string> string_at(const std::optional<json::Value>& doc, std::string_view outer,
                                     std::string_view inner) {
    if (!doc || !doc->is_object()) return std::nullopt;
    const json::Value* within = doc->find(outer);
    if (!within || !within->is_object()) return std::nullopt;
    const json::Value* value = within->find(inner);
    if (!value || !value->is_string()) return std::nullopt;
    return value->text;
}

std::uint64_t throttle_seconds(const std::optional<std::string>& message) {
    constexpr std::uint64_t fallback = 5;
    if (!message) return fallback;
    std::string_view rest = *message;
    if (auto at = rest.rfind("wait "); at != std::string_view::npos) rest.remove_prefix(at + 5);
    while (rest.ends_with(" s")) rest.remove_suffix(2);
    rest = text::trim_white_space(rest);
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fallback;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec != std::errc() || end != rest.data() + rest.size()) return fallback;
    return n;
}

}  // namespace

std::string login_body(std::string_view user, std::string_view password) {
    json::Writer out;
    out.begin_object().member("password", password).member("username", user).end_object();
    return out.take();
}

bool login_accepted(unsigned status, std::string_view body) {
    if (status != 200) return false;
    auto doc = parse_body(body);
    if (!doc || !doc->is_object()) return false;
    const json::Value* ok = doc->find("ok");
    return ok && ok->kind == json::Kind::boolean && ok->boolean;
}

std::string refusal_text(std::uint16_t status, std::string_view body) {
    auto doc = parse_body(body);
    auto code = string_at(doc, "error", "code");
    auto message = string_at(doc, "error", "message");
    if (status == 429 && code == "THROTTLED")
        return "Too many tries: wait " + std::to_string(throttle_seconds(message)) + " s and try again.";
    if (message) return *message;
    return "the device answered " + std::to_string(status);
}

std::optional<std::string> sign_in_texts(const SignInOutcome& outcome) {
    if (std::holds_alternative<SignedIn>(outcome)) return std::nullopt;
    if (std::holds_alternative<NotTried>(outcome)) return std::string(said::type_login_first);
    const auto& text = std::get<Refused>(outcome).text;
    if (text.size() >= 21 && text.starts_with("Too many tries: wait ")) return text;
    return std::string(said::password_refused) + " (" + text + ").";
}

}  // namespace pellora::proxy
