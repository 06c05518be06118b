#pragma once
// The SQL bridge: SQLite connections, a bounded connection pool, the registry
// of databases the native core opened, and the plugin commands through which
// the web client runs plain statements on those databases.
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace mx {
class CommandTable;
}

namespace mx::sql {

// Failure text for an array or object among the values to bind.
inline constexpr const char* kComplexParameter = "Parâmetro SQLite complexo não é permitido";

// "error returned from database: (code: N) message", N being the extended
// result code of the connection's last failure.
std::string database_error(sqlite3* db);
std::string database_error(int extended_code, const std::string& message);

// Creates the database file with mode 0600 when it does not exist yet, whatever
// the process's file-creation mask. SQLite gives the -wal, -shm and -journal
// companions the main file's mode, so they end up 0600 as well. Does nothing
// when the file exists or cannot be created (SQLite then reports the failure).
void create_private_file(const std::string& path);

// One value to bind. The JSON type decides: null, booleans as 1/0, integers
// within the signed 64-bit range as integers, every other number as a double,
// strings as text. Arrays and objects are refused with kComplexParameter.
// A text value is a view into the JSON it was decoded from, which must outlive
// the statement that binds it.
using Value = std::variant<std::monostate, std::int64_t, double, std::string_view>;
Result<std::vector<Value>> decode_values(const Json& values);
// One scalar JSON value as a Value; false for an array or an object.
bool decode_value(const Json& value, Value& out);

// Failure text for a statement text that holds a NUL character: SQLite reads a
// text only up to its first NUL, so the rest would be silently cut off.
inline constexpr const char* kNulInQuery = "Instrução SQLite com caractere NUL não é permitida.";

// Refusal texts of the reach guard (see guard_reach).
inline constexpr const char* kRefusedAttach =
    "Instrução SQLite recusada: ATTACH e VACUUM INTO (cópia ou abertura de outro arquivo de banco) não são "
    "permitidos nesta conexão.";
inline constexpr const char* kRefusedDetach =
    "Instrução SQLite recusada: DETACH não é permitido nesta conexão.";
inline constexpr const char* kRefusedExtension =
    "Instrução SQLite recusada: carregar extensões não é permitido nesta conexão.";
// "Instrução SQLite recusada: PRAGMA {name} não pode ser alterado nesta conexão."
std::string refused_pragma(const std::string& name);

// Keeps the SQL text of the web client within the database the connection was
// opened on: turns on SQLite's defensive mode and installs an authorizer that
// refuses ATTACH (except the private temporary database of a plain VACUUM)
// and DETACH, so also VACUUM INTO; changing the journal mode to anything but
// WAL; setting synchronous, writable_schema or trusted_schema; and the
// load_extension function. With `refuse_transaction_control`, statements that
// begin, commit or roll back a transaction are refused as well (SQLite's own
// "not authorized"). Run it after the connection's own set-up statements. A
// statement refused by the guard fails with the refusal text (run_query).
void guard_reach(sqlite3* db, bool refuse_transaction_control = false);

// Owns one SQLite connection.
class Connection {
public:
    struct Options {
        bool create_if_missing = true;
        int busy_timeout_ms = 5000;
        bool foreign_keys = false;
        bool wal = false;
    };

    static Result<Connection> open(const std::string& path, const Options& options);

    Connection() = default;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    sqlite3* handle() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

