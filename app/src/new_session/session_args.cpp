#include "new_session/session_args.hpp"

namespace pellora::new_session {

std::vector<std::string> session_args(said::Language language) {
    return {"--new-session", "--lang", std::string(said::code_of(language))};
}

std::vector<std::string> entry_session_args(said::Language language, const std::string& entry_id, bool kept_on_stdin,
                                            const std::string& address, const std::string& user) {
    auto words = session_args(language);
    words.push_back("--entry");
    words.push_back(entry_id);
    if (kept_on_stdin) words.push_back("--kept-on-stdin");
    // Options end here, so an address or user that begins with "-" is never read as one.
    words.push_back("--");
    words.push_back(address);
    if (!user.empty()) words.push_back(user);
    return words;
}

}  // namespace pellora::new_session
