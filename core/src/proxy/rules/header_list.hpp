#pragma once
// Headers as the proxy checks, forwards and rewrites them: an ordered list of (name, value) pairs.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellora::proxy {

using Header = std::pair<std::string, std::string>;
using HeaderList = std::vector<Header>;

// Blanks and tabs only: the trim that header values get on the wire.
std::string_view trim_blank_tab(std::string_view text);
// Any ASCII white space, for values read out of header texts.
std::string_view trim_space(std::string_view text);

// The pieces of a header text between separators, empty ones included; an empty text is one empty piece.
std::vector<std::string_view> split(std::string_view text, char sep);

// A value holding a byte outside visible ASCII other than tab never enters a header list: such a header is
// neither checked nor forwarded.
bool is_listable_value(std::string_view value);
bool is_token_name(std::string_view name);

// Builds the list from headers in the order they arrived: names in lower case, all values of one name placed
// together where that name first appeared, unlistable values left out.
HeaderList make_header_list(const std::vector<std::pair<std::string, std::string>>& arrived);

// The names that the Connection headers of a message announce as hop-by-hop, in lower case, in order.
std::vector<std::string> strip_hop_headers(const HeaderList& headers);
bool is_hop_header(std::string_view name, const std::vector<std::string>& extra_names);

}  // namespace pellora::proxy
