#pragma once
// Guarded write transactions on the local database: one immediate transaction
// per call, on a connection of its own, with per-statement expected row counts
// and cancellation by a caller-chosen id.
#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/sql_bridge.hpp"

namespace mx {

class CommandTable;

inline constexpr const char* kSqliteCancelled = "Operação SQLite cancelada.";
inline constexpr const char* kSqliteConcurrencyFailure = "Falha de concorrência na transação SQLite.";
// Answered in place of SQLite's text when a write failed for lack of space on
// the disk that holds the database (SQLITE_FULL, or an I/O error whose system
// cause is ENOSPC, as when the write-ahead log's index cannot grow).
inline constexpr const char* kSqliteDiskFull =
    "O disco da estação está cheio: nada foi gravado. Libere espaço e tente novamente.";

// One statement of a guarded transaction, decoded once from the call's
// arguments. The query and text values are views into the JSON they were
// decoded from, which must outlive the run.
struct SqlOperation {
    std::string_view query;
    std::vector<sql::Value> values;
    std::optional<std::uint64_t> expectedRowsAffected;
    // An array or object among the values: the statement is not run and the
    // transaction fails with kComplexParameter when its turn comes.
    bool complexValue = false;
};

// Strict decoding of the `operations` argument: each element is an object
// {query, bindValues?, expectedRowsAffected?} or an array of exactly three
// elements in that order. The first malformed element refuses the whole list,
// with a text naming its position; so does a query holding a NUL character.
Result<std::vector<SqlOperation>> decode_sql_operations(const Json& operations);

namespace cancelled_operations {
// Process-wide set of cancelled ids, behind one mutex.
class CancelledIds {
public:
    void add(const std::string& id);
    void remove(const std::string& id);
    bool contains(const std::string& id) const;

private:
    mutable std::mutex mutex_;
    std::set<std::string> ids_;
};

// The set, created on first use and kept for the life of the process.
CancelledIds& CANCELLED();
}  // namespace cancelled_operations

// True when the connection's last failure came from a full disk.
bool failed_for_lack_of_space(sqlite3* db);

// True when an id is given and is in the cancelled set.
bool operation_cancelled(const std::optional<std::string>& cancellation_id);

// Runs "BEGIN IMMEDIATE" or "COMMIT" with busy time-out 0, retrying a busy
// failure every 10 ms (waiting on the runtime's blocking pool) until 5 s have
// passed since the first attempt, and giving up when the id is cancelled.
Status run_control_instruction(sqlite3* db, const char* instruction,
                               const std::optional<std::string>& cancellation_id);

// Removes the progress handler, runs "ROLLBACK" (its outcome ignored) and
// answers `message` as the failure.
Status rollback_sqlite(sqlite3* db, std::string message);

// Runs the operations in one immediate write transaction on a new connection
// to `database_path` (creating its folder and the file when missing). Success
// only once committed; otherwise the first failure's text, nothing written.
Status run_guarded_sqlite_transaction(const std::string& database_path,
                                      const std::vector<SqlOperation>& operations,
                                      const std::optional<std::string>& cancellation_id);

// execute_sqlite_transaction, cancel_sqlite_operation, release_sqlite_operation
void register_sqlite_transaction_commands(CommandTable& table);

}  // namespace mx
