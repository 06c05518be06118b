#pragma once
// The station's six supervision alert preferences, rewritten in place in the
// configuration file (either format) under a lock and a revision check.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace mx {

class CommandTable;

namespace alert_preferences {

// The six keys, in the order in which missing keys are appended.
inline constexpr std::array<const char*, 6> kKeys = {
    "preferenciasAlertasSom",          "preferenciasAlertasVisuais", "preferenciasAlertasZeroDois",
    "preferenciasAlertasDiscrepancia", "preferenciasAlertasZero",    "preferenciasAlertasMaxima",
};

inline constexpr const char* kLockFileName = "mirtande.conf.preferences.lock";

// The preference key a name in the file stands for, if any (same canonical
// rule as every other configuration key).
std::optional<std::string> canonical(std::string_view name);

// Lowercase hexadecimal SHA-256 of the bytes.
std::string revision(std::string_view bytes);

// Format-preserving rewrite of the six keys (byte-order mark kept, JSON or
// KEY=VALUE lines); `preferences` must already hold the six booleans.
Result<std::string> merge(std::string_view text, const Json& preferences);

struct Saved {
    std::string text;
    std::string revision;
};

// Rewrites the six keys of `target`. `expected_revision` is the revision the
// caller read, or nullopt when it read no file. `before_final_check`, when
// given, runs once the temporary file is written, just before the target is
// read again to see whether another program changed it meanwhile.
Result<Saved> save(const std::filesystem::path& target, const std::optional<std::string>& expected_revision,
                   const Json& preferences, const std::function<void()>& before_final_check = {});

}  // namespace alert_preferences

void register_alert_preferences_commands(CommandTable& table);

}  // namespace mx
