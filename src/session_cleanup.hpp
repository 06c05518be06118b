#pragma once
#include <filesystem>
#include <string>

#include <sqlite3.h>

#include "platform/result.hpp"

namespace mx {

// Closes every open representation record and deletes the session rows of the
// local database, so that every start needs a new sign-in.
Status clear_native_session(const std::filesystem::path& database_path);

// The audit time: the database's clock shifted by the stored central clock
// reference, as ISO 8601 UTC with milliseconds and a trailing Z.
Result<std::string> native_audit_timestamp(sqlite3* db);

}  // namespace mx
