#pragma once
// The 33 commands the launcher page may call.
#include <span>

#include "commands/entry.hpp"

namespace pellora::commands {

std::span<const Command> command_table();

}  // namespace pellora::commands
