#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "sqlite_test_helpers.hpp"

using namespace mx;
using namespace mx::testing;

namespace {

// Returns only the permission bits, or 0 when stat fails, so a missing file never matches 0600.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

class SqlBridge : public ::testing::Test {
protected:
    void SetUp() override { storage = storage_in(dir.path()); }
    // Fills in the native pool key when args has no db, so a test names another database only by
    // passing one. Commands are dispatched as "plugin:sql|" plus the command name.
    Outcome sql(const std::string& cmd, Json args) {
        if (!args.contains("db")) args["db"] = native_pool_key(storage);
        return call(table, storage, "plugin:sql|" + cmd, args);
    }
    Outcome open() { return call(table, storage, "open_native_database", Json::object()); }

    TempDir dir;
    Storage storage;
    // Pools are found through sql::registry() by a key built from the path, so each test's own
    // temporary folder keeps its key distinct.
    CommandTable table = database_commands();
};

TEST_F(SqlBridge, OpeningRegistersOnePoolAndAnswersStorage) {
    Outcome first = open();
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_EQ(first.value, storage.to_json());
    // The key is "sqlite:" followed by the database path, the same key native_pool_key builds, as
    // the second lookup shows.
    auto pool = sql::registry().find("sqlite:" + storage.databasePath.string());
    ASSERT_TRUE(pool);

    // A second open must reuse the registered pool rather than register another, and it answers
    // the same storage.
    Outcome second = open();
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_EQ(second.value, first.value);
    EXPECT_EQ(sql::registry().find(native_pool_key(storage)), pool);

    // The file exists at once, in WAL mode.
    EXPECT_EQ(RawDb(storage.databasePath).scalar("PRAGMA journal_mode"), "wal");
    // Pool defaults: at most 10 connections, 30 s to wait for one, idle connections closed after
    // 10 min and every connection closed after 30 min.
    EXPECT_EQ(pool->settings().max_connections, 10u);
    EXPECT_EQ(pool->settings().acquire_timeout, std::chrono::seconds(30));
    EXPECT_EQ(pool->settings().idle_timeout, std::chrono::minutes(10));
    EXPECT_EQ(pool->settings().max_lifetime, std::chrono::minutes(30));
}

TEST_F(SqlBridge, PooledConnectionsCarryTheirSettings) {
    ASSERT_TRUE(open().ok);
    Outcome o = sql(
        "select", {{"query", "SELECT * FROM pragma_foreign_keys, pragma_busy_timeout, pragma_journal_mode"}});
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.value, Json::parse(R"([{"foreign_keys":1,"timeout":5000,"journal_mode":"wal"}])"));

    // Foreign keys are enforced on plain statements.
    ASSERT_TRUE(sql("execute", {{"query", "CREATE TABLE p (id INTEGER PRIMARY KEY)"}}).ok);
    ASSERT_TRUE(sql("execute", {{"query", "CREATE TABLE c (p INTEGER REFERENCES p(id))"}}).ok);
    Outcome orphan = sql("execute", {{"query", "INSERT INTO c VALUES (?)"}, {"values", {9}}});
    EXPECT_FALSE(orphan.ok);
    // Code 787 is SQLite's extended foreign-key constraint code, and SQLite's text passes through
    // behind a fixed prefix.
    EXPECT_EQ(orphan.error, "error returned from database: (code: 787) FOREIGN KEY constraint failed");
}

