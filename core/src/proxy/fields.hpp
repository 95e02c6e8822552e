#pragma once
// Beast's header fields as the proxy's header lists, and back: the one crossing between what arrived on the
// wire and what the proxy's rules check and rewrite.
#include <boost/beast/http/fields.hpp>

#include "proxy/rules/header_list.hpp"

namespace pellora::proxy {

// The fields in the order they arrived, as the rules read them (unlistable values left out).
HeaderList header_list_of(const boost::beast::http::fields& fields);
// Appends the list; a pair that is not a valid header name or value is skipped.
void put_headers(boost::beast::http::fields& fields, const HeaderList& headers);

}  // namespace pellora::proxy
