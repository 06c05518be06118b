/*
 * Writes log lines to standard error, each prefixed with the product title and a level tag. The
 * lines are serialised so that concurrent threads never interleave within a line.
 */
#include "platform/diagnostics.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace mx {
namespace {
std::mutex& stderr_mutex() {
    static std::mutex m;
    return m;
}

void write_level(std::string_view level, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 48);
    line += '[';
    line += kProductTitle;
    line += ' ';
    line += level;
    line += "] ";
    line += text;
    write_stderr_line(line);
}
}  // namespace

void write_stderr_line(std::string_view text) {
    // The mutex orders callers of this function, and flockfile also holds off other stdio writes
    // to stderr in the process.
    std::lock_guard<std::mutex> guard(stderr_mutex());
    flockfile(stderr);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    funlockfile(stderr);
}

void log_info(std::string_view text) { write_level("INFO", text); }
void log_error(std::string_view text) { write_level("ERRO", text); }
void log_debug_line(std::string_view text) { write_level("DEBUG", text); }

}  // namespace mx