TEST_F(SqlBridge, ExecuteAndSelectRoundTrip) {
    ASSERT_TRUE(open().ok);
    ASSERT_TRUE(
        sql("execute", {{"query", "CREATE TABLE r (id INTEGER PRIMARY KEY, name TEXT, score REAL, raw)"}})
            .ok);
    // The six placeholders take the flat values list in order, as two rows of three. true goes
    // into the untyped raw column.
    Outcome ins = sql("execute", {{"query", "INSERT INTO r (name, score, raw) VALUES (?, ?, ?), (?, ?, ?)"},
                                  {"values", Json::parse(R"(["Ana", 7.5, 42, "Bia", null, true])")}});
    ASSERT_TRUE(ins.ok) << ins.error;
    // lastInsertId is the rowid of the last inserted row, which is 2 here because the table
    // started empty.
    EXPECT_EQ(ins.value, Json::parse(R"({"rowsAffected":2,"lastInsertId":2})"));

    Outcome upd = sql("execute", {{"query", "UPDATE r SET score = 0 WHERE id = 99"}});
    ASSERT_TRUE(upd.ok);
    // An update that matches no row reports 0 rather than failing.
    EXPECT_EQ(upd.value["rowsAffected"], 0);

    // Columns in select-list order, values by their stored type.
    Outcome rows = sql(
        "select", {{"query", "SELECT score, name, id, raw, x'0102' AS b FROM r WHERE id >= ? ORDER BY id"},
                   {"values", {1}}});
    ASSERT_TRUE(rows.ok) << rows.error;
    // Compared as dumped text, so key order matters. The boolean comes back as 1 because SQLite
    // stored it as an integer, and the x'0102' blob comes back as an array of byte values.
    EXPECT_EQ(
        rows.value.dump(),
        R"([{"score":7.5,"name":"Ana","id":1,"raw":42,"b":[1,2]},{"score":null,"name":"Bia","id":2,"raw":1,"b":[1,2]}])");
    Outcome none = sql("select", {{"query", "SELECT * FROM r WHERE id < 0"}});
    // No rows give an empty array, not null.
    EXPECT_EQ(none.value, Json::array());
}

TEST_F(SqlBridge, RefusesUnregisteredDatabasesAndBadValues) {
    // Nothing opened: every command on the key is refused, and no file appears.
    for (const char* cmd : {"load", "select", "execute", "close"}) {
        // Before open, nothing is registered under the key. The query would create a table if any
        // command ran it.
        Outcome o = sql(cmd, {{"query", "CREATE TABLE z (a)"}});
        EXPECT_FALSE(o.ok) << cmd;
        EXPECT_NE(o.error.find("não aberto pelo núcleo nativo"), std::string::npos) << o.error;
    }
    // The refusal comes before any connection opens, since not even the file appears.
    EXPECT_FALSE(std::filesystem::exists(storage.databasePath));

    ASSERT_TRUE(open().ok);
    // load with no db reports the native key back as its value.
    Outcome loaded = sql("load", Json::object());
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.value, native_pool_key(storage));
    // A key never opened is refused even when it names a plain path, and the file is not created.
    EXPECT_FALSE(sql("load", {{"db", "sqlite:/tmp/other.sqlite"}}).ok);
    EXPECT_FALSE(std::filesystem::exists("/tmp/other.sqlite"));

    struct Case {
        Json values;
        std::string error;
    };
    const std::vector<Case> cases = {
        {Json::array({Json::array({1})}), "Parâmetro SQLite complexo não é permitido"},
        {Json::array({Json{{"a", 1}}}), "Parâmetro SQLite complexo não é permitido"},
        {Json::array(), "A instrução SQLite usa 1 parâmetro(s), mas recebeu 0 valor(es)."},
        {Json::array({1, 2}), "A instrução SQLite usa 1 parâmetro(s), mas recebeu 2 valor(es)."},
    };
    for (const auto& c : cases) {
        // "SELECT ?" has one placeholder. The first two cases test nested values, and the last two
        // test counts of 0 and 2 against it.
        Outcome o = sql("select", {{"query", "SELECT ?"}, {"values", c.values}});
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.error, c.error);
    }
}

