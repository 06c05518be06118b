#pragma once
// File and text helpers shared by the modules that keep the station's files:
// the operating system's error text, SHA-256, UTF-8 validation, whole writes
// and reads, and atomic replacement.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace mx {

// The operating system's text for an errno value.
std::string os_error_text(int err);

// Incremental SHA-256.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    // Lower-case hexadecimal digest of everything given so far.
    std::string hex_digest();

private:
    void* ctx_;
};

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);
bool is_valid_utf8(std::string_view text);
// Writes all bytes, or gives the system's error text.
Status write_all(int fd, std::string_view data);
// Reads to the end of the file, or gives the system's error text.
Result<std::string> read_whole(int fd);

// Replaces `target` atomically: a temporary file created exclusively beside it
// (`temp_name`), written, flushed and renamed over the target; the temporary
// file is removed when a step fails. Failures carry the operating system's text.
Status replace_file_atomically(const std::filesystem::path& target, const std::filesystem::path& temp_name,
                               std::string_view bytes, mode_t mode);

}  // namespace mx
