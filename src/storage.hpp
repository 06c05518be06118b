#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace mx {

class CommandTable;

// Where the station keeps its files, decided once at start-up and never changed.
struct Storage {
    std::filesystem::path directory;            // canonical storage folder
    std::filesystem::path executableDirectory;  // root of the portable containment rules
    std::filesystem::path databasePath;         // directory / mirtande.sqlite
    bool portable = false;

    // {"directory", "executableDirectory", "databasePath", "portable"} in this
    // order. Throws the serializer's error for a path that is not UTF-8 when dumped.
    Json to_json() const;
};

inline constexpr const char* kDatabaseFileName = "mirtande.sqlite";
inline constexpr const char* kInstanceLockFileName = "mirtande.instance.lock";
inline constexpr const char* kConfigFileName = "mirtande.conf";
inline constexpr const char* kUpdaterLogFileName = "updater.log";
inline constexpr const char* kUpdaterVersionFileName = "updater-version.json";
inline constexpr const char* kWebViewFolderName = "WebView";
inline constexpr const char* kPortableDataFolderName = "dados";

Result<std::filesystem::path> executable_directory(const std::filesystem::path& executable,
                                                   const std::optional<std::string>& appimage);

Result<Storage> resolve_storage(const std::filesystem::path& executable,
                                const std::optional<std::string>& appimage,
                                const std::filesystem::path& installed_folder);

// The portable path rule; in installed mode every path is accepted unexamined.
Status validate_runtime_path(const Storage& storage, const std::filesystem::path& path);

// The rule applied to the database file and its -wal, -shm and -journal companions.
Status validate_database_paths(const Storage& storage);

// The web view's data folder (storage folder / WebView); in portable mode
// everything below it is checked too.
Result<std::filesystem::path> portable_webview_directory(const Storage& storage);

// Creates a folder and every missing folder above it (0777 less the umask); the
// last folder, when created here, gets `leaf_mode`. An existing folder is no error.
Status create_directories(const std::filesystem::path& folder, mode_t leaf_mode);

// True when `path` starts with `prefix`, compared component by component as written.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix);

void register_storage_commands(CommandTable& table);

}  // namespace mx
