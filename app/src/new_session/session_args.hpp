#pragma once
// The words with which this process starts a further session process of the same executable. No password is
// ever among them: a kept password travels on the child's standard input only.
#include <string>
#include <string_view>
#include <vector>

#include "said/language.hpp"

namespace pellora::new_session {

// "--new-session", "--lang" and the language's code ("en" or "id").
std::vector<std::string> session_args(said::Language language);

// session_args, "--entry" and the id, "--kept-on-stdin" when a password follows on standard input, "--", the
// address, and the user when it is not empty.
std::vector<std::string> entry_session_args(said::Language language, const std::string& entry_id, bool kept_on_stdin,
                                            const std::string& address, const std::string& user);

}  // namespace pellora::new_session
