#include "commands/arguments.hpp"

namespace pellora::commands {

const json::Value* member_of(const json::Value& arguments, std::string_view key) {
    if (!arguments.is_object()) return nullptr;
    return arguments.find(key);
}

std::string missing_key(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

}  // namespace pellora::commands
