/*
 * Decodes a JSON list of SQL operations, runs it as one guarded write transaction, and registers
 * the commands that start, cancel and release such runs. run_guarded_sqlite_transaction opens its
 * own connection, takes the write lock through run_control_instruction, runs each statement,
 * checks its row count and commits, sending each failure after the lock is taken through
 * rollback_sqlite. Cancellation is a process-wide set of ids: a run holding an id checks it before
 * and after each statement and, through the progress handler, while a statement runs. An id stays
 * cancelled until released, so it also stops later runs that reuse it.
 */
#include "sqlite_transactions.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/commands.hpp"
#include "platform/diagnostics.hpp"
#include "platform/runtime.hpp"
#include "platform/sql_bridge.hpp"
#include "storage.hpp"

namespace mx {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kLockWaitLimit = std::chrono::seconds(5);
constexpr auto kLockPollInterval = std::chrono::milliseconds(10);
// This bounds how long a cancel waits while a single statement is running.
constexpr int kProgressPeriod = 1000;  // virtual-machine instructions

// Accepts any integer from zero up, whether stored as signed or unsigned; -1 fails with "got a
// -1", a non-number with its type name.
Result<std::uint64_t> decode_expected(const Json& v) {
    if (v.is_number_unsigned()) return Result<std::uint64_t>::ok(v.get<std::uint64_t>());
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return Result<std::uint64_t>::ok(static_cast<std::uint64_t>(v.get<std::int64_t>()));
    return Result<std::uint64_t>::err(
        std::string("expectedRowsAffected must be a non-negative integer, got ") +
        (v.is_number() ? "a " + v.dump() : std::string(v.type_name())));
}

Result<SqlOperation> decode_operation(const Json& item) {
    using R = Result<SqlOperation>;
    SqlOperation op;
    const Json* query = nullptr;
    const Json* values = nullptr;
    const Json* expected = nullptr;
    if (item.is_object()) {
        auto q = item.find("query");
        if (q == item.end()) return R::err("missing field `query`");
        query = &*q;
        if (auto b = item.find("bindValues"); b != item.end()) {
            if (!b->is_array())
                return R::err(std::string("bindValues must be an array, got ") + b->type_name());
            values = &*b;
        }
        // A null expectedRowsAffected means no row-count check, as a null third element does in
        // the array form.
        if (auto e = item.find("expectedRowsAffected"); e != item.end() && !e->is_null()) expected = &*e;
    } else if (item.is_array()) {
        if (item.size() != 3)
            return R::err("an operation given as an array must have 3 elements, got " +
                          std::to_string(item.size()));
        query = &item[0];
        // In the array form bindValues must be an array even when empty; null is refused here.
        if (!item[1].is_array())
            return R::err(std::string("bindValues must be an array, got ") + item[1].type_name());
        values = &item[1];
        if (!item[2].is_null()) expected = &item[2];
    } else {
        return R::err(std::string("invalid type: ") + item.type_name() + ", expected an operation");
    }
    if (!query->is_string()) return R::err(std::string("query must be a string, got ") + query->type_name());
    // The view points into the JSON's own string, which is why that JSON must outlive the run.
    op.query = query->get_ref<const std::string&>();
    if (op.query.find('\0') != std::string_view::npos) return R::err(sql::kNulInQuery);
    if (values) {
        op.values.resize(values->size());
        std::size_t i = 0;
        for (const Json& v : *values) {
            // The first value decode_value rejects marks the operation and stops decoding; the
            // refusal only comes when its turn comes in the transaction, after earlier statements
            // ran.
            if (!sql::decode_value(v, op.values[i++])) {
                op.complexValue = true;
                break;
            }
        }
    }
    if (expected) {
        auto count = decode_expected(*expected);
        if (!count) return R::err(count.error());
        op.expectedRowsAffected = count.value();
    }
    return R::ok(std::move(op));
}

// Interrupts the running statement once the transaction's id is cancelled.
int progress_check(void* id) {
    // A nonzero return makes SQLite interrupt the running statement.
    return cancelled_operations::CANCELLED().contains(*static_cast<const std::string*>(id)) ? 1 : 0;
}

bool id_cancelled(const void* id) {
    return cancelled_operations::CANCELLED().contains(*static_cast<const std::string*>(id));
}

// Sleeps on the runtime's pool for blocking work, so no worker runs the wait.
void blocking_wait(Clock::duration wait) {
    try {
        Runtime::global().spawn_blocking([wait] { std::this_thread::sleep_for(wait); }).get();
    } catch (...) {
        // A failed wait only shortens the pause before the next attempt.
    }
}

// The text of the connection's last failure: the full-disk text when space ran
// out, else SQLite's own. SQLite's text still goes to the diagnostics, so a
// technician sees which write was refused.
std::string failure_text(sqlite3* db) {
    std::string text = sql::database_error(db);
    if (!failed_for_lack_of_space(db)) return text;
    log_error("Transação SQLite recusada por falta de espaço em disco: " + text);
    return kSqliteDiskFull;
}

}  // namespace

