#include "browser/open_link.hpp"

#include "desktop/open_uri.hpp"
#include "text/ascii.hpp"

namespace pellora::browser {

std::optional<std::string> open_link_externally(const std::string& link) {
    if (!text::starts_with_ignoring_ascii_case(link, "http://") &&
        !text::starts_with_ignoring_ascii_case(link, "https://"))
        return "only web links are opened, not " + link;
    // The desktop's handler gets the link as one value, as written; no shell ever sees it.
    if (std::optional<std::string> failure = desktop::open_uri(link))
        return "Windows could not open " + link + " (" + *failure + ")";
    return std::nullopt;
}

}  // namespace pellora::browser
