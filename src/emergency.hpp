#pragma once
// Emergency output files (exclusive reservation, receipts, clean-up of a
// failed procedure, separated rescue folders), the command-line rescue of the
// grades from damaged station database files, the sanitised export of the
// live database and the verification of an exported file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "emergency_auth.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "rescue_wal.hpp"

namespace mx {

// An output reserved by a procedure that has not yet succeeded.
struct PartialExport {
    std::filesystem::path path;
    std::filesystem::path receipt;
    bool receipt_written = false;
};

// The reserved, empty output file, open for writing.
class ReservedOutput {
public:
    ReservedOutput(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    ReservedOutput(ReservedOutput&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; }
    ReservedOutput(const ReservedOutput&) = delete;
    ReservedOutput& operator=(const ReservedOutput&) = delete;
    ReservedOutput& operator=(ReservedOutput&&) = delete;
    ~ReservedOutput() { close(); }
    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_; }
    void close();

private:
    std::filesystem::path path_;
    int fd_;
};

inline constexpr const char* kRescueUsage =
    "Uso: --emergency-extract origem destino CPF config auditoria; senha por stdin";
inline constexpr const char* kInvalidUtf8Path = "path contains invalid UTF-8 characters";

// Nanoseconds since the Unix epoch, or the clock's failure.
Result<unsigned __int128> epoch_nanoseconds();
std::string to_decimal(unsigned __int128 value);

// Creates "mirtande-emergencia-{stamp}-{nanos}{suffix}.sqlite" exclusively
// (mode 0600) in the folder, trying the suffixes "", "-1" ... "-999".
Result<ReservedOutput> reserve_export(const std::filesystem::path& folder, const std::string& stamp,
                                      unsigned __int128 nanos);
// The output path with its extension replaced by "receipt.json".
std::filesystem::path receipt_path_for(const std::filesystem::path& output);
// Writes the receipt exclusively (mode 0600) as indented JSON and forces it
// to disk; marks the record as soon as the file exists.
Status write_receipt(PartialExport& partial, const Json& receipt);
// Removes the output, its receipt when written, and the output's companions.
Status cleanup(PartialExport partial);
// A later failure joined into a procedure's result after "; ".
Result<Json> add_failure(Result<Json> outcome, const std::string& message);

// Normalises, checks, creates and canonicalises a folder that must lie apart
// from the source folder; label names the folder's role in the refusal.
Result<std::filesystem::path> separated_rescue_directory(const std::filesystem::path& folder,
                                                         const std::filesystem::path& source_folder,
                                                         const std::string& label);

Result<Json> rescue_database(const std::string& origem, const std::string& destino, const std::string& cpf,
                             const std::string& senha, const std::string& config,
                             const std::string& auditoria);
Result<Json> rescue_database_at_support(const std::string& origem, const std::string& destino,
                                        const std::string& cpf, const std::string& senha,
                                        const std::string& config, const std::string& auditoria,
                                        const std::filesystem::path& support_folder);

// The failure line of the command line.
Json rescue_failure_line(const std::string& message);

// The whole command line "--emergency-extract origem destino CPF config
// auditoria", the password on standard input; returns the exit status.
int run_emergency_extract(int argc, char** argv);

// ---------------------------------------------------------------------------
// Sanitised export and export verification

struct Storage;
class CommandTable;

// An exported file that passed every check.
struct ExportVerification {
    std::string sha256;
    std::int64_t avaliacoes_locais = 0;
    // {"integrityCheck": "ok", "foreignKeyCheck": "ok", "sha256", "avaliacoesLocais"}, in this order.
    Json to_json() const;
};

// Checks an exported file without changing it: a regular file (links
// followed), opened read-only, integrity and foreign keys clean, a countable
// avaliacoes_locais; then its SHA-256, read in 64 KiB pieces on the blocking
// pool. The path is used exactly as given.
Result<ExportVerification> verify_emergency_export(const std::string& destination_path);

// Copies every page of the source into the in-memory copy in one backup step.
Status backup_to_memory(sqlite3* source, sqlite3* copy);
// Removes sessions, vault keys, credentials and secret settings from the copy.
Status sanitize(sqlite3* copy);
// Row counts of the counted tables of the copy, with their total.
Result<Json> export_stats(sqlite3* copy);

// The export procedure on an open read-only source connection: both
// authorisations, the reservation, the sanitised copy, its verification and
// the receipt. The copy connection and the reserved output are left in the
// slots for the caller to close and, on failure, to clean up.
Result<Json> export_database_with_server(sqlite3* source, const std::filesystem::path& parent,
                                         const std::filesystem::path& storage_folder,
                                         const std::string& server, const std::string& cpf,
                                         const std::string& senha, std::optional<SqliteConnection>& copy,
                                         std::optional<PartialExport>& partial);

// The whole export of the station's database into the folder above
// destination_path (its last component is always dropped).
Result<Json> export_emergency_database(const Storage& storage, const std::string& destination_path,
                                       const std::string& cpf, const std::string& senha);

// export_emergency_database and verify_emergency_export, both run as tasks.
void register_emergency_commands(CommandTable& table);

}  // namespace mx
