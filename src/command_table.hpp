#pragma once
#include "platform/commands.hpp"

namespace mx {

// Every command the web client can reach: the bridges' commands (the update
// bridge only outside portable mode), then the program's own commands.
CommandTable build_command_table(bool with_update_bridge = true);

// Command `log_debug`.
void register_log_commands(CommandTable& table);

}  // namespace mx
