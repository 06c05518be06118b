#pragma once
// Offline authorisation of the operator of an emergency procedure against the
// local user table, with the persistent attempt ledger, its exclusive lock,
// the lock-out, the clock watermark and the append-only audit trail; and the
// central server's address read from the configuration text.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace mx {

struct ExportIdentity {
    std::string id;
    std::string login;
    std::string nome;
    std::string perfil;
    bool operator==(const ExportIdentity&) const = default;
};

Json identity_to_json(const ExportIdentity& identity);

struct LedgerAttempt {
    std::string authorization;
    std::uint32_t errors = 0;
    bool operator==(const LedgerAttempt&) const = default;
};

struct Ledger {
    double watermark = 0;
    std::optional<std::string> clock_reference;
    // Identity key -> attempt, in ascending byte order of the keys.
    std::map<std::string, LedgerAttempt> attempts;
};

inline constexpr const char* kLedgerFile = "emergency-auth.json";
inline constexpr const char* kLedgerLockFile = "emergency-auth.lock";
inline constexpr const char* kAuditFile = "emergency-audit.jsonl";
inline constexpr std::uint32_t kLockOutErrors = 5;

// SHA-256 of server, one zero byte and the CPF digits.
std::string identity_key(const std::string& server, const std::string& digits);

// Strict reader of the ledger file: refuses duplicate members, wrong types and
// trailing text.
Result<Ledger> parse_ledger(std::string_view text);
std::string serialize_ledger(const Ledger& ledger);

// Replaces the folder's ledger atomically through "emergency-auth-{pid}.tmp".
Status save(const std::filesystem::path& folder, const Ledger& ledger);
// Appends one decision line to the folder's audit trail.
Status audit(const std::filesystem::path& folder, const std::string& identity, const std::string& server,
             const std::string& outcome);
// The `valor` of a `configuracoes_locais` row, absent when there is none.
Result<std::optional<std::string>> configuration(sqlite3* db, const std::string& key);

// Verifies a password against a stored bcrypt hash in constant time; a text
// that is not a bcrypt hash never matches.
bool bcrypt_verify(const std::string& password, const std::string& hash);

Result<ExportIdentity> authorize_with_audit(sqlite3* db, const std::filesystem::path& ledger_folder,
                                            const std::filesystem::path& audit_folder,
                                            const std::string& server, const std::string& cpf,
                                            const std::string& senha);
Result<ExportIdentity> authorize(sqlite3* db, const std::filesystem::path& folder, const std::string& server,
                                 const std::string& cpf, const std::string& senha);

// Address of the central service when the configuration names none.
std::string default_server_address();
// The central server's address from the configuration file's text.
Result<std::string> configured_server(const std::string& text);

}  // namespace mx
