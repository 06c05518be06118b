#pragma once
// File and text helpers shared by the modules that keep the station's files:
// the operating system's error text, SHA-256, UTF-8 validation, whole writes
// and reads, reads and appends of the station's own files that never block on
// a special file, and atomic replacement.
#include <sys/types.h>

#include <cstddef>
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

// How a reader treats a symbolic link in the file's place.
enum class Links { Follow, Refuse };

// One of the station's own files read whole, or why it could not be.
struct RegularFileRead {
    enum class Failure { None, Missing, Open, NotRegular, TooLarge, Read };
    Failure failure = Failure::None;
    int os_error = 0;   // errno of a failed open or read
    std::string bytes;  // the file's bytes when nothing failed

    explicit operator bool() const { return failure == Failure::None; }
    // Text of the failure: the operating system's for open and read
    // failures, the station's own for a special file or one over the limit.
    std::string error_text() const;
};

inline constexpr const char* kNotRegularFileText = "não é um arquivo regular";
inline constexpr const char* kFileTooLargeText = "arquivo maior que o limite de leitura";

// Reads a file that must be a regular file of at most `max_bytes`. The open
// never blocks (a named pipe or a device in the file's place is refused, not
// waited on), the kind is checked on the opened descriptor, and no more than
// `max_bytes` + 1 bytes are ever read, even when the file grows meanwhile.
RegularFileRead read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, Links links);

// Opens a regular file with `flags` (O_CREAT creates it with `mode`, before the
// process's creation mask), with the same guarantees: the open never blocks
// and anything but a regular file is refused, with the text of
// RegularFileRead. The descriptor is the caller's to close.
Result<int> open_regular(const std::filesystem::path& path, int flags, mode_t mode, Links links);
// The same, for appending.
Result<int> open_regular_for_append(const std::filesystem::path& path, mode_t mode, Links links);

}  // namespace mx