TEST_F(SqlBridge, NulInTheTextIsRefusedAndLeavesTheWriteLockFree) {
    ASSERT_TRUE(open().ok);
    ASSERT_TRUE(sql("execute", {{"query", "CREATE TABLE w (a)"}}).ok);
    // The explicit length 50 keeps everything after the NUL. Built from the literal alone, the
    // string would stop at 42 characters, just after "(1);", and the NUL would never reach the
    // bridge.
    const std::string with_nul("BEGIN IMMEDIATE; INSERT INTO w VALUES (1);\0 COMMIT", 50);
    for (const char* cmd : {"execute", "select"}) {
        const auto start = std::chrono::steady_clock::now();
        Outcome o = sql(cmd, {{"query", with_nul}});
        EXPECT_FALSE(o.ok) << cmd;
        EXPECT_EQ(o.error, sql::kNulInQuery) << cmd;
        // A refusal in under one second shows that no BEGIN IMMEDIATE ran and left a lock behind.
        EXPECT_LT(seconds_since(start), 1.0) << cmd;
    }
    // Nothing ran: the next writer gets the lock at once.
    const auto start = std::chrono::steady_clock::now();
    // A guarded transaction on the same file, outside the pool, is the probe: it would wait for
    // the lock if the text before the NUL had run.
    ASSERT_TRUE(run_guarded_sqlite_transaction(
        storage.databasePath.string(), {SqlOperation{"INSERT INTO w VALUES (2)", {}, 1}}, std::nullopt));
    EXPECT_LT(seconds_since(start), 1.0);
    // Only 2 is in the table, so the INSERT of 1 before the NUL never ran.
    EXPECT_EQ(RawDb(storage.databasePath).scalar("SELECT group_concat(a) FROM w"), "2");
    // The statement loop itself refuses such a text too, whoever calls it.
    auto lease = sql::registry().find(native_pool_key(storage))->acquire();
    ASSERT_TRUE(lease);
    // The same refusal is checked directly at sql::run_query, below the command layer.
    auto direct = sql::run_query(lease.value().handle(), with_nul, {}, false);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(), sql::kNulInQuery);
}

