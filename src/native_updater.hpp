#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "storage.hpp"

namespace mx {

class CommandTable;
class CommandContext;

namespace record_version {
// One recording of the application version at a time in the whole process.
inline std::mutex LOCK;
}  // namespace record_version

// Reads the version recorded by the previous run from updater-version.json and
// replaces it atomically with `current_version`. Answers
// {"currentVersion", "previousVersion"} (previousVersion null when the file was
// absent or did not hold one JSON string).
Result<Json> record_native_app_version(const Storage& storage, std::string_view current_version);

// Appends {"timestamp", "stage", "message"} as one line to updater.log.
Status append_updater_log(const Storage& storage, std::string_view stage, std::string_view message);

// The update check: null in portable mode (nothing is sent), else the update
// bridge's answer for this window (update metadata with its handle, or null).
Result<Json> check_native_update(const CommandContext& ctx, const std::optional<std::string>& target);

// check_native_update, record_native_app_version, append_updater_log.
void register_native_updater_commands(CommandTable& table);

}  // namespace mx
