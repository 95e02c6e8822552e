/*
 * Turns a call's argument text into a value or the parser's reason, and finds members in it by
 * key.
 */
#include "commands/arguments.hpp"

#include "json/reader.hpp"

namespace pellora::commands {

Arguments read_arguments(std::string_view text) {
    auto read = json::parse(text, json::Source::arguments);
    // `unreadable` has to be checked before member_of, or a parse failure could pass for a missing
    // key.
    if (!read) return Arguments{json::Value(), read.error()};
    return Arguments{std::move(*read), {}};
}

const json::Value* member_of(const json::Value& arguments, std::string_view key) {
    if (!arguments.is_object()) return nullptr;
    return arguments.find(key);
}

std::string missing_key(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

}  // namespace pellora::commands
