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

// A character of a JSON string takes at most six bytes written.
std::size_t login_body_bound(std::string_view user, std::string_view password) {
    return 32 + 6 * (user.size() + password.size());
}

void append_login_body(std::string& out, std::string_view user, std::string_view password) {
    out += R"({"password":)";
    json::append_string(out, password);
    out += R"(,"username":)";
    json::append_string(out, user);
    out += '}';
}

}  // namespace

std::string login_body(std::string_view user, std::string_view password) {
    std::string body;
    body.reserve(login_body_bound(user, password));
    append_login_body(body, user, password);
    return body;
}

std::string login_request(std::string_view router_authority, std::string_view user, std::string_view password) {
    const std::string authority(router_authority);
    const std::string head_before_length = "POST /api/login HTTP/1.1\r\nhost: " + authority + "\r\norigin: https://" +
                                           authority + "\r\ncontent-type: application/json\r\ncontent-length: ";
    std::string text;
    // The length has at most 20 digits, then the blank line.
    text.reserve(head_before_length.size() + 24 + login_body_bound(user, password));
    // The body is written first, as its length goes before it; then the head is put in front of it in place.
    append_login_body(text, user, password);
    text.insert(0, head_before_length + std::to_string(text.size()) + "\r\n\r\n");
    return text;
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
    // An empty message says nothing: the person reads the status instead of empty parentheses.
    if (message && !message->empty()) return *message;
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
