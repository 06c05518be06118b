/*
 * Starts the graphical application in a fixed order: it finds the running executable, resolves the
 * storage folder, takes the single-instance lock, builds the built-in configuration on a
 * large-stack thread, then hands control to the App made by AppBuilder. A refusal before the
 * window exists is logged and shown in a dialog, and then run returns. The lock descriptor stays
 * open for the life of the process so the flock keeps holding. setup_step and exit_handler each
 * clear the native session, and setup_step also sets setup_stop_text, which the setup-failure
 * callback reads.
 */
#include "startup.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "build_settings.hpp"
#include "builtin_config.hpp"
#include "command_table.hpp"
#include "platform/app.hpp"
#include "platform/diagnostics.hpp"
#include "platform/message_dialog.hpp"
#include "platform/runtime.hpp"
#include "session_cleanup.hpp"
#include "storage.hpp"

namespace fs = std::filesystem;

namespace mx {

// An XDG value counts only when it is non-empty and absolute, so XDG_CONFIG_HOME=cfg with
// HOME=/home/u gives /home/u/.config.
std::optional<fs::path> user_config_home() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg);
    const char* home = std::getenv("HOME");
    if (home && *home) return fs::path(home) / ".config";
    return std::nullopt;
}

LockOutcome acquire_instance_lock(const fs::path& storage_directory) {
    using clock = std::chrono::steady_clock;
    const auto started = clock::now();
    const fs::path lock_path = storage_directory / kInstanceLockFileName;
    for (;;) {
        // Each pass recreates the folder with mode 0700 and repeats the checks, so a folder
        // removed during the wait is made again.
        auto created = create_directories(storage_directory, 0700);
        if (!created) return {-1, "Falha no diretório de configuração: " + created.error(), false};

        struct stat st;
        // A symlink at the lock name is refused here, and O_NOFOLLOW on the open below also
        // refuses one placed between these two steps.
        if (::lstat(lock_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            return {-1, "Lock da aplicação não aceita symlink.", false};
        }
        int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return {-1, "Falha ao abrir lock da aplicação: " + os_error_text(errno), false};
        // The descriptor must stay open, because closing it releases the lock.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {fd, "", false};
        int err = errno;
        ::close(fd);
        // Only contention is retried; any other flock error ends the wait at once.
        if (err != EWOULDBLOCK)
            return {-1, "Falha ao adquirir lock da aplicação: " + os_error_text(err), false};
        auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock::now() - started).count();
        // The seconds count is truncated: at 9.9 s it is 9 and the loop retries, and the first
        // check at 10 s or later gives up with held_by_other set.
        if (elapsed > 9) return {-1, "O aplicativo já está aberto; encerrando a segunda instância.", true};
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

namespace {

// A stop before the window is written on the standard error; started from a
// desktop menu nobody reads that, so the same text is also shown in a dialog
// when there is a display. Returns once the dialog is closed.
void show_stop(const std::string& text) { run_message_dialog(std::string(kProductTitle), text, "Fechar"); }

// What the dialog of a failed setup step says: the clean-up's line when the
// clean-up failed, else the step's own message.
std::string setup_stop_text;

// Builds the built-in configuration on a short-lived thread with an 8 MiB stack.
Result<BuiltinConfig> construct_on_large_stack() {
    // The thread stores its result here while the caller waits in pthread_join, so this stack
    // object outlives the thread.
    struct Job {
        std::optional<Result<BuiltinConfig>> result;
    } job;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return Result<BuiltinConfig>::err("failed to prepare the configuration thread");
    pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            pthread_setname_np(pthread_self(), "mx-config");
            auto* j = static_cast<Job*>(arg);
            j->result = construct_builtin_config(embedded_asset_bundle());
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return Result<BuiltinConfig>::err("failed to spawn the configuration thread: " + os_error_text(rc));
    // Joining before job.result is read makes the thread's write visible to this thread.
    pthread_join(thread, nullptr);
    if (!job.result) return Result<BuiltinConfig>::err("the configuration thread ended without a result");
    return *job.result;
}

Status setup_step(App& app) {
    const Storage& storage = *app.storage();
    auto paths = validate_database_paths(storage);
    if (!paths) return paths;

    // block_on waits for the clearing to finish, so the window is never created over an uncleared
    // session.
    auto cleared = block_on([&] { return clear_native_session(storage.databasePath); });
    if (!cleared) {
        // Kept for the on_setup_failure callback, which shows this text instead of the generic
        // setup message.
        setup_stop_text = "Falha ao limpar sessão e auditoria no boot: " + cleared.error() +
                          ". Inicialização interrompida.";
        log_error(setup_stop_text);
        return cleared;
    }

    if (app.config().windows.empty()) return fail("Configuração de janela ausente");
    const WindowConfig& entry = app.config().windows.front();
    WebViewOptions options;
    options.incognito = entry.incognito;
    options.dialog_title = std::string(kProductTitle);
    options.dialog_accept = "OK";
    options.dialog_refuse = "Cancelar";
    // Portable mode keeps the web view's data under the storage folder and forces incognito,
    // whatever the window entry says.
    if (storage.portable) {
        auto folder = portable_webview_directory(storage);
        if (!folder) return fail(folder.error());
        options.data_directory = folder.value();
        options.incognito = true;
    }
    return app.create_window(entry, options);
}

// Only Exit is handled, and failures are only written to standard error because the process is
// ending.
void exit_handler(App& app, AppEvent event) {
    if (event != AppEvent::Exit) return;
    const Storage& storage = *app.storage();
    auto paths = validate_database_paths(storage);
    if (!paths) {
        write_stderr_line(paths.error());
        return;
    }
    auto cleared = block_on([&] { return clear_native_session(storage.databasePath); });
    if (!cleared) write_stderr_line(cleared.error());
}

}  // namespace

void run() {
    std::error_code ec;
    fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        write_stderr_line(ec.message());
        show_stop(ec.message());
        return;
    }

    std::optional<std::string> appimage;
    if (const char* v = std::getenv("APPIMAGE")) appimage = std::string(v);

    auto config_home = user_config_home();
    if (!config_home) {
        write_stderr_line("Diretório de configuração indisponível");
        show_stop("Diretório de configuração indisponível");
        return;
    }
    auto resolved = resolve_storage(executable, appimage, *config_home / build::app_identifier);
    if (!resolved) {
        write_stderr_line(resolved.error());
        show_stop(resolved.error());
        return;
    }
    auto storage = std::make_shared<const Storage>(resolved.value());

    // The lock file lives in the storage folder, so storage must be resolved before the lock is
    // taken.
    LockOutcome lock = acquire_instance_lock(storage->directory);
    if (lock.fd < 0) {
        if (lock.held_by_other)
            log_info(lock.message);
        else
            write_stderr_line(lock.message);
        show_stop(lock.message);
        return;
    }

    AppBuilder builder;
    builder.manage(storage)
        .setup(setup_step)
        .commands(build_command_table(!storage->portable))
        .executable(appimage ? fs::path(*appimage) : executable)
        .on_setup_failure([](const std::string& message) {
            show_stop(setup_stop_text.empty() ? message : setup_stop_text);
        });

    // A failure here ends the process at once with status 101, and _Exit skips the exit handlers.
    auto config = construct_on_large_stack();
    if (!config) {
        const std::string report = "failed to construct the built-in configuration: " + config.error();
        write_stderr_line(report);
        show_stop(report);
        std::_Exit(101);
    }

    auto app = builder.build(std::move(config.value()));
    if (!app) {
        log_error("Não foi possível inicializar o aplicativo: " + app.error());
        show_stop("Não foi possível inicializar o aplicativo: " + app.error());
        ::close(lock.fd);
        std::exit(1);
    }
    // Blocks until the application ends; the status it returns becomes the process exit status.
    int status = app.value()->run(exit_handler);
    std::exit(status);
}

}  // namespace mx
