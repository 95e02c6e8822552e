/*
 * Puts a failed connection into words, as the fixed sentence for its kind followed by the detail
 * in brackets.
 */
#include "link/connect_failure.hpp"

namespace pellora {

std::string ConnectFailure::text() const {
    std::string_view words;
    switch (kind) {
        case Kind::nothing_answered: words = nothing_answered_sentence; break;
        case Kind::not_https: words = not_https_sentence; break;
        // Returns at once because this sentence stands alone, without a detail.
        case Kind::different_key: return std::string(different_key_sentence);
        case Kind::name_unresolved: words = name_unresolved_sentence; break;
    }
    return std::string(words) + " (" + detail + ")";
}

}  // namespace pellora
