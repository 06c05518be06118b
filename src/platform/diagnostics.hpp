#pragma once
#include <string_view>

namespace mx {

inline constexpr std::string_view kProductTitle = "Sistema de Correção Orvane";

// Writes one whole line on the standard error; no other line of the process is
// interleaved with it.
void write_stderr_line(std::string_view text);

// "[Sistema de Correção Orvane LEVEL] text"
void log_info(std::string_view text);
void log_error(std::string_view text);
void log_debug_line(std::string_view text);

}  // namespace mx
