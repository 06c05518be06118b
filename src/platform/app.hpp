#pragma once
// Our own webview window framework: an application builder with shared state,
// bridges that register commands, a setup step run once the event loop is
// ready, the window with its web view serving the embedded web client under the
// application's own scheme, the command bridge and the final exit event.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_config.hpp"
#include "platform/commands.hpp"
#include "platform/result.hpp"

namespace mx {

struct Storage;
class App;

inline constexpr const char* kAppScheme = "mirtandex";

// How the setup step wants the web view prepared.
struct WebViewOptions {
    std::optional<std::filesystem::path> data_directory;  // none: the framework's default folder
    bool incognito = false;
    // The web view's script dialogs (alert, confirm) are shown as the
    // application's own: this title, and these button labels; the refusal is
    // the default. An empty title leaves them to the web engine.
    std::string dialog_title;
    std::string dialog_accept;
    std::string dialog_refuse;
};

enum class AppEvent { Ready, ExitRequested, Exit };

using SetupStep = std::function<Status(App&)>;
using Bridge = std::function<void(CommandTable&)>;

class AppBuilder {
public:
    AppBuilder& manage(std::shared_ptr<const Storage> storage);
    AppBuilder& bridge(std::string name, Bridge registrar);
    AppBuilder& setup(SetupStep step);
    AppBuilder& commands(CommandTable table);
    AppBuilder& executable(std::filesystem::path path);
    // Called with the setup step's message after a failed setup step has been
    // reported, before the process ends.
    AppBuilder& on_setup_failure(std::function<void(const std::string&)> notice);

    // Builds the application (initialises the window toolkit).
    Result<std::unique_ptr<App>> build(BuiltinConfig config);

private:
    std::shared_ptr<const Storage> storage_;
    std::vector<std::pair<std::string, Bridge>> bridges_;
    SetupStep setup_;
    CommandTable table_;
    std::filesystem::path executable_;
    std::function<void(const std::string&)> setup_failure_;
};

class App {
public:
    ~App();

    // Runs the setup step, then the event loop. The exit handler sees the final
    // exit event once. Returns the exit status of the loop.
    int run(std::function<void(App&, AppEvent)> on_event);

    const BuiltinConfig& config() const { return config_; }
    std::shared_ptr<const Storage> storage() const { return storage_; }
    const CommandTable& commands() const { return table_; }
    const std::filesystem::path& executable() const { return executable_; }

    // Creates the window with its web view; used by the setup step.
    Status create_window(const WindowConfig& window, const WebViewOptions& options);

    // Ends the event loop: the exit handler runs, then the process ends.
    void request_exit(int status = 0);
    // Like request_exit, and afterwards a new process of `restart_executable`
    // (default: this executable) starts. Refused, with nothing ended, when that
    // file cannot be started.
    Status request_restart(std::optional<std::filesystem::path> restart_executable = std::nullopt);

    // Emits an event to the main window's web client (any thread).
    void emit(const std::string& event, const Json& payload);

    struct Impl;

private:
    friend class AppBuilder;
    App() = default;
    BuiltinConfig config_;
    std::shared_ptr<const Storage> storage_;
    CommandTable table_;
    SetupStep setup_;
    std::function<void(const std::string&)> setup_failure_;
    std::filesystem::path executable_;
    std::unique_ptr<Impl> impl_;
};

// The script injected at document start that exposes invoke() to the web client.
std::string bridge_init_script();

// True when the machine offers no graphics render node under dri_dir: its
// OpenGL, if any, is software, and the web view then paints faster and keeps
// less memory painting with the processor than through that OpenGL.
bool paint_on_cpu(const std::filesystem::path& dri_dir);

// When paint_on_cpu(dri_dir) holds, asks the web view to paint with the
// processor and the window toolkit to draw from memory, each unless the
// environment already says otherwise. Runs before the toolkit starts and
// before the web view's processes (they inherit the environment).
void choose_painting(const std::filesystem::path& dri_dir = "/dev/dri");

}  // namespace mx
