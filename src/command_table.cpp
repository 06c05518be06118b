/*
 * Builds the table of every command the web client can call, from the platform bridges and the
 * program's own modules, and adds the log_debug command.
 */
#include "command_table.hpp"

#include "alert_preferences.hpp"
#include "emergency.hpp"
#include "external_config.hpp"
#include "native_updater.hpp"
#include "platform/diagnostics.hpp"
#include "platform/http_bridge.hpp"
#include "platform/process_bridge.hpp"
#include "platform/sql_bridge.hpp"
#include "platform/update_bridge.hpp"
#include "sqlite_transactions.hpp"
#include "storage.hpp"
#include "storage_database.hpp"
#include "theme_assets.hpp"

namespace mx {

void register_log_commands(CommandTable& table) {
    // Passes the message to the debug log and answers null.
    table.add({"log_debug", RunMode::Quick, [](const Json& args, CommandContext&) {
                   std::string message = arg_string(args, "log_debug", "message");
                   log_debug_line(message);
                   return Outcome::success(nullptr);
               }});
}

CommandTable build_command_table(bool with_update_bridge) {
    CommandTable table;
    // Bridges, in registration order: update (outside portable mode), process, HTTP, SQL.
    if (with_update_bridge) {
        // Registered only when the caller asks for it; the header ties this to non-portable mode.
        register_update_bridge(table, process_update_bridge_config());
    }
    register_process_bridge(table);
    HttpBridgeOptions http = builtin_http_options();
    // Each HTTP command keeps its cookies in the storage folder of the context it runs in.
    http.cookie_folder_for = [](const CommandContext& ctx) { return ctx.storage().directory; };
    register_http_bridge(table, std::move(http));
    register_sql_bridge_commands(table);

    // The program's own commands; each module adds one line.
    register_log_commands(table);
    register_storage_commands(table);
    register_storage_database_commands(table);
    register_sqlite_transaction_commands(table);
    register_external_config_commands(table);
    register_theme_assets_commands(table);
    register_alert_preferences_commands(table);
    register_native_updater_commands(table);
    register_emergency_commands(table);
    return table;
}

}  // namespace mx
