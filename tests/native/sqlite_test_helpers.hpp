#pragma once
// Helpers for the database tests: a storage on a temporary folder, a command
// table with the database commands, calls through the real dispatcher, and a
// plain SQLite connection to look at the file from outside.
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "platform/commands.hpp"
#include "platform/sql_bridge.hpp"
#include "sqlite_transactions.hpp"
#include "storage.hpp"
#include "storage_database.hpp"
#include "test_support.hpp"

namespace mx::testing {

inline Storage storage_in(const std::filesystem::path& folder) {
    Storage s;
    s.directory = folder;
    s.executableDirectory = folder;
    s.databasePath = folder / kDatabaseFileName;
    s.portable = false;
    return s;
}

inline CommandTable database_commands() {
    CommandTable table;
    register_storage_database_commands(table);
    register_sqlite_transaction_commands(table);
    register_sql_bridge_commands(table);
    return table;
}

// Starts one call through the dispatcher; the future holds its answer.
inline std::future<Outcome> start_call(const CommandTable& table, const Storage& storage,
                                       const std::string& name, const Json& args) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    auto ctx =
        std::make_shared<CommandContext>(std::make_shared<const Storage>(storage), kMainWindowLabel, nullptr);
    dispatch(table, name, args, ctx, [promise](const Outcome& o) { promise->set_value(o); });
    return future;
}

inline Outcome call(const CommandTable& table, const Storage& storage, const std::string& name,
                    const Json& args) {
    return start_call(table, storage, name, args).get();
}

// A connection of the test's own, outside the pool and the transactions.
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& path) {
        sqlite3_open(path.c_str(), &db_);
        sqlite3_busy_timeout(db_, 5000);
    }
    ~RawDb() { sqlite3_close_v2(db_); }
    sqlite3* get() const { return db_; }
    bool exec(const std::string& sql) const {
        return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    // First column of the first row, as text ("" without a row, "NULL" for null).
    std::string scalar(const std::string& sql) const {
        sqlite3_stmt* stmt = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(stmt, 0);
            out = text ? reinterpret_cast<const char*>(text) : "NULL";
        }
        sqlite3_finalize(stmt);
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

inline Json op(const std::string& query, Json values = Json::array(), Json expected = nullptr) {
    Json o = {{"query", query}, {"bindValues", std::move(values)}};
    if (!expected.is_null()) o["expectedRowsAffected"] = std::move(expected);
    return o;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace mx::testing