    // Runs a statement text without values; SQLite's failure text on error.
    Status exec(const char* sql) const;
    void close();

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

// The outcome of running one query text.
struct QueryOutcome {
    Json rows;                 // row objects, columns in select-list order (an array when collected)
    std::int64_t changes = 0;  // rows changed by the statements themselves
    std::int64_t last_insert_id = 0;
};

// Prepares and runs every statement of `query` on `db`, binding `values` in
// order across them (each statement takes as many as it has placeholders).
// Rows are collected only when `collect_rows` is set. The change count is the
// one SQLite reports for the statement itself (not for triggers or foreign-key
// actions), zero for statements that change nothing. A text holding a NUL is
// refused with kNulInQuery before anything runs. `cancelled`, when given, is
// asked before each statement after the first; when it answers true the run
// stops there with `cancelled_text`.
struct QueryStop {
    bool (*cancelled)(const void* context) = nullptr;
    const void* context = nullptr;
    const char* text = nullptr;
};

// Prepared statements kept by their text for the life of one run of several
// queries on one connection (a guarded transaction), so that a text that
// comes again is bound and run without being compiled again. Only a text that
// is exactly one statement is kept. The texts are views: what they point into
// must outlive the cache, and the cache must go before its connection.
class StatementCache {
public:
    StatementCache() = default;
    ~StatementCache();
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    sqlite3_stmt* find(std::string_view text) const;
    void keep(std::string_view text, sqlite3_stmt* stmt);

private:
    std::unordered_map<std::string_view, sqlite3_stmt*> kept_;
};

// With a `cache`, a text found there reuses its statement, and a text that is
// one statement is kept there once it has run.
Result<QueryOutcome> run_query(sqlite3* db, std::string_view query, const std::vector<Value>& values,
                               bool collect_rows, const QueryStop& stop = {},
                               StatementCache* cache = nullptr);

struct PoolSettings {
    std::string path;
    bool create_if_missing = true;
    bool foreign_keys = true;
    bool wal = true;
    int busy_timeout_ms = 5000;
    std::size_t max_connections = 10;
    std::chrono::milliseconds acquire_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds idle_timeout{std::chrono::minutes(10)};
    std::chrono::milliseconds max_lifetime{std::chrono::minutes(30)};
    bool test_before_acquire = true;
    // guard_reach on every connection, after its own settings.
    bool guard_reach = true;
};

class Pool;

// A connection handed out by a pool; it goes back when the lease ends.
class Lease {
public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    sqlite3* handle() const;

private:
    friend class Pool;
    struct Slot {
        Connection conn;
        std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
    };
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Slot> slot);
    void give_back();
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Slot> slot_;
};

// A bounded pool of connections on one database file. Callers waiting for a
// connection are served in arrival order; idle connections close after the
// idle time-out, and every connection is replaced after its lifetime.
class Pool : public std::enable_shared_from_this<Pool> {
public:
    // Builds the pool and establishes its first connection at once (creating
    // the file when missing and switching it to WAL), kept as an idle one.
    static Result<std::shared_ptr<Pool>> create(PoolSettings settings);
    ~Pool();

    Result<Lease> acquire();
    const PoolSettings& settings() const { return settings_; }

    // Closes every idle connection; the pool stays usable.
    void close_idle();

    std::size_t open_connections() const;
    std::size_t idle_connections() const;

private:
    friend class Lease;
    struct Idle;
    struct Waiter;
    explicit Pool(PoolSettings settings);
    Result<Connection> connect() const;
    bool healthy(const Connection& conn) const;
    void release(std::unique_ptr<Lease::Slot> slot);
    void reap();
    void reaper_loop();
    void hand_over_locked();

    PoolSettings settings_;
    mutable std::mutex mutex_;
    std::deque<Idle> idle_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
    std::size_t open_ = 0;
    bool stopping_ = false;
    std::condition_variable reaper_wake_;
    std::thread reaper_;
};

// The databases opened by the native core, by key ("sqlite:" + path).
class Registry {
public:
    using Factory = std::function<Result<std::shared_ptr<Pool>>()>;
    // Holds the registry exclusively for the whole check-and-register, so
    // concurrent registrations of one key build one pool.
    Status register_once(const std::string& key, const Factory& make);
    std::shared_ptr<Pool> find(const std::string& key) const;

private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, std::shared_ptr<Pool>> pools_;
};

Registry& registry();

}  // namespace mx::sql

namespace mx {
// plugin:sql|load, plugin:sql|select, plugin:sql|execute, plugin:sql|close
void register_sql_bridge_commands(CommandTable& table);
}  // namespace mx
