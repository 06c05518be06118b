/*
 * Tests execute_sqlite_transaction, which runs a list of operations in one guarded transaction on
 * the station's database file, together with the cancel and release commands that stop it by id.
 * Each operation is a query with bind values and an optional expected row count. The whole list is
 * decoded before anything opens, then run in order, and a failure, a count mismatch or a
 * cancellation rolls all of it back. Calls go through the real dispatcher, and results are read
 * from outside with RawDb. The tests cover decoding, binding by JSON type, row-count guards,
 * refused control and reach-beyond statements, waiting for and giving up on the write lock,
 * cancellation, concurrent calls and a full disk on a small tmpfs.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "sqlite_test_helpers.hpp"

using namespace mx;
using namespace mx::testing;

namespace {

class GuardedTransaction : public ::testing::Test {
protected:
    // Each test starts from table t, whose untyped column v keeps each value as bound, and from
    // counter, which holds one row with n = 0.
    void SetUp() override {
        storage = storage_in(dir.path());
        RawDb db(storage.databasePath);
        ASSERT_TRUE(
            db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v); "
                    "CREATE TABLE counter (id INTEGER PRIMARY KEY, n INTEGER NOT NULL); "
                    "INSERT INTO counter VALUES (1, 0);"));
    }
    // cancellationId is sent only when given, so most calls carry none.
    Outcome run(const Json& operations, const Json& id = nullptr) {
        Json args = {{"operations", operations}};
        if (!id.is_null()) args["cancellationId"] = id;
        return call(table, storage, "execute_sqlite_transaction", args);
    }
    // Starts the operations with `id`, cancels the id 200 ms later, releases it
    // once answered; gives the answer and the seconds it took after the cancel.
    std::pair<Outcome, double> run_then_cancel(const Json& operations, const std::string& id) {
        auto pending = start_call(table, storage, "execute_sqlite_transaction",
                                  {{"operations", operations}, {"cancellationId", id}});
        // The 200 ms pause lets the call reach the lock wait or the running statement before the
        // cancel arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto cancelled_at = std::chrono::steady_clock::now();
        EXPECT_TRUE(call(table, storage, "cancel_sqlite_operation", {{"cancellationId", id}}).ok);
        Outcome o = pending.get();
        const double answered_in = seconds_since(cancelled_at);
        // Releasing after the answer keeps the id from staying cancelled for later calls.
        call(table, storage, "release_sqlite_operation", {{"cancellationId", id}});
        return {o, answered_in};
    }
    // A new RawDb on each call sees only committed rows.
    std::string rows_of_t() { return RawDb(storage.databasePath).scalar("SELECT count(*) FROM t"); }

    TempDir dir;
    Storage storage;
    CommandTable table = database_commands();
};

TEST(GuardedTransactionDecoding, MalformedOperationRefusesWholeCallBeforeOpeningAnything) {
    struct Case {
        const char* label;
        Json operation;
    };
    // Each case breaks one rule. The array form needs exactly three elements, and bindValues must
    // be an array when present. An expected count must be a non-negative whole number written as
    // an integer, so 1.0 is refused. query must be a string.
    const std::vector<Case> refused = {
        {"array of two", Json::array({"SELECT 1", Json::array()})},
        {"array of four", Json::array({"SELECT 1", Json::array(), nullptr, nullptr})},
        {"bindValues null", {{"query", "SELECT 1"}, {"bindValues", nullptr}}},
        {"bindValues object", {{"query", "SELECT 1"}, {"bindValues", Json::object()}}},
        {"array bindValues null", Json::array({"SELECT 1", nullptr, nullptr})},
        {"negative count", {{"query", "SELECT 1"}, {"expectedRowsAffected", -1}}},
        {"fractional count", {{"query", "SELECT 1"}, {"expectedRowsAffected", 1.5}}},
        {"count written as 1.0", {{"query", "SELECT 1"}, {"expectedRowsAffected", 1.0}}},
        {"count as string", {{"query", "SELECT 1"}, {"expectedRowsAffected", "1"}}},
        {"count as boolean", {{"query", "SELECT 1"}, {"expectedRowsAffected", true}}},
        {"query missing", {{"bindValues", Json::array()}}},
        {"query not a string", {{"query", 7}}},
        {"operation is a string", "SELECT 1"},
        // SQLite reads a text only up to a NUL: refused before anything opens.
        {"NUL in the query", {{"query", std::string("INSERT INTO x VALUES (1);\0 DROP TABLE x", 39)}}},
    };
    TempDir dir;
    // The storage sits inside folders that do not exist. Opening the database would create them,
    // which the check after the loop rules out.
    const Storage storage = storage_in(dir.path() / "never" / "made");
    const CommandTable table = database_commands();
    for (const auto& c : refused) {
        // A valid operation first: nothing of the list may run.
        Json ops = Json::array({op("CREATE TABLE x (a)"), c.operation});
        Outcome o = call(table, storage, "execute_sqlite_transaction", {{"operations", ops}});
        EXPECT_FALSE(o.ok) << c.label;
        EXPECT_NE(o.error.find("invalid args `operations`"), std::string::npos) << c.label << ": " << o.error;
        EXPECT_NE(o.error.find("operation 1"), std::string::npos) << c.label << ": " << o.error;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "never")) << "a refused call created files";

    // An operations value that is not an array, and a cancellationId that is not a string, are
    // also refused before anything opens.
    Outcome not_array = call(table, storage, "execute_sqlite_transaction", {{"operations", "SELECT 1"}});
    EXPECT_FALSE(not_array.ok);
    Outcome bad_id = call(table, storage, "execute_sqlite_transaction",
                          {{"operations", Json::array()}, {"cancellationId", 5}});
    EXPECT_FALSE(bad_id.ok);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "never"));
}

TEST(GuardedTransactionDecoding, AcceptedForms) {
    // Accepted forms: a three-element array, null for no expected count, an extra key that is
    // ignored, and the largest unsigned 64-bit count.
    const Json operations = Json::array({
        Json::array({"UPDATE t SET v = ?", Json::array({1}), 2}),
        Json::array({"SELECT 1", Json::array(), nullptr}),
        {{"query", "SELECT 2"}, {"expectedRowsAffected", nullptr}, {"extra", "ignored"}},
        {{"query", "SELECT 3"},
         {"bindValues", Json::array({Json::array({1})})}},  // refused later, when bound
        {{"query", "SELECT 4"}, {"expectedRowsAffected", 18446744073709551615ull}},
    });
    auto decoded = decode_sql_operations(operations);  // views into `operations`
    ASSERT_TRUE(decoded) << decoded.error();
    const auto& ops = decoded.value();
    ASSERT_EQ(ops.size(), 5u);
    EXPECT_EQ(ops[0].query, "UPDATE t SET v = ?");
    ASSERT_EQ(ops[0].values.size(), 1u);
    EXPECT_EQ(std::get<std::int64_t>(ops[0].values[0]), 1);
    // A plain integer is held as std::int64_t and leaves complexValue false.
    EXPECT_FALSE(ops[0].complexValue);
    EXPECT_EQ(ops[0].expectedRowsAffected, 2u);
    EXPECT_FALSE(ops[1].expectedRowsAffected);
    EXPECT_FALSE(ops[2].expectedRowsAffected);
    EXPECT_TRUE(ops[2].values.empty());
    // A nested array is only flagged at decode time, so its refusal comes when it is bound.
    EXPECT_TRUE(ops[3].complexValue);
    // 18446744073709551615 is the largest unsigned 64-bit value, and decoding keeps it exactly.
    EXPECT_EQ(ops[4].expectedRowsAffected, 18446744073709551615ull);
}

TEST_F(GuardedTransaction, BindsScalarsByJsonTypeWithoutConversion) {
    // Column without affinity: SQLite keeps each value as bound.
    Json values = Json::parse(
        R"([null, true, false, 42, -1, 9223372036854775807, 9223372036854775808, 1.5, 1e3, "42"])");
    Json ops = Json::array();
    for (std::size_t i = 0; i < values.size(); ++i)
        ops.push_back(op("INSERT INTO t (id, v) VALUES (?, ?)", Json::array({i, values[i]}), 1));
    Outcome o = run(ops);
    ASSERT_TRUE(o.ok) << o.error;
    // A successful transaction answers null.
    EXPECT_TRUE(o.value.is_null());

    RawDb db(storage.databasePath);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"null", "NULL"},
        {"integer", "1"},
        {"integer", "0"},
        {"integer", "42"},
        {"integer", "-1"},
        {"integer", "9223372036854775807"},
        {"real", "9.22337203685478e+18"},
        {"real", "1.5"},
        {"real", "1000.0"},
        {"text", "42"},
    };
    // Booleans become the integers 1 and 0, 2^63 becomes the real 9.22337203685478e+18, 1e3 stays
    // real as 1000.0, and "42" stays text, so the binding converts nothing.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::string where = " FROM t WHERE id = " + std::to_string(i);
        EXPECT_EQ(db.scalar("SELECT typeof(v)" + where), expected[i].first) << "value " << values[i].dump();
        EXPECT_EQ(db.scalar("SELECT v" + where), expected[i].second) << "value " << values[i].dump();
    }
}

TEST_F(GuardedTransaction, ComplexValueFailsAndWritesNothing) {
    for (const Json& complex : {Json::array({1}), Json{{"a", 1}}}) {
        // The plain insert comes first, so a count of 0 afterwards shows it was rolled back.
        Outcome o = run(Json::array({op("INSERT INTO t (v) VALUES (1)"),
                                     op("INSERT INTO t (v) VALUES (?)", Json::array({complex}))}));
        EXPECT_FALSE(o.ok);
        // An array and an object give the same message.
        EXPECT_EQ(o.error, "Parâmetro SQLite complexo não é permitido");
    }
    EXPECT_EQ(rows_of_t(), "0");
}

TEST_F(GuardedTransaction, ExpectedRowCountsGuardTheWholeList) {
    // The trigger makes each update write two rows into audit. A count that included trigger rows
    // would be 3 instead of 1.
    RawDb(storage.databasePath)
        .exec(
            "CREATE TABLE audit (x); "
            "CREATE TRIGGER t_audit AFTER UPDATE ON t BEGIN "
            "INSERT INTO audit VALUES (1); INSERT INTO audit VALUES (2); END;");
    // Counts are the statement's own rows: not the trigger's, and zero for a
    // statement that changes nothing even after one that did.
    Outcome passes = run(Json::array({
        op("INSERT INTO t (id, v) VALUES (1, 'a'), (2, 'b')", Json::array(), 2),
        op("UPDATE t SET v = 'c' WHERE id = 1", Json::array(), 1), op("SELECT * FROM t", Json::array(), 0),
        op("UPDATE t SET v = 'z' WHERE id = 99", Json::array(), 0),
        op("CREATE TABLE other (a)", Json::array(), 0),
        op("DELETE FROM t WHERE id = 2"),  // no count compared
    }));
    // The SELECT and the CREATE TABLE both expect 0 because neither changes rows. The update on id
    // 99 also counts 0, even right after an update that changed one row.
    ASSERT_TRUE(passes.ok) << passes.error;
    // Two rows inserted and one deleted by the last operation leave 1.
    EXPECT_EQ(rows_of_t(), "1");

    Outcome fails = run(Json::array({
        op("INSERT INTO t (id, v) VALUES (5, 'x')", Json::array(), 1),
        op("UPDATE counter SET n = n + 1 WHERE id = 1", Json::array(), 1),
        op("UPDATE t SET v = 'z' WHERE id = 99", Json::array(), 1),
    }));
    EXPECT_FALSE(fails.ok);
    // The third operation changes 0 rows against an expected 1, which is reported as this
    // concurrency failure.
    EXPECT_EQ(fails.error, "Falha de concorrência na transação SQLite.");
    RawDb db(storage.databasePath);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM t WHERE id = 5"), "0");
    // Both earlier operations matched their counts, yet both were rolled back.
    EXPECT_EQ(db.scalar("SELECT n FROM counter"), "0");
}

TEST_F(GuardedTransaction, StatementFailuresCarrySqliteTextAndRollBack) {
    // The trigger aborts any insert of 'x'. That gives SQLite's trigger constraint code 1811 along
    // with the trigger's own message.
    RawDb(storage.databasePath)
        .exec(
            "CREATE TRIGGER no_x BEFORE INSERT ON t WHEN NEW.v = 'x' "
            "BEGIN SELECT RAISE(ABORT, 'Registros de auditoria de override são imutáveis'); END;");
    struct Case {
        Json failing;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {op("INSERT INTO t (v) VALUES ('x')"),
         "error returned from database: (code: 1811) Registros de auditoria de override são imutáveis"},
        {op("INSERT INTO nowhere VALUES (1)"),
         "error returned from database: (code: 1) no such table: nowhere"},
        {op("INSERT INTO t (id) VALUES (1)"),
         "error returned from database: (code: 1555) UNIQUE constraint failed: t.id"},
    };
    // Seeded outside the runs, so the insert of id 1 fails with the primary-key code 1555.
    RawDb(storage.databasePath).exec("INSERT INTO t (id, v) VALUES (1, 'kept')");
    for (const auto& c : cases) {
        // Each run first sets n to 7, and the rollback of that update is checked after the loop.
        Outcome o = run(Json::array({op("UPDATE counter SET n = 7"), c.failing}));
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.error, c.expected);
    }
    // n is still 0, so every failing run undid the update before it.
    EXPECT_EQ(RawDb(storage.databasePath).scalar("SELECT n FROM counter"), "0");
}

TEST_F(GuardedTransaction, RepeatedTextRunsAgainWithItsOwnValuesAndCounts) {
    const char* upsert = "INSERT INTO t (id, v) VALUES (?, ?) ON CONFLICT(id) DO UPDATE SET v = excluded.v";
    const char* bump = "UPDATE counter SET n = n + ? WHERE id = ?";
    // The same texts again and again: each run takes its own values, counts
    // only its own rows, and a repeated select answers nothing stale.
    Outcome passes = run(Json::array({
        op(upsert, Json::array({1, "a"}), 1),
        op(bump, Json::array({2, 1}), 1),
        op(upsert, Json::array({2, "b"}), 1),
        op(bump, Json::array({3, 99}), 0),
        op(upsert, Json::array({1, "c"}), 1),
        op("SELECT 1; UPDATE counter SET n = n + 10", Json::array(), 1),
        op("SELECT 1; UPDATE counter SET n = n + 10", Json::array(), 1),
        op(bump, Json::array({5, 1}), 1),
    }));
    // Worked count: the first bump adds 2 to row 1, the bump on id 99 changes nothing, each of the
    // two texts ending in UPDATE adds 10 (their expected 1 counts the UPDATE, not the SELECT), and
    // the last bump adds 5, giving n = 2 + 10 + 10 + 5 = 27. Row 1 is rewritten from a to c.
    ASSERT_TRUE(passes.ok) << passes.error;
    RawDb db(storage.databasePath);
    EXPECT_EQ(db.scalar("SELECT group_concat(id || v, ',') FROM (SELECT * FROM t ORDER BY id)"), "1c,2b");
    EXPECT_EQ(db.scalar("SELECT n FROM counter"), "27");

    // A repeated text that fails on its second run (wrong value count, then a
    // constraint) still fails with its own text and writes nothing.
    const char* insert = "INSERT INTO t (id, v) VALUES (?, ?)";
    struct Case {
        Json second;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {op(insert, Json::array({10})), "A instrução SQLite usa 2 parâmetro(s), mas recebeu 1 valor(es)."},
        {op(insert, Json::array({1, "again"})),
         "error returned from database: (code: 1555) UNIQUE constraint failed: t.id"},
    };
    for (const auto& c : cases) {
        // Each run inserts row 3 and bumps counter by 1 before the failing third operation.
        Outcome o = run(
            Json::array({op(insert, Json::array({3, "x"}), 1), op(bump, Json::array({1, 1}), 1), c.second}));
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.error, c.expected);
    }
    EXPECT_EQ(db.scalar("SELECT count(*) FROM t"), "2");
    // Row 3 and the bump were undone both times.
    EXPECT_EQ(db.scalar("SELECT n FROM counter"), "27");
}

TEST_F(GuardedTransaction, ControlStatementsAmongTheOperationsAreRefusedAndWriteNothing) {
    // A COMMIT, END or ROLLBACK in the list would end the guarded transaction
    // early: what ran before it (or after it, outside any transaction) would
    // stay written while the call fails.
    for (const char* control : {"COMMIT", "END TRANSACTION", "ROLLBACK", "BEGIN"}) {
        // Inserts before and after the control statement. The refusal must leave neither of them.
        Outcome o = run(Json::array({op("INSERT INTO t (v) VALUES ('before')"), op(control),
                                     op("INSERT INTO t (v) VALUES ('after')")}));
        EXPECT_FALSE(o.ok) << control;
        // Code 23 is SQLite's authorization-denied result, so the control statement is refused
        // before it runs.
        EXPECT_NE(o.error.find("error returned from database: (code: 23)"), std::string::npos)
            << control << ": " << o.error;
        EXPECT_EQ(rows_of_t(), "0") << control;
    }
    // Savepoints nest inside the transaction and stay allowed.
    Outcome nested =
        run(Json::array({op("SAVEPOINT s"), op("INSERT INTO t (v) VALUES (1)"), op("RELEASE s")}));
    EXPECT_TRUE(nested.ok) << nested.error;
    EXPECT_EQ(rows_of_t(), "1");
}

TEST_F(GuardedTransaction, EmptyListCommitsAndFirstTransactionCreatesFileAndFolder) {
    // An empty list opens the database, commits nothing and succeeds.
    EXPECT_TRUE(run(Json::array()).ok);

    const Storage fresh = storage_in(dir.path() / "a" / "b");
    // A null cancellationId is treated the same as none.
    Outcome o = call(table, fresh, "execute_sqlite_transaction",
                     {{"operations", Json::array({op("CREATE TABLE k (a)")})}, {"cancellationId", nullptr}});
    ASSERT_TRUE(o.ok) << o.error;
    ASSERT_TRUE(std::filesystem::exists(fresh.databasePath));
    // The new file is created with the default rollback journal, and the transaction does not
    // switch it to WAL.
    EXPECT_EQ(RawDb(fresh.databasePath).scalar("PRAGMA journal_mode"), "delete");
}

TEST_F(GuardedTransaction, CancelledIdFailsUntilReleased) {
    // Cancelling twice succeeds, and an id can be cancelled before any call has used it.
    ASSERT_TRUE(call(table, storage, "cancel_sqlite_operation", {{"cancellationId", "c-1"}}).ok);
    ASSERT_TRUE(call(table, storage, "cancel_sqlite_operation", {{"cancellationId", "c-1"}}).ok);
    // A call under a cancelled id fails with the cancellation message and runs nothing.
    Outcome o = run(Json::array({op("INSERT INTO t (v) VALUES (1)")}), "c-1");
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, "Operação SQLite cancelada.");
    EXPECT_EQ(rows_of_t(), "0");

    // Another id, or none, is unaffected; one release removes the id.
    EXPECT_TRUE(run(Json::array({op("INSERT INTO t (v) VALUES (1)")}), "c-2").ok);
    ASSERT_TRUE(call(table, storage, "release_sqlite_operation", {{"cancellationId", "c-1"}}).ok);
    // Releasing an unknown id is not an error.
    ASSERT_TRUE(call(table, storage, "release_sqlite_operation", {{"cancellationId", "unknown"}}).ok);
    // After release, the same id runs normally again.
    EXPECT_TRUE(run(Json::array({op("INSERT INTO t (v) VALUES (2)")}), "c-1").ok);
    EXPECT_EQ(rows_of_t(), "2");
}

TEST_F(GuardedTransaction, WaitsForTheWriteLockThenProceeds) {
    // The holder keeps the write lock for 400 ms before committing.
    RawDb holder(storage.databasePath);
    ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE"));
    const auto start = std::chrono::steady_clock::now();
    auto pending = start_call(table, storage, "execute_sqlite_transaction",
                              {{"operations", Json::array({op("INSERT INTO t (v) VALUES (1)")})}});
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_TRUE(holder.exec("COMMIT"));
    Outcome o = pending.get();
    EXPECT_TRUE(o.ok) << o.error;
    // The call could not finish before the holder committed. 0.39 s leaves room for timer
    // rounding.
    EXPECT_GE(seconds_since(start), 0.39);
    EXPECT_EQ(rows_of_t(), "1");
}

TEST_F(GuardedTransaction, GivesUpOnTheWriteLockAfterFiveSeconds) {
    RawDb holder(storage.databasePath);
    ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE"));
    const auto start = std::chrono::steady_clock::now();
    Outcome o = run(Json::array({op("INSERT INTO t (v) VALUES (1)")}));
    const double waited = seconds_since(start);
    ASSERT_TRUE(holder.exec("ROLLBACK"));
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, "error returned from database: (code: 5) database is locked");
    // The bounds of 4.9 s and 7 s show the call waits about five seconds before failing with
    // SQLITE_BUSY, code 5.
    EXPECT_GE(waited, 4.9);
    EXPECT_LT(waited, 7.0);
    EXPECT_EQ(rows_of_t(), "0");
}

TEST_F(GuardedTransaction, CancelWhileWaitingForTheLock) {
    RawDb holder(storage.databasePath);
    ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE"));
    // The cancel arrives while the call is still waiting for the holder's lock.
    auto [o, answered_in] = run_then_cancel(Json::array({op("INSERT INTO t (v) VALUES (1)")}), "waiting");
    ASSERT_TRUE(holder.exec("ROLLBACK"));
    // The answer comes under one second after the cancel, far short of the five-second wait, so
    // the cancel itself ends the wait.
    EXPECT_LT(answered_in, 1.0);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, "Operação SQLite cancelada.");
    EXPECT_EQ(rows_of_t(), "0");
}

TEST_F(GuardedTransaction, CancelInterruptsARunningStatement) {
    // Counting to 5 billion through a recursive CTE runs far longer than the test, so only an
    // interrupt can end it.
    const std::string endless =
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5000000000) "
        "SELECT count(*) FROM c";
    auto [o, answered_in] =
        run_then_cancel(Json::array({op("INSERT INTO t (v) VALUES (1)"), op(endless)}), "running");
    EXPECT_LT(answered_in, 1.0);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, "Operação SQLite cancelada.");
    // The insert that ran before the endless query is rolled back.
    EXPECT_EQ(rows_of_t(), "0");
}

TEST_F(GuardedTransaction, ConcurrentTransactionsLoseNoIncrement) {
    constexpr int kCalls = 20;
    std::vector<std::future<Outcome>> calls;
    for (int i = 0; i < kCalls; ++i) {
        // Read-modify-write inside the transaction: only correct when the
        // transactions are truly serialised by the write lock.
        calls.push_back(start_call(
            table, storage, "execute_sqlite_transaction",
            {{"operations",
              Json::array({op("INSERT INTO t (v) SELECT n FROM counter WHERE id = 1", Json::array(), 1),
                           op("UPDATE counter SET n = (SELECT max(v) FROM t) + 1 WHERE id = 1", Json::array(),
                              1)})}}));
    }
    // Each call inserts the current n into t and then sets n to the largest v plus 1. With 20
    // serialised calls the v values are 0 to 19 and n ends at 20. Any overlap would give duplicate
    // v values and a smaller n.
    for (auto& c : calls) {
        Outcome o = c.get();
        EXPECT_TRUE(o.ok) << o.error;
    }
    RawDb db(storage.databasePath);
    EXPECT_EQ(db.scalar("SELECT n FROM counter"), std::to_string(kCalls));
    EXPECT_EQ(db.scalar("SELECT count(DISTINCT v) FROM t"), std::to_string(kCalls));
}

}  // namespace

TEST_F(GuardedTransaction, StatementsOfOneOperationStopAtTheCancellation) {
    // The check between the statements of one operation's text: the second
    // INSERT never runs once the id is cancelled after the first.
    RawDb raw(storage.databasePath);
    // run_query is called directly on a connection of the test's own, outside the pool and the
    // transaction command.
    sqlite3* db = raw.get();
    // Static so the captureless lambda can reach it. It is reset because a static keeps its count
    // if the test runs again in the same process.
    static std::atomic<int> asked{0};
    asked = 0;
    // The predicate answers true on its first call, and kSqliteCancelled is the text the query
    // stops with.
    sql::QueryStop stop{[](const void*) { return ++asked >= 1; }, nullptr, kSqliteCancelled};
    auto o =
        sql::run_query(db, "INSERT INTO t (v) VALUES (1); INSERT INTO t (v) VALUES (2)", {}, false, stop);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error(), kSqliteCancelled);
    // The stop was asked exactly once and one row was written. So the check comes after the first
    // statement, not before it, and it stops the second.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(rows_of_t(), "1");
}

TEST_F(GuardedTransaction, ReachBeyondTheDatabaseIsRefusedWithItsText) {
    struct Case {
        std::string query;
        std::string expected;
    };
    const std::string elsewhere = (dir / "elsewhere.sqlite").string();
    // Each refused statement follows an insert in the same list. DETACH of main is refused like
    // any other detach.
    const std::vector<Case> refused = {
        {"ATTACH DATABASE '" + elsewhere + "' AS x", sql::kRefusedAttach},
        {"DETACH DATABASE main", sql::kRefusedDetach},
        {"PRAGMA journal_mode = DELETE", sql::refused_pragma("journal_mode")},
        {"PRAGMA synchronous = OFF", sql::refused_pragma("synchronous")},
        {"PRAGMA writable_schema = ON", sql::refused_pragma("writable_schema")},
        {"SELECT load_extension('/tmp/x.so')", sql::kRefusedExtension},
    };
    for (const auto& c : refused) {
        Outcome o = run(Json::array({op("INSERT INTO t (v) VALUES ('before')"), op(c.query)}));
        EXPECT_FALSE(o.ok) << c.query;
        EXPECT_EQ(o.error, c.expected) << c.query;
        // The error is the refusal text itself, not SQLite's, and the insert before it is rolled
        // back.
        EXPECT_EQ(rows_of_t(), "0") << c.query;
    }
    EXPECT_FALSE(std::filesystem::exists(elsewhere));
    // Reading settings and the station's own set-up stay allowed.
    Outcome allowed = run(Json::array({op("PRAGMA journal_mode"), op("PRAGMA synchronous"),
                                       op("PRAGMA foreign_keys = ON"), op("INSERT INTO t (v) VALUES (1)")}));
    EXPECT_TRUE(allowed.ok) << allowed.error;
}

namespace {

// A small tmpfs of the test's own (mounting needs root); unmounted at the end.
class SmallDisk {
public:
    explicit SmallDisk(const char* size) {
        std::string options = std::string("size=") + size;
        // mount returns 0 on success. Otherwise mounted_ stays false and the test skips.
        mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        // MNT_DETACH unmounts lazily, so files still open do not block it. dir_ is destroyed after
        // this body runs, so the folder is removed only once unmounted.
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::filesystem::path& path() const { return dir_.path(); }
    // Writes a filler file until the disk refuses another byte.
    void fill() {
        int fd = ::open((dir_.path() / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::vector<char> chunk(64 * 1024, 'f');
        // Writes of 64 KiB, then 512 bytes, then 1 byte, each repeated until a write comes back
        // short or fails. The disk ends up refusing even a single byte.
        for (std::size_t size : {chunk.size(), std::size_t{512}, std::size_t{1}}) {
            while (::write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
            }
        }
        // The final failed write must come from lack of space, not from some other error.
        EXPECT_EQ(errno, ENOSPC);
        ::close(fd);
    }
    void free_space() { std::filesystem::remove(dir_.path() / "filler"); }

private:
    // Constructed before the constructor body runs, so the folder exists when mount uses it.
    TempDir dir_;
    bool mounted_ = false;
};

}  // namespace

// A full disk is told in plain words, whichever write SQLite was making: the
// log's own pages (SQLITE_FULL) or the log's index, which cannot grow
// (an I/O error caused by ENOSPC). Nothing is written, the database stays
// whole, and the first transaction after space is freed commits.
TEST(GuardedTransactionOnAFullDisk, IsRefusedWithThePlainTextAndCommitsOnceSpaceIsFreed) {
    struct Case {
        const char* label;
        bool keep_connection_open;  // the log's index exists already
        const char* sqlite_code;    // what SQLite answered, seen in the diagnostics
    };
    // Code 13 is SQLITE_FULL, raised when log pages cannot be written. 4874 is SQLite's extended
    // I/O error for a shared-memory index that cannot grow.
    const Case cases[] = {
        {"log pages", true, "(code: 13)"},
        {"log index", false, "(code: 4874)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SmallDisk disk("1m");
        // GTEST_SKIP returns from the whole test, so without root both cases are skipped.
        if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
        Storage storage = storage_in(disk.path());
        CommandTable table = database_commands();
        // reader switches the file to WAL and seeds the row 'antes'. In the first case it stays
        // connected, which keeps the -shm index file alive.
        auto reader = std::make_unique<RawDb>(storage.databasePath);
        ASSERT_TRUE(
            reader->exec("PRAGMA journal_mode = WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, v); "
                         "INSERT INTO t (v) VALUES ('antes');"));
        if (!c.keep_connection_open) reader.reset();
        // Closing the last connection removes the -shm file, so in the second case the transaction
        // must create it on the full disk.
        ASSERT_EQ(std::filesystem::exists(disk.path() / "mirtande.sqlite-shm"), c.keep_connection_open);
        disk.fill();

        // The 100000-byte zeroblob needs new pages that the full disk cannot supply.
        const Json save = Json::array({op("INSERT INTO t (v) VALUES (zeroblob(100000))"),
                                       op("UPDATE t SET v = 'depois' WHERE id = 1", Json::array(), 1)});
        ::testing::internal::CaptureStderr();
        Outcome refused = call(table, storage, "execute_sqlite_transaction", {{"operations", save}});
        // The captured stderr must show SQLite's own code, while the answer carries only the plain
        // kSqliteDiskFull text.
        std::string diagnostics = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.error, kSqliteDiskFull);
        EXPECT_NE(diagnostics.find(c.sqlite_code), std::string::npos) << diagnostics;

        disk.free_space();
        RawDb check(storage.databasePath);
        // After space is freed, the file passes integrity_check and still holds only 'antes'.
        EXPECT_EQ(check.scalar("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(check.scalar("SELECT group_concat(v) FROM t"), "antes");
        // The same list, refused before, now commits.
        Outcome committed = call(table, storage, "execute_sqlite_transaction", {{"operations", save}});
        EXPECT_TRUE(committed.ok) << committed.error;
        // "2:depois" means two rows, with the first one updated.
        EXPECT_EQ(check.scalar("SELECT count(*) || ':' || (SELECT v FROM t WHERE id = 1) FROM t"),
                  "2:depois");
    }
}
