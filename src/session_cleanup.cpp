/*
 * Ends the native app's session in the local database file in one immediate write transaction:
 * every unfinished representation log row gets an audit time as its end, the session table is
 * emptied, then the work commits. The audit time is SQLite's clock in epoch milliseconds, shifted
 * by a central/local clock pair from the settings table when one is stored, then formatted by
 * strftime. Each table is first looked up in sqlite_master, so a database lacking one is cleaned
 * of what it has.
 */
#include "session_cleanup.hpp"

#include <sys/stat.h>

#include <cmath>
#include <optional>

#include "platform/json.hpp"
#include "platform/sql_bridge.hpp"

namespace mx {
namespace {

// The database layer's text: "error returned from database: (code: N) message".
std::string db_error(sqlite3* db) { return sql::database_error(db); }

// Runs one statement returning a single integer (or nullopt on failure).
Result<long long> query_int(sqlite3* db, const char* sql) {
    // A statement that fails to prepare or steps to no row fails with the connection's error text;
    // only the first column of the first row is read.
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
        return Result<long long>::err(db_error(db));
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW) {
        std::string e = db_error(db);
        sqlite3_finalize(stmt);
        return Result<long long>::err(e);
    }
    long long v = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return Result<long long>::ok(v);
}

// True when a table of exactly that name is listed; views or indexes of that name do not count.
Result<bool> table_exists(sqlite3* db, const char* name) {
    std::string sql =
        std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '") + name + "'";
    auto r = query_int(db, sql.c_str());
    if (!r) return Result<bool>::err(r.error());
    return Result<bool>::ok(r.value() > 0);
}

Status exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string message =
            sql::database_error(sqlite3_extended_errcode(db), err ? err : sqlite3_errmsg(db));
        sqlite3_free(err);
        return fail(message);
    }
    return ok();
}

std::optional<double> json_number(const Json& v) {
    if (v.is_number()) return v.get<double>();
    return std::nullopt;
}

// Runs inside the BEGIN IMMEDIATE opened by clear_native_session and ends it with COMMIT; any
// failure returns early and the caller rolls back, so both changes land or neither does.
Status run_cleanup(sqlite3* db) {
    auto has_log = table_exists(db, "log_representacoes");
    if (!has_log) return fail(has_log.error());
    if (has_log.value()) {
        auto when = native_audit_timestamp(db);
        if (!when) return fail(when.error());
        sqlite3_stmt* stmt = nullptr;
        // The CASE keeps the end no earlier than the start: a row started at 12:00:05 with an
        // audit time of 12:00:00 is closed at 12:00:05. julianday lets differently formatted texts
        // compare as times.
        const char* sql =
            "UPDATE log_representacoes SET finalizado_em = CASE WHEN julianday(iniciado_em) > julianday(?1) "
            "THEN iniciado_em ELSE ?1 END WHERE finalizado_em IS NULL";
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return fail(db_error(db));
        sqlite3_bind_text(stmt, 1, when.value().c_str(), -1, SQLITE_TRANSIENT);
        int rc = sqlite3_step(stmt);
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) return fail(db_error(db));
    }
    auto has_sessions = table_exists(db, "sessao_usuario");
    if (!has_sessions) return fail(has_sessions.error());
    if (has_sessions.value()) {
        auto st = exec(db, "DELETE FROM sessao_usuario");
        if (!st) return st;
    }
    return exec(db, "COMMIT");
}

}  // namespace

Result<std::string> native_audit_timestamp(sqlite3* db) {
    using R = Result<std::string>;
    sqlite3_stmt* stmt = nullptr;
    // 2440587.5 is the Julian day of the Unix epoch, so this yields milliseconds since 1970 as a
    // double, fractions included.
    if (sqlite3_prepare_v2(db, "SELECT (julianday('now') - 2440587.5) * 86400000.0", -1, &stmt, nullptr) !=
        SQLITE_OK)
        return R::err(db_error(db));
    if (sqlite3_step(stmt) != SQLITE_ROW) {
        std::string e = db_error(db);
        sqlite3_finalize(stmt);
        return R::err(e);
    }
    double t = sqlite3_column_double(stmt, 0);
    sqlite3_finalize(stmt);

    auto has_settings = table_exists(db, "configuracoes_locais");
    if (!has_settings) return R::err(has_settings.error());
    if (has_settings.value()) {
        if (sqlite3_prepare_v2(
                db, "SELECT valor FROM configuracoes_locais WHERE chave = 'referencia_relogio_central'", -1,
                &stmt, nullptr) != SQLITE_OK)
            return R::err(db_error(db));
        int rc = sqlite3_step(stmt);
        // No row or a NULL value leaves t unshifted, as does any text that does not parse to an
        // object with numeric central and local.
        if (rc == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
            const unsigned char* text = sqlite3_column_text(stmt, 0);
            std::string valor = text ? reinterpret_cast<const char*>(text) : "";
            Json ref = parse_json_text(valor).value;
            if (ref.is_object() && ref.contains("central") && ref.contains("local")) {
                auto central = json_number(ref["central"]);
                auto local = json_number(ref["local"]);
                if (central && local) {
                    // Moves the local reading onto the central clock: with central 1000, local 400
                    // and t 10000 the result is 10600; a non-finite result is dropped.
                    double shifted = *central + t - *local;
                    if (std::isfinite(shifted)) t = shifted;
                }
            }
        } else if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            std::string e = db_error(db);
            sqlite3_finalize(stmt);
            return R::err(e);
        }
        sqlite3_finalize(stmt);
    }

    // If strftime gives NULL for the bound milliseconds, the current time is formatted instead, so
    // the answer is never NULL.
    const char* fmt =
        "SELECT COALESCE(strftime('%Y-%m-%dT%H:%M:%fZ', ? / 1000.0, 'unixepoch'), "
        "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))";
    if (sqlite3_prepare_v2(db, fmt, -1, &stmt, nullptr) != SQLITE_OK) return R::err(db_error(db));
    sqlite3_bind_double(stmt, 1, t);
    if (sqlite3_step(stmt) != SQLITE_ROW) {
        std::string e = db_error(db);
        sqlite3_finalize(stmt);
        return R::err(e);
    }
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    std::string out = text ? reinterpret_cast<const char*>(text) : "";
    sqlite3_finalize(stmt);
    return R::ok(out);
}

Status clear_native_session(const std::filesystem::path& database_path) {
    struct stat st;
    // A missing path or one that is not a regular file means nothing to clean; the call succeeds
    // and creates nothing, as the open below also lacks SQLITE_OPEN_CREATE.
    if (::stat(database_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ok();

    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(database_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string e = db ? db_error(db) : sql::database_error(rc, sqlite3_errstr(rc));
        sqlite3_close(db);
        return fail(e);
    }
    // Lets BEGIN IMMEDIATE wait up to 5 s for another writer before failing busy.
    sqlite3_busy_timeout(db, 5000);
    auto begun = exec(db, "BEGIN IMMEDIATE");
    if (!begun) {
        sqlite3_close(db);
        return begun;
    }
    auto done = run_cleanup(db);
    if (!done) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return fail("Falha ao encerrar sessão e auditoria: " + done.error());
    }
    if (sqlite3_close(db) != SQLITE_OK) return fail(db_error(db));
    return ok();
}

}  // namespace mx
