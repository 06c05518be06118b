/*
 * Holds the command registry and the bridge's call path. A CommandTable maps names to commands,
 * and the arg_* helpers decode one argument of a JSON object strictly, throwing BridgeRefusal on
 * any mismatch. dispatch checks the calling window, looks the name up and runs the handler. Quick
 * commands run on the calling thread, while task commands are copied with their arguments, context
 * and responder onto the runtime. Exceptions derived from std::exception become a failed Outcome.
 */
#include "platform/commands.hpp"

#include <limits>

#include "platform/runtime.hpp"

namespace mx {

const Storage& CommandContext::storage() const {
    // Asking for storage when none was registered is a programming error, and run_guarded turns
    // this logic_error into a failed Outcome.
    if (!storage_) throw std::logic_error("state not managed: Storage");
    return *storage_;
}

void CommandContext::emit(const std::string& event, const Json& payload) const {
    // With no emitter set, the event is dropped silently.
    if (emitter_) emitter_(event, payload);
}

void CommandTable::add(Command command) {
    // The name is copied before the move, because the moved-from command's name may be left empty.
    // A second add of the same name replaces the first.
    auto name = command.name;
    commands_[name] = std::move(command);
}

const Command* CommandTable::find(const std::string& name) const {
    auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    // Names come out in sorted order, since std::map keeps its keys sorted.
    for (const auto& [name, _] : commands_) out.push_back(name);
    return out;
}

void refuse_argument(const std::string& cmd, const char* key, const std::string& why) {
    // Key "id", command "open" and why "expected a string" give "invalid args `id` for command
    // `open`: expected a string".
    throw BridgeRefusal("invalid args `" + std::string(key) + "` for command `" + cmd + "`: " + why);
}

namespace {
// Non-object arguments such as arrays, null or scalars have no keys here; callers that need an
// object raise the refusal themselves.
const Json* find_key(const Json& args, const char* key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    if (it == args.end()) return nullptr;
    return &*it;
}

const Json& require(const Json& args, const std::string& cmd, const char* key) {
    if (!args.is_object()) refuse_argument(cmd, key, "command arguments must be an object");
    const Json* v = find_key(args, key);
    if (!v) refuse_argument(cmd, key, std::string("command ") + cmd + " missing required key " + key);
    return *v;
}

const char* type_name(const Json& v) { return v.type_name(); }
}  // namespace

const Json* arg_opt_value(const Json& args, const char* key) {
    const Json* v = find_key(args, key);
    // A key present with a null value counts as absent, which lets optional arguments be sent as
    // null.
    if (!v || v->is_null()) return nullptr;
    return v;
}

std::string arg_string(const Json& args, const std::string& cmd, const char* key) {
    const Json& v = require(args, cmd, key);
    if (!v.is_string())
        refuse_argument(cmd, key, std::string("invalid type: ") + type_name(v) + ", expected a string");
    return v.get<std::string>();
}

std::optional<std::string> arg_opt_string(const Json& args, const std::string& cmd, const char* key) {
    // The object check comes first so a non-object is refused even for an optional key, where
    // arg_opt_value alone would just report absence.
    if (!args.is_object()) refuse_argument(cmd, key, "command arguments must be an object");
    const Json* v = arg_opt_value(args, key);
    if (!v) return std::nullopt;
    if (!v->is_string())
        refuse_argument(cmd, key, std::string("invalid type: ") + type_name(*v) + ", expected a string");
    return v->get<std::string>();
}

const Json& arg_object(const Json& args, const std::string& cmd, const char* key) {
    const Json& v = require(args, cmd, key);
    if (!v.is_object())
        refuse_argument(cmd, key, std::string("invalid type: ") + type_name(v) + ", expected a map");
    return v;
}

const Json& arg_array(const Json& args, const std::string& cmd, const char* key) {
    const Json& v = require(args, cmd, key);
    if (!v.is_array())
        refuse_argument(cmd, key, std::string("invalid type: ") + type_name(v) + ", expected a sequence");
    return v;
}

bool arg_bool(const Json& args, const std::string& cmd, const char* key) {
    const Json& v = require(args, cmd, key);
    if (!v.is_boolean())
        refuse_argument(cmd, key, std::string("invalid type: ") + type_name(v) + ", expected a boolean");
    return v.get<bool>();
}

std::optional<bool> arg_opt_bool(const Json& args, const std::string& cmd, const char* key) {
    if (!args.is_object()) refuse_argument(cmd, key, "command arguments must be an object");
    const Json* v = arg_opt_value(args, key);
    if (!v) return std::nullopt;
    if (!v->is_boolean())
        refuse_argument(cmd, key, std::string("invalid type: ") + type_name(*v) + ", expected a boolean");
    return v->get<bool>();
}

std::int64_t arg_int(const Json& args, const std::string& cmd, const char* key) {
    const Json& v = require(args, cmd, key);
    // Signed integers are taken as they are, and unsigned ones only up to INT64_MAX, so
    // 9223372036854775808 is refused. Floating values such as 3.0 are refused as well.
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    refuse_argument(cmd, key, std::string("invalid type: ") + type_name(v) + ", expected i64");
}

std::optional<std::int64_t> arg_opt_int(const Json& args, const std::string& cmd, const char* key) {
    if (!args.is_object()) refuse_argument(cmd, key, "command arguments must be an object");
    // Presence is checked here, then arg_int reads the key again so the same type and range rules
    // apply.
    if (!arg_opt_value(args, key)) return std::nullopt;
    return arg_int(args, cmd, key);
}

std::optional<std::uint64_t> arg_opt_uint(const Json& args, const std::string& cmd, const char* key) {
    if (!args.is_object()) refuse_argument(cmd, key, "command arguments must be an object");
    const Json* v = arg_opt_value(args, key);
    if (!v) return std::nullopt;
    // Negative signed values are refused: -1 fails, while 0 and 5 pass.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v->get<std::int64_t>());
    refuse_argument(cmd, key, std::string("invalid type: ") + type_name(*v) + ", expected u64");
}

namespace {
Outcome run_guarded(const Command& cmd, const Json& args, CommandContext& ctx) {
    try {
        // Both catches pass the exception's own message text through unchanged as the failure
        // message.
        return cmd.handler(args, ctx);
    } catch (const BridgeRefusal& refusal) {
        return Outcome::failure(refusal.what());
    } catch (const std::exception& e) {
        return Outcome::failure(e.what());
    }
}
}  // namespace

void dispatch(const CommandTable& table, const std::string& name, Json args,
              std::shared_ptr<CommandContext> ctx, Responder respond) {
    // Only the main window holds the grant. A null context is refused the same way, with an empty
    // label in the message.
    if (!ctx || ctx->window_label() != kMainWindowLabel) {
        respond(Outcome::failure("command " + name + " not allowed on window \"" +
                                 (ctx ? ctx->window_label() : std::string()) + "\""));
        return;
    }
    const Command* cmd = table.find(name);
    if (!cmd) {
        respond(Outcome::failure("command " + name + " not found"));
        return;
    }
    // A quick command runs and answers on the calling thread before dispatch returns.
    if (cmd->mode == RunMode::Quick) {
        respond(run_guarded(*cmd, args, *ctx));
        return;
    }
    // The command is copied so the task does not rely on the table entry. Arguments, context and
    // responder are moved into the task, which answers from a runtime thread.
    Command copy = *cmd;
    Runtime::global().spawn([copy = std::move(copy), args = std::move(args), ctx = std::move(ctx),
                             respond = std::move(respond)]() { respond(run_guarded(copy, args, *ctx)); });
}

}  // namespace mx
