/*
 * Turns a failure's sentence into a quoted, escaped JSON string.
 */
#include "commands/command.hpp"

#include "json/writer.hpp"

namespace pellora::commands {

std::string Answer::failure_as_json() const {
    std::string out;
    json::append_string(out, text);
    return out;
}

}  // namespace pellora::commands
