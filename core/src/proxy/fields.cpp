/*
 * Copies header fields pair by pair between Beast's container and the rules' header list.
 */
#include "proxy/fields.hpp"

namespace pellora::proxy {

HeaderList header_list_of(const boost::beast::http::fields& fields) {
    std::vector<std::pair<std::string, std::string>> arrived;
    for (const auto& f : fields) arrived.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return make_header_list(arrived);
}

void put_headers(boost::beast::http::fields& fields, const HeaderList& headers) {
    // insert adds a field without replacing one of the same name, so repeated headers stay
    // separate.
    for (const auto& [name, value] : headers)
        if (is_token_name(name) && is_listable_value(value)) fields.insert(name, value);
}

}  // namespace pellora::proxy
