#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace mx {

struct Storage;
class App;

// The answer of a command: its JSON result, or one message text.
struct Outcome {
    bool ok = true;
    Json value;
    std::string error;

    static Outcome success(Json value = nullptr) {
        Outcome o;
        o.ok = true;
        o.value = std::move(value);
        return o;
    }
    static Outcome failure(std::string message) {
        Outcome o;
        o.ok = false;
        o.error = std::move(message);
        return o;
    }
};

// Refusal of the bridge itself (unknown command, missing or ill-typed argument,
// window without the grant). Carries the bridge's own text.
class BridgeRefusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a running command may know about its caller.
class CommandContext {
public:
    CommandContext(std::shared_ptr<const Storage> storage, std::string window_label, App* app)
        : storage_(std::move(storage)), window_(std::move(window_label)), app_(app) {}

    // The registered storage state. Throws when none was registered.
    const Storage& storage() const;
    std::shared_ptr<const Storage> storage_ptr() const { return storage_; }
    const std::string& window_label() const { return window_; }
    // The running application, or null in the headless harness.
    App* app() const { return app_; }

    // Emits an event to the web client of the calling window (delivered on the
    // main thread). Without a window (harness) events go to the harness output.
    void emit(const std::string& event, const Json& payload) const;

    using Emitter = std::function<void(const std::string&, const Json&)>;
    void set_emitter(Emitter emitter) { emitter_ = std::move(emitter); }

private:
    std::shared_ptr<const Storage> storage_;
    std::string window_;
    App* app_;
    Emitter emitter_;
};

enum class RunMode { Quick, Task };

using CommandHandler = std::function<Outcome(const Json& args, CommandContext& ctx)>;

struct Command {
    std::string name;
    RunMode mode = RunMode::Quick;
    CommandHandler handler;
};

class CommandTable {
public:
    void add(Command command);
    const Command* find(const std::string& name) const;
    std::vector<std::string> names() const;

private:
    std::map<std::string, Command> commands_;
};

// Strict argument decoding. Each throws BridgeRefusal naming the command and
// the argument. An optional argument may be absent or null.
std::string arg_string(const Json& args, const std::string& cmd, const char* key);
std::optional<std::string> arg_opt_string(const Json& args, const std::string& cmd, const char* key);
const Json& arg_object(const Json& args, const std::string& cmd, const char* key);
const Json& arg_array(const Json& args, const std::string& cmd, const char* key);
bool arg_bool(const Json& args, const std::string& cmd, const char* key);
std::optional<bool> arg_opt_bool(const Json& args, const std::string& cmd, const char* key);
std::int64_t arg_int(const Json& args, const std::string& cmd, const char* key);
std::optional<std::int64_t> arg_opt_int(const Json& args, const std::string& cmd, const char* key);
std::optional<std::uint64_t> arg_opt_uint(const Json& args, const std::string& cmd, const char* key);
const Json* arg_opt_value(const Json& args, const char* key);

[[noreturn]] void refuse_argument(const std::string& cmd, const char* key, const std::string& why);

// The window that holds the grant for every bridge command.
inline constexpr const char* kMainWindowLabel = "main";

// Routes one call: refuses unknown names and other windows, decodes and runs
// quick commands at once and task commands on the runtime. `respond` is called
// exactly once, from the thread the command ends on.
using Responder = std::function<void(const Outcome&)>;
void dispatch(const CommandTable& table, const std::string& name, Json args,
              std::shared_ptr<CommandContext> ctx, Responder respond);

}  // namespace mx
