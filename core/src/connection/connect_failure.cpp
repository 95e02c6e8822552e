/*
 * Turns a failure's kind into its fixed sentence and adds the detail in brackets, except for a
 * different key.
 */
#include "connection/connect_failure.hpp"

namespace pellora::connection {

std::string ConnectFailure::text() const {
    std::string_view words;
    switch (kind) {
        case Kind::nothing_answered: words = said::nothing_answered; break;
        case Kind::not_https: words = said::not_https; break;
        // Returns at once, as its empty detail would leave empty brackets.
        case Kind::different_key: return std::string(said::pin_different);
        case Kind::name_unresolved: words = said::name_unresolved; break;
    }
    return std::string(words) + " (" + detail + ")";
}

}  // namespace pellora::connection
