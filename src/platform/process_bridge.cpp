/*
 * Registers the restart command, which fails with a message when no application is present, and
 * otherwise answers with the failure text of the restart request or with null.
 */
#include "platform/process_bridge.hpp"

#include "platform/app.hpp"
#include "platform/commands.hpp"

namespace mx {

void register_process_bridge(CommandTable& table) {
    table.add({"plugin:process|restart", RunMode::Quick, [](const Json&, CommandContext& ctx) {
                   App* app = ctx.app();
                   if (!app) return Outcome::failure("Reinício indisponível fora da janela do aplicativo.");
                   auto requested = app->request_restart();
                   if (!requested) return Outcome::failure(requested.error());
                   return Outcome::success(nullptr);
               }});
}

}  // namespace mx