TEST_F(SqlBridge, PooledConnectionsStayWithinTheirDatabase) {
    ASSERT_TRUE(open().ok);
    ASSERT_TRUE(sql("execute", {{"query", "CREATE TABLE w (a)"}}).ok);
    struct Case {
        std::string query;
        std::string expected;
    };
    // A file beside the database that must never be created.
    const std::string elsewhere = (dir / "elsewhere.sqlite").string();
    const std::vector<Case> refused = {
        {"ATTACH DATABASE '" + elsewhere + "' AS x", sql::kRefusedAttach},
        {"ATTACH DATABASE ':memory:' AS x", sql::kRefusedAttach},
        {"DETACH DATABASE x", sql::kRefusedDetach},
        {"VACUUM INTO '" + elsewhere + "'", sql::kRefusedAttach},
        {"PRAGMA journal_mode = DELETE", sql::refused_pragma("journal_mode")},
        {"PRAGMA main.journal_mode = 'off'", sql::refused_pragma("journal_mode")},
        {"PRAGMA synchronous = OFF", sql::refused_pragma("synchronous")},
        {"PRAGMA writable_schema = ON", sql::refused_pragma("writable_schema")},
        {"PRAGMA trusted_schema = 1", sql::refused_pragma("trusted_schema")},
        {"SELECT load_extension('/tmp/x.so')", sql::kRefusedExtension},
    };
    for (const auto& c : refused) {
        for (const char* cmd : {"execute", "select"}) {
            Outcome o = sql(cmd, {{"query", c.query}});
            EXPECT_FALSE(o.ok) << c.query;
            EXPECT_EQ(o.error, c.expected) << cmd << " " << c.query;
        }
    }
    // The target path bound as a value is refused as well, so the check does not depend on the
    // path appearing in the text.
    Outcome bound = sql("execute", {{"query", "VACUUM INTO ?"}, {"values", {elsewhere}}});
    EXPECT_EQ(bound.error, sql::kRefusedAttach);
    // None of the refused statements created the file.
    EXPECT_FALSE(std::filesystem::exists(elsewhere));

    // The client's own connection settings, reading settings and a plain
    // VACUUM (the station purge) stay allowed.
    for (const char* query :
         {"PRAGMA foreign_keys = ON;", "PRAGMA journal_mode = WAL;", "PRAGMA busy_timeout = 5000;",
          "PRAGMA journal_mode", "PRAGMA synchronous", "INSERT INTO w VALUES (1)", "VACUUM"}) {
        Outcome o = sql("execute", {{"query", query}});
        EXPECT_TRUE(o.ok) << query << ": " << o.error;
    }
    // Defensive mode is on, and the schema is intact.
    auto lease = sql::registry().find(native_pool_key(storage))->acquire();
    ASSERT_TRUE(lease);
    int defensive = -1;
    // Passing -1 queries the setting without changing it. The value is written to defensive, which
    // starts at -1 so that a value never written fails the check.
    sqlite3_db_config(lease.value().handle(), SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
    EXPECT_EQ(defensive, 1);
    // Read from a separate connection: the refused journal_mode change never took effect, and the
    // refused writable_schema left the schema whole.
    EXPECT_EQ(RawDb(storage.databasePath).scalar("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(RawDb(storage.databasePath).scalar("PRAGMA integrity_check"), "ok");
}

TEST_F(SqlBridge, ConnectionLeftInATransactionIsRolledBackWhenReturned) {
    ASSERT_TRUE(open().ok);
    ASSERT_TRUE(sql("execute", {{"query", "CREATE TABLE w (a)"}}).ok);
    // BEGIN IMMEDIATE is still open when the command returns and its connection goes back to the
    // pool.
    ASSERT_TRUE(sql("execute", {{"query", "BEGIN IMMEDIATE; INSERT INTO w VALUES (1)"}}).ok);
    // The write lock is free again: a guarded transaction does not wait.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_guarded_sqlite_transaction(
        storage.databasePath.string(), {SqlOperation{"INSERT INTO w VALUES (2)", {}, 1}}, std::nullopt));
    EXPECT_LT(seconds_since(start), 1.0);
    // The 1 is gone, so returning the connection rolled the open transaction back rather than
    // committing it.
    EXPECT_EQ(RawDb(storage.databasePath).scalar("SELECT group_concat(a) FROM w"), "2");
}

TEST(SqlFiles, DatabaseAndCompanionsArePrivateWhateverTheMask) {
    TempDir dir;
    // With umask 0 the process mask removes no permission bits, so the 0600 checked below can only
    // come from the code's own choice.
    const mode_t previous = ::umask(0);
    sql::PoolSettings settings;
    settings.path = (dir / "pool.sqlite").string();
    auto pool = sql::Pool::create(settings);
    ASSERT_TRUE(run_guarded_sqlite_transaction(
        (dir / "tx.sqlite").string(), {SqlOperation{"CREATE TABLE a (b)", {}, std::nullopt}}, std::nullopt));
    ::umask(previous);
    ASSERT_TRUE(pool) << pool.error();
    auto lease = pool.value()->acquire();
    ASSERT_TRUE(lease);
    // A write through the pool makes the -wal and -shm companion files appear, so all four files
    // can be checked.
    ASSERT_TRUE(
        sql::run_query(lease.value().handle(), "CREATE TABLE a (b); INSERT INTO a VALUES (1)", {}, false));
    for (const char* name : {"pool.sqlite", "pool.sqlite-wal", "pool.sqlite-shm", "tx.sqlite"}) {
        ASSERT_TRUE(std::filesystem::exists(dir / name)) << name;
        // 0600 gives read and write to the owner only, with no access for group or others.
        EXPECT_EQ(mode_of(dir / name), 0600) << name;
    }
}

// EXPECT is used because a function that returns a value cannot use ASSERT. Returning nullptr lets
// the caller's ASSERT stop the test.
std::shared_ptr<sql::Pool> small_pool(const TempDir& dir, std::size_t max,
                                      std::chrono::milliseconds acquire_timeout) {
    sql::PoolSettings settings;
    settings.path = (dir / "p.sqlite").string();
    settings.max_connections = max;
    settings.acquire_timeout = acquire_timeout;
    auto created = sql::Pool::create(settings);
    EXPECT_TRUE(created) << created.error();
    return created ? created.value() : nullptr;
}

TEST(SqlPool, BoundedAndTimedOut) {
    TempDir dir;
    auto pool = small_pool(dir, 2, std::chrono::milliseconds(100));
    ASSERT_TRUE(pool);
    auto a = pool->acquire();
    auto b = pool->acquire();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(pool->open_connections(), 2u);
    auto c = pool->acquire();
    // A third acquire waits out the 100 ms timeout and fails with the pool's own message.
    EXPECT_FALSE(c);
    EXPECT_EQ(c.error(), "Tempo esgotado ao aguardar uma conexão SQLite livre.");
    // Assigning an empty Lease gives the held connection back to the pool.
    a.value() = sql::Lease();
    // With one connection returned, acquire succeeds within the bound of two.
    EXPECT_TRUE(pool->acquire());
}

TEST(SqlPool, WaitersAreServedInArrivalOrder) {
    TempDir dir;
    // One connection and a 10 s wait, so all three waiters queue behind the held lease.
    auto pool = small_pool(dir, 1, std::chrono::seconds(10));
    ASSERT_TRUE(pool);
    auto held = pool->acquire();
    ASSERT_TRUE(held);
    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&, i] {
            auto lease = pool->acquire();
            ASSERT_TRUE(lease) << lease.error();
            std::lock_guard<std::mutex> guard(order_mutex);
            order.push_back(i);
        });
        // The 50 ms pause lets each thread reach acquire before the next one starts, which fixes
        // the arrival order under test.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    held.value() = sql::Lease();  // goes to waiter 0, which hands it to 1, then 2
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    // The single connection was passed along the queue, and no extra connection was opened.
    EXPECT_EQ(pool->open_connections(), 1u);
}