bool failed_for_lack_of_space(sqlite3* db) {
    if (!db) return false;
    // Masking with 0xff reduces an extended code to its primary one, so SQLITE_IOERR_WRITE counts
    // as SQLITE_IOERR; an I/O error counts only when the system errno was ENOSPC.
    const int primary = sqlite3_extended_errcode(db) & 0xff;
    if (primary == SQLITE_FULL) return true;
    return primary == SQLITE_IOERR && sqlite3_system_errno(db) == ENOSPC;
}

Result<std::vector<SqlOperation>> decode_sql_operations(const Json& operations) {
    using R = Result<std::vector<SqlOperation>>;
    if (!operations.is_array())
        return R::err(std::string("invalid type: ") + operations.type_name() + ", expected a sequence");
    std::vector<SqlOperation> out;
    out.reserve(operations.size());
    for (std::size_t i = 0; i < operations.size(); ++i) {
        auto op = decode_operation(operations[i]);
        // The position is zero-based, as in "operation 2: missing field `query`".
        if (!op) return R::err("operation " + std::to_string(i) + ": " + op.error());
        out.push_back(std::move(op.value()));
    }
    return R::ok(std::move(out));
}

namespace cancelled_operations {

void CancelledIds::add(const std::string& id) {
    std::lock_guard<std::mutex> guard(mutex_);
    ids_.insert(id);
}

void CancelledIds::remove(const std::string& id) {
    std::lock_guard<std::mutex> guard(mutex_);
    ids_.erase(id);
}

bool CancelledIds::contains(const std::string& id) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return ids_.count(id) != 0;
}

CancelledIds& CANCELLED() {
    // Never deleted, so it stays usable from code that runs during static destruction at exit.
    static CancelledIds* set = new CancelledIds();  // lives as long as the process
    return *set;
}

}  // namespace cancelled_operations

bool operation_cancelled(const std::optional<std::string>& cancellation_id) {
    return cancellation_id && cancelled_operations::CANCELLED().contains(*cancellation_id);
}

Status run_control_instruction(sqlite3* db, const char* instruction,
                               const std::optional<std::string>& cancellation_id) {
    // What "PRAGMA busy_timeout = 0" does, without parsing a statement.
    if (sqlite3_busy_timeout(db, 0) != SQLITE_OK) return fail(sql::database_error(db));
    const auto start = Clock::now();
    for (;;) {
        if (operation_cancelled(cancellation_id)) return fail(kSqliteCancelled);
        if (sqlite3_exec(db, instruction, nullptr, nullptr, nullptr) == SQLITE_OK) return ok();
        if (operation_cancelled(cancellation_id)) return fail(kSqliteCancelled);
        const int code = sqlite3_extended_errcode(db);
        const auto elapsed = Clock::now() - start;
        // Truncation to whole seconds keeps retrying below 5 s: at 4.995 s the count is still 4,
        // and the wait is cut to the 5 ms left.
        if ((code & 0xff) == SQLITE_BUSY &&
            std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() <= 4) {
            const auto left = kLockWaitLimit - elapsed;
            const auto wait = std::min<Clock::duration>(kLockPollInterval, left);
            if (wait > Clock::duration::zero()) blocking_wait(wait);
            continue;
        }
        return fail(failure_text(db));
    }
}

