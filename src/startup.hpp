#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace mx {

// The graphical start-up. Returns only when it refuses to start (status 0);
// otherwise the process ends from inside.
void run();

// The per-user configuration folder (XDG configuration home, else the home
// folder's .config); none when neither is known.
std::optional<std::filesystem::path> user_config_home();

// Takes the exclusive instance lock on `mirtande.instance.lock`, retrying every
// 25 ms for about 10 s. Returns the open descriptor, or the refusal to write
// (an empty refusal text never happens). `held_by_other` is set when the lock
// was still held by another instance when the wait ended.
struct LockOutcome {
    int fd = -1;
    std::string message;  // bare refusal text
    bool held_by_other = false;
};
LockOutcome acquire_instance_lock(const std::filesystem::path& storage_directory);

}  // namespace mx
