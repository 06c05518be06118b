/*
 * Opens the local database for the web client. open_native_database first checks the database
 * paths, then registers the pool under a key made from the database path, and finally answers the
 * Storage as JSON.
 */
#include "storage_database.hpp"

#include "platform/commands.hpp"
#include "platform/sql_bridge.hpp"

namespace mx {

std::string native_pool_key(const Storage& storage) { return "sqlite:" + storage.databasePath.string(); }

Status register_native_pool(const Storage& storage) {
    sql::PoolSettings settings;
    settings.path = storage.databasePath.string();
    // The key depends only on the database path, so opening the same storage again finds the
    // existing registration.
    return sql::registry().register_once(native_pool_key(storage),
                                         [&] { return sql::Pool::create(settings); });
}

Result<Json> open_native_database(const Storage& storage) {
    if (auto paths = validate_database_paths(storage); !paths) return Result<Json>::err(paths.error());
    if (auto registered = register_native_pool(storage); !registered)
        return Result<Json>::err(registered.error());
    return Result<Json>::ok(storage.to_json());
}

void register_storage_database_commands(CommandTable& table) {
    table.add(Command{"open_native_database", RunMode::Task, [](const Json&, CommandContext& ctx) {
                          auto opened = open_native_database(ctx.storage());
                          return opened ? Outcome::success(std::move(opened.value()))
                                        : Outcome::failure(opened.error());
                      }});
}

}  // namespace mx
