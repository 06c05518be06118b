/*
 * Tests clear_native_session against SQLite files built on disk for each case. It must leave a
 * missing path alone, delete every row of sessao_usuario, and close open rows of
 * log_representacoes at a time taken from the central-clock reference in configuracoes_locais,
 * falling back to the database's own clock when that reference is bad. Each case creates its file
 * through make_db, runs the cleanup, and reads the results back through scalar, which opens a
 * fresh connection and so sees only committed data. Failing cases check the exact error text and
 * that nothing changed, including when another connection holds the write lock.
 */
#include "session_cleanup.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>

#include "test_support.hpp"

using mx::testing::TempDir;

namespace {

// Kept void because gtest's ASSERT macros return from the enclosing function. A failing statement
// stops the caller's setup and prints SQLite's message, or an empty string when none was set.
void exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
}

// Returns the first column of the first row as text. No row and a NULL value both give "", so
// callers cannot tell them apart.
std::string scalar(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// Every test database is named mirtande.sqlite inside its own temporary folder, so tests never
// share a file.
std::filesystem::path make_db(const TempDir& dir, const std::string& schema) {
    auto file = dir / "mirtande.sqlite";
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    exec(db, schema);
    sqlite3_close(db);
    return file;
}

// Base schema shared by the tests. Two session rows are seeded so that a count of 0 afterwards
// shows the deletion happened.
const char* kTables =
    "CREATE TABLE sessao_usuario (id TEXT PRIMARY KEY, usuario_id TEXT);"
    "CREATE TABLE log_representacoes (id TEXT PRIMARY KEY, iniciado_em TEXT NOT NULL, finalizado_em TEXT);"
    "CREATE TABLE configuracoes_locais (chave TEXT PRIMARY KEY, valor TEXT);"
    "INSERT INTO sessao_usuario VALUES ('s1', 'u1'), ('s2', 'u2');";

}  // namespace

TEST(ClearNativeSession, MissingDatabaseNeedsNothing) {
    TempDir dir;
    // A missing file counts as success, and the check after it shows nothing was created.
    EXPECT_TRUE(mx::clear_native_session(dir / "mirtande.sqlite"));
    EXPECT_FALSE(std::filesystem::exists(dir / "mirtande.sqlite"));
    // A folder in its place is not a regular file either.
    std::filesystem::create_directory(dir / "folder.sqlite");
    EXPECT_TRUE(mx::clear_native_session(dir / "folder.sqlite"));
}

TEST(ClearNativeSession, DeletesSessionsAndClosesRepresentationsAtTheCentralTime) {
    TempDir dir;
    // Central clock 10 days ahead of the local clock; one record began after
    // the audit time, one long before, one already closed.
    auto file =
        make_db(dir, std::string(kTables) +
                         "INSERT INTO configuracoes_locais VALUES ('referencia_relogio_central',"
                         " json_object('central', (julianday('now') - 2440587.5) * 86400000.0 + 864000000,"
                         " 'local', (julianday('now') - 2440587.5) * 86400000.0));"
                         "INSERT INTO log_representacoes VALUES ('old', '2020-01-01T00:00:00.000Z', NULL),"
                         " ('future', '2999-01-01T00:00:00.000Z', NULL),"
                         " ('closed', '2020-01-01T00:00:00.000Z', '2020-01-02T00:00:00.000Z');");
    // The reference stores both times in milliseconds since the Unix epoch, computed as (julianday
    // - 2440587.5) * 86400000. Central exceeds local by 864000000 ms, which is 864000000 /
    // 86400000 = 10 days, so the audit time is the current time plus 10 days.
    auto st = mx::clear_native_session(file);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(scalar(file, "SELECT COUNT(*) FROM sessao_usuario"), "0");
    // A row that started after the audit time is not left open: it ends at its own iniciado_em, so
    // finalizado_em never falls before the start.
    EXPECT_EQ(scalar(file, "SELECT finalizado_em FROM log_representacoes WHERE id = 'future'"),
              "2999-01-01T00:00:00.000Z");
    // A row already closed keeps its end.
    EXPECT_EQ(scalar(file, "SELECT finalizado_em FROM log_representacoes WHERE id = 'closed'"),
              "2020-01-02T00:00:00.000Z");
    std::string ended = scalar(file, "SELECT finalizado_em FROM log_representacoes WHERE id = 'old'");
    // About ten days after now, formatted with milliseconds and Z.
    EXPECT_EQ(scalar(file, "SELECT CAST(round(julianday('" + ended + "') - julianday('now')) AS INTEGER)"),
              "10");
    // 24 characters is the length of YYYY-MM-DDTHH:MM:SS.sssZ, the same shape as the seeded
    // timestamps.
    EXPECT_EQ(ended.size(), 24u);
    EXPECT_EQ(ended.back(), 'Z');
}