TEST(SqlPool, IdleAndOldConnectionsAreClosed) {
    TempDir dir;
    sql::PoolSettings settings;
    settings.path = (dir / "p.sqlite").string();
    settings.idle_timeout = std::chrono::milliseconds(40);
    auto pool = sql::Pool::create(settings);
    ASSERT_TRUE(pool);
    // Creating the pool opens one connection, which then sits idle.
    EXPECT_EQ(pool.value()->open_connections(), 1u);  // the first connection, kept idle
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // 200 ms is five times the 40 ms idle timeout, so the idle connection is closed without any
    // call returning it.
    EXPECT_EQ(pool.value()->open_connections(), 0u);
    // Closing idle connections leaves the pool usable.
    EXPECT_TRUE(pool.value()->acquire());  // opens again on demand

    settings.idle_timeout = std::chrono::minutes(10);
    // A 20 ms lifetime, which runs out while the lease below is held for 40 ms.
    settings.max_lifetime = std::chrono::milliseconds(20);
    auto aging = sql::Pool::create(settings);
    ASSERT_TRUE(aging);
    {
        auto lease = aging.value()->acquire();
        ASSERT_TRUE(lease);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    EXPECT_EQ(aging.value()->open_connections(), 0u);  // past its lifetime: closed on return
}

TEST(SqlPool, FirstConnectionFailureRegistersNothing) {
    TempDir dir;
    // The folder does not exist, so SQLite cannot create the file inside it. Code 14 is
    // SQLITE_CANTOPEN.
    const Storage missing = storage_in(dir.path() / "no-such-folder");
    Outcome o = call(database_commands(), missing, "open_native_database", Json::object());
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, "error returned from database: (code: 14) unable to open database file");
    // A failed first connection leaves no pool under the key, and no folder is created for it.
    EXPECT_FALSE(sql::registry().find(native_pool_key(missing)));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "no-such-folder"));

    std::filesystem::create_directory(dir.path() / "no-such-folder");
    // Once the folder exists the same call succeeds, so the earlier failure left nothing cached.
    EXPECT_TRUE(call(database_commands(), missing, "open_native_database", Json::object()).ok);
}

}  // namespace
