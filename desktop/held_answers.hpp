#pragma once
// Answers of megabytes (a flooded neighbour scan's), each held for the window that asked until its page reads it
// once from the application's own scheme, as a response's body streamed from the answer's own text.
//
// Handed over as a script value, such an answer was copied some five times on the loop's thread before the page
// saw it (the engine's wide and narrow strings, its serialised form, the message to the page's process) into memory
// fresh each time: beside busy programs, 0.5 to 1.1 s of a ten-megabyte answer's way to the page. Read as a body, it
// leaves the loop's thread in pieces of the engine's own size.
#include <glib.h>

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app.hpp"

namespace desktop {

// Where a held answer is read: pellora://localhost/.answers/<name>, the name 32 hexadecimal digits drawn at random.
inline constexpr std::string_view held_answers_path = "/.answers/";

class HeldAnswers {
public:
    HeldAnswers() = default;
    HeldAnswers(const HeldAnswers&) = delete;
    HeldAnswers& operator=(const HeldAnswers&) = delete;
    ~HeldAnswers();

    // Holds the answer for the window labelled `window` and gives the address its page reads it from, or nothing
    // (the text untouched) when no name could be drawn or the most are held already: an answer not yet read is
    // never let go for a newer one, since its page may be about to read it (answers asked for at once come before
    // the page reads the first). `after` is told once the answer's text is freed, whether read or let go unread.
    std::optional<std::string> hold(std::string window, std::string& text, LargeAnswerHook after);

    // Lets go every answer held for the window labelled `window`: its page, which alone could read them, is gone
    // (the window closed, or another page loaded in it).
    void let_go(std::string_view window);

    // The body of the answer of this name when the window labelled `window` holds it: it is no longer held, and
    // the caller owns the reference. Null for any other name or window.
    GBytes* take(std::string_view name, std::string_view window);

private:
    struct Held {
        std::string name;
        std::string window;
        GBytes* body;
    };
    static constexpr std::size_t most_held = 4;
    std::deque<Held> held_;
};

}  // namespace desktop
