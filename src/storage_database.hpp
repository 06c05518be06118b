#pragma once
// Opening of the local database by the native core: the connection pool that
// the web client's plain statements run on, registered with the SQL bridge.
#include <string>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "storage.hpp"

namespace mx {

class CommandTable;

// The SQL bridge key of the local database: "sqlite:" + the database path.
std::string native_pool_key(const Storage& storage);

// Registers the pool on the database file under its key, unless registered
// already. The first connection is established at once (creating the file,
// mode 0600, and switching it to WAL); on failure nothing is registered.
Status register_native_pool(const Storage& storage);

// Checks the database paths, registers the pool and answers Storage as JSON.
Result<Json> open_native_database(const Storage& storage);

// Command open_native_database.
void register_storage_database_commands(CommandTable& table);

}  // namespace mx
