#include "json/value.hpp"

namespace pellora::json {

const Value* Value::find(std::string_view key) const {
    // Searched from the back, so in {"a":1,"a":2} the key a gives 2.
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}

Value Value::make_string(std::string text) {
    Value v;
    v.kind = Kind::string;
    v.text = std::move(text);
    return v;
}

Value Value::make_integer(std::int64_t number) {
    Value v;
    v.kind = Kind::integer;
    v.negative = number < 0;
    // Negating after the cast keeps INT64_MIN defined: its magnitude comes out as 2^63.
    v.magnitude = v.negative ? 0 - static_cast<std::uint64_t>(number) : static_cast<std::uint64_t>(number);
    return v;
}

Value Value::make_unsigned(std::uint64_t number) {
    Value v;
    v.kind = Kind::integer;
    v.magnitude = number;
    return v;
}

Value Value::make_bool(bool value) {
    Value v;
    v.kind = Kind::boolean;
    v.boolean = value;
    return v;
}

}  // namespace pellora::json