Status rollback_sqlite(sqlite3* db, std::string message) {
    if (db) {
        // The handler goes first so a pending cancel cannot interrupt the ROLLBACK, and the guard
        // is lifted because it refuses transaction-control statements.
        sqlite3_progress_handler(db, 0, nullptr, nullptr);
        sql::guard_reach(db, false);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return fail(std::move(message));
}

Status run_guarded_sqlite_transaction(const std::string& database_path,
                                      const std::vector<SqlOperation>& operations,
                                      const std::optional<std::string>& cancellation_id) {
    const std::filesystem::path folder = std::filesystem::path(database_path).parent_path();
    if (!folder.empty()) {
        if (auto made = create_directories(folder, 0777); !made) return made;
    }

    sql::Connection::Options options;
    options.create_if_missing = true;
    options.busy_timeout_ms = 5000;
    auto opened = sql::Connection::open(database_path, options);
    if (!opened) return fail(opened.error());
    sql::Connection conn = std::move(opened.value());  // closed on every way out
    sqlite3* db = conn.handle();

    // "PRAGMA foreign_keys = ON" and "PRAGMA busy_timeout = 5000" through the
    // C interface: the same settings, without a statement to parse each time.
    int foreign_keys = 0;
    // The last argument receives the setting after the call, so anything but 1 means foreign keys
    // are not on.
    if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &foreign_keys) != SQLITE_OK ||
        foreign_keys != 1)
        return fail(sql::database_error(db));
    // Taking the write lock up front makes a busy database fail here, before any statement has
    // run.
    if (auto s = run_control_instruction(db, "BEGIN IMMEDIATE", cancellation_id); !s) return s;
    // Restores the time-out that run_control_instruction cleared, so the statements themselves
    // wait up to 5 s on locks.
    if (sqlite3_busy_timeout(db, 5000) != SQLITE_OK) return fail(sql::database_error(db));
    if (cancellation_id) {
        // The pointer refers to the caller's string, alive for the whole call; the handler is
        // removed before COMMIT and in rollback_sqlite.
        sqlite3_progress_handler(db, kProgressPeriod, progress_check,
                                 const_cast<std::string*>(&*cancellation_id));
    }

    // The operations are the web client's SQL: they stay within this database,
    // and transaction-control statements among them are refused (a COMMIT,
    // END or ROLLBACK there would end the guarded transaction early and leave
    // statements written by a call that fails; savepoints nest and stay).
    sql::guard_reach(db, true);

    sql::QueryStop stop;
    if (cancellation_id) stop = {id_cancelled, &*cancellation_id, kSqliteCancelled};
    // A text that comes again in the list (the same upsert for several keys)
    // runs on the statement compiled the first time. Declared after the
    // connection, so its statements are finalized before the connection closes.
    sql::StatementCache statements;
    for (const SqlOperation& op : operations) {
        if (operation_cancelled(cancellation_id)) return rollback_sqlite(db, kSqliteCancelled);
        if (op.complexValue) return rollback_sqlite(db, sql::kComplexParameter);
        auto outcome = sql::run_query(db, op.query, op.values, false, stop, &statements);
        if (!outcome) {
            // A statement interrupted by a cancel is reported as a cancel, not as SQLite's
            // interrupt text.
            if (operation_cancelled(cancellation_id)) return rollback_sqlite(db, kSqliteCancelled);
            return rollback_sqlite(db, failed_for_lack_of_space(db) ? failure_text(db) : outcome.error());
        }
        if (operation_cancelled(cancellation_id)) return rollback_sqlite(db, kSqliteCancelled);
        // An UPDATE expected to change 1 row that changed 0 fails the whole transaction with the
        // concurrency text.
        if (op.expectedRowsAffected &&
            *op.expectedRowsAffected != static_cast<std::uint64_t>(outcome.value().changes))
            return rollback_sqlite(db, kSqliteConcurrencyFailure);
    }

    // A cancel that arrives once the commit is under way must not interrupt it.
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    sql::guard_reach(db, false);
    // A failed COMMIT, busy past 5 s or out of space, is followed by ROLLBACK so the transaction
    // does not stay open.
    if (auto s = run_control_instruction(db, "COMMIT", cancellation_id); !s)
        return rollback_sqlite(db, s.error());
    return ok();
}

void register_sqlite_transaction_commands(CommandTable& table) {
    table.add(Command{"execute_sqlite_transaction", RunMode::Task, [](const Json& args, CommandContext& ctx) {
                          const std::string cmd = "execute_sqlite_transaction";
                          auto operations = decode_sql_operations(arg_array(args, cmd, "operations"));
                          if (!operations) refuse_argument(cmd, "operations", operations.error());
                          const auto id = arg_opt_string(args, cmd, "cancellationId");
                          const Storage& storage = ctx.storage();
                          // The storage paths are checked before any folder or file is created.
                          if (auto paths = validate_database_paths(storage); !paths)
                              return Outcome::failure(paths.error());
                          auto done = run_guarded_sqlite_transaction(storage.databasePath.string(),
                                                                     operations.value(), id);
                          return done ? Outcome::success(nullptr) : Outcome::failure(done.error());
                      }});
    table.add(Command{"cancel_sqlite_operation", RunMode::Quick, [](const Json& args, CommandContext&) {
                          // Added ids stay until released, so a run started later with this id
                          // fails at its first check, before taking the write lock.
                          cancelled_operations::CANCELLED().add(
                              arg_string(args, "cancel_sqlite_operation", "cancellationId"));
                          return Outcome::success(nullptr);
                      }});
    table.add(Command{"release_sqlite_operation", RunMode::Quick, [](const Json& args, CommandContext&) {
                          cancelled_operations::CANCELLED().remove(
                              arg_string(args, "release_sqlite_operation", "cancellationId"));
                          return Outcome::success(nullptr);
                      }});
}

}  // namespace mx
