#pragma once
// Trusted read-only snapshot of a station database for the command-line
// rescue: the database file and its "-wal" and "-journal" companions are
// captured twice, compared, the committed part of the write-ahead log is
// applied by our own strict reader, and the result is opened as a read-only
// in-memory SQLite database. The source files are never opened by SQLite.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "platform/result.hpp"

namespace mx {

// Owned SQLite connection whose close can be observed.
class SqliteConnection {
public:
    SqliteConnection() = default;
    explicit SqliteConnection(sqlite3* db) : db_(db) {}
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;
    SqliteConnection(SqliteConnection&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
    SqliteConnection& operator=(SqliteConnection&& o) noexcept;
    ~SqliteConnection();

    // sqlite3_open_v2 with the given flags; the failure is SQLite's own text.
    static Result<SqliteConnection> open(const std::string& filename, int flags);

    sqlite3* handle() const { return db_; }
    bool is_open() const { return db_ != nullptr; }
    // Closes the connection; on failure the handle is released anyway
    // (sqlite3_close_v2 finishes the close once the last statement is gone).
    Status close();
    // Runs one or more statements without results.
    Status exec(const std::string& sql);

private:
    sqlite3* db_ = nullptr;
};

// A prepared statement with typed access to its columns.
class SqlStatement {
public:
    SqlStatement(const SqlStatement&) = delete;
    SqlStatement& operator=(const SqlStatement&) = delete;
    SqlStatement(SqlStatement&& o) noexcept : st_(o.st_) { o.st_ = nullptr; }
    ~SqlStatement();

    static Result<SqlStatement> prepare(sqlite3* db, const std::string& sql);

    void bind_text(int index, const std::string& value);
    void bind_int64(int index, std::int64_t value);
    void bind_null(int index);
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step();
    sqlite3_stmt* get() const { return st_; }
    // Index of the result column with exactly this name, or -1.
    int column_index(const std::string& name) const;

private:
    explicit SqlStatement(sqlite3_stmt* st) : st_(st) {}
    sqlite3_stmt* st_ = nullptr;
};

std::string sqlite_error_text(sqlite3* db);

struct FileTime {
    std::int64_t seconds = 0;
    std::int64_t nanos = 0;
    bool operator==(const FileTime&) const = default;
};

// One captured file.
struct FileImage {
    std::vector<std::uint8_t> bytes;
    std::optional<FileTime> modified;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileImage&) const = default;
};

// The database, then "-wal", then "-journal"; absent when the file does not exist.
using Capture = std::array<std::optional<FileImage>, 3>;
using CaptureFunction = std::function<Result<Capture>(const std::array<std::filesystem::path, 3>&)>;

struct TrustedSnapshot {
    SqliteConnection connection;
    bool wal_present = false;
    bool wal_applied = false;
};

inline constexpr const char* kSourceChanged =
    "Origem mudou durante o resgate; interrompa o aplicativo original.";

// Reads one whole file, proving it did not change while it was read.
Result<std::optional<FileImage>> read_image(const std::filesystem::path& path);

// Applies the committed frames of a write-ahead log to a database image
// (at least 100 bytes). On failure the image is left unchanged.
Status apply_wal(std::vector<std::uint8_t>& image, std::span<const std::uint8_t> wal);

// The published write-ahead-log checksum, continued from (s0, s1).
void wal_checksum(std::span<const std::uint8_t> data, bool big_endian, std::uint32_t& s0, std::uint32_t& s1);

Result<TrustedSnapshot> trusted_snapshot_with_capture(const std::filesystem::path& database,
                                                      const CaptureFunction& capture);
Result<TrustedSnapshot> trusted_snapshot(const std::filesystem::path& database);

}  // namespace mx
