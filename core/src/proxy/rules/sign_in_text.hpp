#pragma once
// The words of a sign-in: the login body sent to the device, and the sentences made of its outcome.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pellora::proxy {

struct SignedIn {};
struct NotTried {};
struct Refused {
    std::string text;
};
using SignInOutcome = std::variant<SignedIn, NotTried, Refused>;

// {"password":…,"username":…}, compact, keys in text order.
std::string login_body(std::string_view user, std::string_view password);
// The whole sign-in request as it goes to the device, head and that body, in one buffer made at its final
// size: the text is never moved, so the only copy of the password in it is the one the caller wipes.
std::string login_request(std::string_view router_authority, std::string_view user, std::string_view password);

// Whether an answer to the login signs in: status 200 and a JSON object whose "ok" is the boolean true.
bool login_accepted(unsigned status, std::string_view body);

std::string refusal_text(std::uint16_t status, std::string_view body);

// The sentence with which the opening of a router fails, or none when the window may open.
std::optional<std::string> sign_in_texts(const SignInOutcome& outcome);

}  // namespace pellora::proxy
