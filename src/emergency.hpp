#pragma once
// Emergency output files (exclusive reservation, receipts, clean-up of a
// failed procedure, separated rescue folders) and the command-line rescue of
// the grades from damaged station database files.
#include <filesystem>
#include <optional>
#include <string>

#include "emergency_auth.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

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

}  // namespace mx