TEST(ClearNativeSession, BadClockReferenceFallsBackToDatabaseTime) {
    // Three broken references: text that is not JSON, a central value that is not a number, and
    // two finite numbers whose difference, 1e308 - (-1e308), overflows to infinity. Each must fall
    // back to the database's current time instead of failing.
    for (const std::string valor :
         {"not json", "{\"central\":\"x\",\"local\":1}", "{\"central\":1e308,\"local\":-1e308}"}) {
        TempDir dir;
        auto file = make_db(
            dir, std::string(kTables) +
                     "INSERT INTO configuracoes_locais VALUES ('referencia_relogio_central', '" + valor +
                     "'); INSERT INTO log_representacoes VALUES ('r', '2020-01-01T00:00:00.000Z', NULL);");
        auto st = mx::clear_native_session(file);
        ASSERT_TRUE(st) << valor << ": " << st.error();
        std::string ended = scalar(file, "SELECT finalizado_em FROM log_representacoes");
        // 0.01 of a day is 864 seconds. That is a wide margin around the database's now, yet it
        // still rules out the ten-day shift.
        EXPECT_EQ(scalar(file, "SELECT abs(julianday('" + ended + "') - julianday('now')) < 0.01"), "1")
            << valor << " " << ended;
    }
}

TEST(ClearNativeSession, WorksWithPartialSchemas) {
    TempDir a;
    auto only_sessions =
        make_db(a, "CREATE TABLE sessao_usuario (id TEXT); INSERT INTO sessao_usuario VALUES ('x');");
    // A database with only sessao_usuario is cleaned without error, and the missing tables are
    // skipped.
    ASSERT_TRUE(mx::clear_native_session(only_sessions));
    EXPECT_EQ(scalar(only_sessions, "SELECT COUNT(*) FROM sessao_usuario"), "0");
    TempDir b;
    auto none = make_db(b, "CREATE TABLE outra (x);");
    // A database with none of the expected tables also succeeds.
    EXPECT_TRUE(mx::clear_native_session(none));
}

TEST(ClearNativeSession, FailuresKeepEverything) {
    {
        TempDir dir;
        auto file = dir / "mirtande.sqlite";
        // 4096 bytes of text make SQLite fail with code 26, SQLITE_NOTADB. The message has no
        // prefix, which shows the failure comes before the transaction starts.
        mx::testing::write_text(file, std::string(4096, 'x'));
        auto st = mx::clear_native_session(file);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), "error returned from database: (code: 26) file is not a database");
    }
    {
        // A statement inside the transaction fails: rolled back, with the prefix.
        TempDir dir;
        auto file = make_db(dir,
                            "CREATE TABLE sessao_usuario (id TEXT); INSERT INTO sessao_usuario VALUES ('x');"
                            "CREATE TABLE log_representacoes (id TEXT);");
        auto st = mx::clear_native_session(file);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(),
                  "Falha ao encerrar sessão e auditoria: error returned from database: (code: 1) no such "
                  "column: iniciado_em");
        // The session row deleted earlier in the same transaction is back, so the delete and the
        // update commit together or not at all.
        EXPECT_EQ(scalar(file, "SELECT COUNT(*) FROM sessao_usuario"), "1");
    }
}

TEST(ClearNativeSession, GivesUpWhenAnotherWriterHoldsTheFileLongerThanFiveSeconds) {
    TempDir dir;
    auto file = make_db(dir, kTables);
    sqlite3* holder = nullptr;
    sqlite3_open(file.c_str(), &holder);
    // BEGIN IMMEDIATE holds the write lock on this connection until the ROLLBACK below, so the
    // cleanup can only wait.
    exec(holder, "BEGIN IMMEDIATE");
    auto started = std::chrono::steady_clock::now();
    auto st = mx::clear_native_session(file);
    auto waited = std::chrono::steady_clock::now() - started;
    // The lock is released only after the timing, so the measured wait is the cleanup's own.
    exec(holder, "ROLLBACK");
    sqlite3_close(holder);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "error returned from database: (code: 5) database is locked");
    // The 4500 ms lower bound shows the cleanup waits about five seconds for the lock rather than
    // failing at once. Code 5 is SQLITE_BUSY.
    EXPECT_GE(waited, std::chrono::milliseconds(4500));
    // Both seeded sessions remain after the failed attempt.
    EXPECT_EQ(scalar(file, "SELECT COUNT(*) FROM sessao_usuario"), "2");
}
