#pragma once
// Identity images named by the configuration: read from the configuration's
// folder under strict rules and handed to the web client as data URLs.

#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/result.hpp"

namespace mx {

class CommandTable;

// The limit for every identity image: 5 MiB.
inline constexpr std::size_t kMaxThemeImageBytes = 5u * 1024u * 1024u;

// Reads the image `reference` (relative to the folder of `config_path`) and
// returns "data:{type};base64,{data}", or the refusal text.
Result<std::string> read_theme_asset(const std::filesystem::path& config_path, const std::string& reference);

void register_theme_assets_commands(CommandTable& table);

}  // namespace mx
