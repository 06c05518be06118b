#pragma once
// The external configuration file mirtande.conf as the native core finds and
// reads it: the web client parses it, the native side never caches it.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "storage.hpp"

namespace mx {

inline constexpr const char* kSourceAppdata = "mirtande.conf (appdata)";
inline constexpr const char* kSourcePortable = "mirtande.conf (portátil)";
inline constexpr const char* kSourcePortablePlaceholder = "armazenamento (portátil)";

// The file as read: keys serialised in this order.
struct ExternalConfigPayload {
    std::string content;
    std::string source;
    std::string path;
    std::string revision;
    // The file's real path (the text above may have lost bytes that are not
    // UTF-8); empty for the portable placeholder.
    std::filesystem::path file;

    Json to_json() const;
};

// Lowercase hexadecimal SHA-256 of the exact bytes (64 characters).
std::string config_revision(std::string_view bytes);

// A path as UTF-8 text; sequences that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Reads one candidate: nullopt inside the result when the file does not exist.
Result<std::optional<ExternalConfigPayload>> read_config_candidate(const std::filesystem::path& path,
                                                                   const std::string& label);

// Where installed mode keeps a second copy: the XDG data home + application id.
std::optional<std::filesystem::path> user_data_config_path();

// The configuration search over the registered storage.
Result<std::optional<ExternalConfigPayload>> load_storage_config(const Storage& storage);

void register_external_config_commands(CommandTable& table);

// ---------------------------------------------------------------------------
// Text helpers shared by the configuration reader and writer.

// The reader's error text for a file that is not UTF-8.
inline constexpr const char* kInvalidUtf8Text = "conteúdo não é UTF-8 válido";

// The configuration is small: a file larger than this is refused unread.
inline constexpr std::size_t kMaxConfigBytes = 4 * 1024 * 1024;

// The whole file as the reader and the preference writer take it: a regular
// file of at most kMaxConfigBytes, opened without blocking (a named pipe or a
// device in its place is refused at once), links followed.
RegularFileRead read_config_bytes(const std::filesystem::path& path);

// White space as the web client's trim sees it (ECMAScript WhiteSpace and
// LineTerminator, the byte-order mark included).
bool is_config_space(char32_t c);
std::string_view trim_spaces(std::string_view text);

// Canonical spelling of a configuration key, the same rule as the web client:
// decomposed, combining marks U+0300..U+036F, "_" and "-" removed, trimmed,
// lower-cased. The text must be valid UTF-8.
std::string canonical_config_key(std::string_view key);

}  // namespace mx
