#pragma once
// The 32 commands the launcher page may call.
#include <span>

#include "commands/entry.hpp"

namespace pellora::commands {

std::span<const Command> command_table();

}  // namespace pellora::commands
