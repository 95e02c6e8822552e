#pragma once
// Message boxes: a GTK dialog, or the text on standard error when no display can be opened.
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace desktop {

enum class MessageIcon { info, warning, error };
enum class MessageButtons { ok, yes_no };
enum class MessageAnswer { ok, yes, no };

// Blocks until the person closes the box. Without a display the text goes to standard error and the
// answer is "no" for a question (nobody could say yes) and "ok" otherwise.
MessageAnswer message_box(const std::string& caption, const std::string& text, MessageIcon icon,
                          MessageButtons buttons);

// The box that message_box runs, made but not yet shown (GTK must be initialised).
GtkWidget* make_message_box(const std::string& caption, const std::string& text, MessageIcon icon,
                            MessageButtons buttons);

}  // namespace desktop
