#include "desktop/held_answers.hpp"

#include <algorithm>

#include "desktop/invoke_key.hpp"

namespace desktop {

namespace {

std::optional<std::string> draw_name() {
    const auto bytes = draw_random_bytes();
    if (!bytes) return std::nullopt;
    static constexpr char digits[] = "0123456789abcdef";
    std::string name;
    for (std::uint8_t byte : *bytes) {
        name += digits[byte >> 4];
        name += digits[byte & 15];
    }
    return name;
}

struct Body {
    std::string text;
    LargeAnswerHook after;
};

// The text goes with the last reference to its body, which the web engine lets go once it has read the stream.
// The application is told on the loop's thread: at once when that is this one.
void free_body(gpointer data) {
    auto* body = static_cast<Body*>(data);
    LargeAnswerHook after = std::move(body->after);
    delete body;
    if (after) App::run_on_main(std::move(after));
}

}  // namespace

HeldAnswers::~HeldAnswers() {
    for (Held& held : held_) g_bytes_unref(held.body);
}

std::optional<std::string> HeldAnswers::hold(std::string window, std::string& text, LargeAnswerHook after) {
    // A page that leaves its answers unread makes the launcher hold no more than these.
    if (held_.size() >= most_held) return std::nullopt;
    std::optional<std::string> name = draw_name();
    if (!name) return std::nullopt;
    auto* body = new Body{std::move(text), std::move(after)};
    GBytes* bytes = g_bytes_new_with_free_func(body->text.data(), body->text.size(), free_body, body);
    held_.push_back(Held{*name, std::move(window), bytes});
    return std::string(app_origin) + std::string(held_answers_path) + *name;
}

void HeldAnswers::let_go(std::string_view window) {
    // Taken out before any is freed: freeing a body tells the application, which may ask for more meanwhile.
    std::deque<Held> gone;
    for (auto held = held_.begin(); held != held_.end();) {
        if (held->window != window) {
            ++held;
            continue;
        }
        gone.push_back(std::move(*held));
        held = held_.erase(held);
    }
    for (Held& held : gone) g_bytes_unref(held.body);
}

GBytes* HeldAnswers::take(std::string_view name, std::string_view window) {
    auto found = std::find_if(held_.begin(), held_.end(),
                              [&](const Held& held) { return held.name == name && held.window == window; });
    if (found == held_.end()) return nullptr;
    GBytes* body = found->body;
    held_.erase(found);
    return body;
}

}  // namespace desktop
