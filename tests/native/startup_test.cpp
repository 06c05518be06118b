// Start-up of the real executable: refusals, the single-instance lock and exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "process_runner.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using mx::testing::run_process;
using mx::testing::TempDir;

namespace {

// Application id under the configuration folder; storage_dir puts it below the temporary home's
// config folder, where the expected messages place the lock file and database.
const char* kAppId = "br.org.orvane.mirtande";

// Path of the executable under test, read from MIRTANDEX_BIN; it is empty when unset, and
// REQUIRE_STATION turns that into a skip.
std::string station() {
    std::string bin = mx::testing::env_or("MIRTANDEX_BIN", "");
    return bin;
}

// A minimal environment rooted in the temporary home, so a run never reads or writes the real
// user's folders; the three XDG folders are named but not created here. DISPLAY and XAUTHORITY are
// copied only when with_display is set, so the other tests run with no display and the window
// toolkit cannot start.
std::map<std::string, std::string> base_env(const TempDir& home, bool with_display) {
    std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                           {"XDG_CONFIG_HOME", (home / "config").string()},
                                           {"XDG_DATA_HOME", (home / "data").string()},
                                           {"XDG_CACHE_HOME", (home / "cache").string()},
                                           {"PATH", "/usr/bin:/bin"}};
    if (with_display) {
        if (const char* d = std::getenv("DISPLAY")) env["DISPLAY"] = d;
        if (const char* x = std::getenv("XAUTHORITY")) env["XAUTHORITY"] = x;
    }
    return env;
}

fs::path storage_dir(const TempDir& home) { return home / "config" / kAppId; }

// Plays the first instance: holds the lock on the storage folder's lock file.
int hold_instance_lock(const TempDir& home) {
    fs::create_directories(storage_dir(home));
    fs::path lock = storage_dir(home) / "mirtande.instance.lock";
    // O_CREAT makes the lock file exist before the executable starts. The flock is non-blocking:
    // on failure the descriptor is closed and -1 is returned, which callers reject with ASSERT_GE.
    // The lock lasts until the descriptor is closed, which is how tests release it.
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

// Expands to a bare if statement, so it must be the first statement of a test; a missing binary
// skips instead of failing.
#define REQUIRE_STATION() \
    if (station().empty()) GTEST_SKIP() << "MIRTANDEX_BIN not set (run through ctest)"

}  // namespace

TEST(StartUp, RefusalsBeforeTheApplicationIsBuiltExitZeroWithTheBareMessage) {
    REQUIRE_STATION();
    // prepare edits the home folder and environment before the run; an empty message means the
    // symlink refusal, whose text holds that case's own temporary path and is built in the loop.
    struct Case {
        const char* name;
        std::function<void(const TempDir&, std::map<std::string, std::string>&)> prepare;
        std::vector<std::string> extra_args;
        std::string message;
    } cases[] = {
        {"lock file is a link",
         [](const TempDir& h, auto&) {
             fs::create_directories(storage_dir(h));
             // The link's target is never created, so the link dangles.
             fs::create_symlink(h / "elsewhere", storage_dir(h) / "mirtande.instance.lock");
         },
         {},
         ""},
        {"switch not in first place is ignored",
         [](const TempDir& h, auto&) {
             // Same link as the first case, but the rescue switch comes second, so it is ignored
             // and the normal start meets the same link refusal.
             fs::create_directories(storage_dir(h));
             fs::create_symlink(h / "elsewhere", storage_dir(h) / "mirtande.instance.lock");
         },
         {"x", "--emergency-extract"},
         ""},
        {"empty APPIMAGE",
         [](const TempDir&, auto& env) { env["APPIMAGE"] = ""; },
         {},
         "Executável portátil precisa de caminho absoluto."},
        {"relative APPIMAGE",
         [](const TempDir&, auto& env) { env["APPIMAGE"] = "station.AppImage"; },
         {},
         "Executável portátil precisa de caminho absoluto."},
        {"lock file is a folder",
         [](const TempDir& h, auto&) { fs::create_directories(storage_dir(h) / "mirtande.instance.lock"); },
         {},
         "Falha ao abrir lock da aplicação: Is a directory"},
        {"configuration folder under a plain file",
         [](const TempDir& h, auto& env) {
             mx::testing::write_text(h / "plain", "");
             // XDG_CONFIG_HOME names a plain file, so creating the storage folder below it fails
             // with "Not a directory".
             env["XDG_CONFIG_HOME"] = (h / "plain").string();
         },
         {},
         "Armazenamento indisponível (sem fallback): Not a directory"},
        {"no configuration folder",
         [](const TempDir&, auto& env) {
             // With neither HOME nor XDG_CONFIG_HOME set, no configuration folder can be derived
             // at all.
             env.erase("HOME");
             env.erase("XDG_CONFIG_HOME");
         },
         {},
         "Diretório de configuração indisponível"},
    };
    for (auto& c : cases) {
        // A fresh home per case keeps one case's links and folders out of the next.
        TempDir home;
        auto env = base_env(home, false);
        c.prepare(home, env);
        std::vector<std::string> argv{station()};
        argv.insert(argv.end(), c.extra_args.begin(), c.extra_args.end());
        auto r = run_process(argv, env);
        // For example, with home /tmp/h the expected text is the symlink prefix followed by
        // /tmp/h/config/<app id>/mirtande.instance.lock.
        std::string expected = c.message.empty() ? "Armazenamento não aceita symlink: " +
                                                       (storage_dir(home) / "mirtande.instance.lock").string()
                                                 : c.message;
        // These refusals exit with status 0 and write only the message and one line break to
        // stderr, nothing to stdout.
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.err, expected + "\n") << c.name;
        EXPECT_EQ(r.out, "") << c.name;
    }
}

TEST(StartUp, SecondInstanceWaitsTenSecondsThenGivesUp) {
    REQUIRE_STATION();
    TempDir home;
    // The test process keeps the lock for the whole run, so the executable can never take it.
    int fd = hold_instance_lock(home);
    ASSERT_GE(fd, 0);
    fs::path lock = storage_dir(home) / "mirtande.instance.lock";
    auto r = run_process({station()}, base_env(home, false));
    ::close(fd);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(
        r.err,
        "[Sistema de Correção Orvane INFO] O aplicativo já está aberto; encerrando a segunda instância.\n");
    // The second instance keeps trying for about ten seconds before giving up; the 15 second
    // ceiling leaves room for start-up.
    EXPECT_GE(r.elapsed, std::chrono::milliseconds(10000));
    EXPECT_LT(r.elapsed, std::chrono::milliseconds(15000));
    // The instance that gives up leaves the lock file in place.
    EXPECT_TRUE(fs::exists(lock));
}

TEST(StartUp, TakesTheLockAsSoonAsTheHolderEndsAndReportsABuildFailure) {
    REQUIRE_STATION();
    TempDir home;
    int fd = hold_instance_lock(home);
    ASSERT_GE(fd, 0);
    fs::path lock = storage_dir(home) / "mirtande.instance.lock";
    // Closing the descriptor after 400 ms drops the flock while the executable is already waiting
    // for it.
    std::thread releaser([fd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        ::close(fd);
    });
    // Without a display the window toolkit cannot start: building fails with status 1.
    auto r = run_process({station()}, base_env(home, false));
    releaser.join();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.rfind("[Sistema de Correção Orvane ERRO] Não foi possível inicializar o aplicativo: ", 0),
              0u)
        << r.err;
    // At least 350 ms shows it waited for the holder; under 3000 ms shows it took the lock soon
    // after release instead of waiting out the ten seconds.
    EXPECT_GE(r.elapsed, std::chrono::milliseconds(350));
    EXPECT_LT(r.elapsed, std::chrono::milliseconds(3000));

    // A lock file left behind by a process that ended holds no lock.
    auto again = run_process({station()}, base_env(home, false));
    EXPECT_EQ(again.status, 1);
    // Under two seconds shows no waiting at all, since the leftover file carries no lock.
    EXPECT_LT(again.elapsed, std::chrono::milliseconds(2000));
    EXPECT_TRUE(fs::exists(lock));
}

namespace {

// The output of a shell command, without its last line break.
std::string command_output(const std::string& command) {
    // Only stdout is read, in 256-byte chunks; if popen fails the result is an empty string.
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, pipe)) out += buf;
        ::pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace

// A stop before the window is also shown in a dialog of its own when there is
// a display: the same text, the application's name as title, one "Fechar".
// The process ends with its status once the dialog is closed (Enter here).
TEST(StartUp, FailedSessionCleanUpShowsTheStopDialogThenEndsWithStatus101) {
    REQUIRE_STATION();
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (the test command runs under Xvfb)";
    TempDir home;
    fs::create_directories(storage_dir(home));
    // 4096 bytes of 'x' are not a database, so the session clean-up at boot fails with code 26 and
    // start-up stops.
    mx::testing::write_text(storage_dir(home) / "mirtande.sqlite", std::string(4096, 'x'));
    const std::string stop_text =
        "Falha ao limpar sessão e auditoria no boot: error returned from database: (code: 26) file is not a "
        "database. Inicialização interrompida.";

    std::string window, title;
    std::thread user;
    // The callback gets the child's pid once it has started; the user thread then plays the person
    // at the screen while run_process waits. It must be joined before window and title are read.
    auto r = run_process({station()}, base_env(home, true), "", [&](pid_t pid) {
        user = std::thread([&, pid] {
            // --sync waits until a visible window of that pid exists, bounded by timeout 60; head
            // keeps only the first window id.
            window = command_output("timeout 60 xdotool search --sync --onlyvisible --pid " +
                                    std::to_string(pid) + " 2>/dev/null | head -n 1");
            // No window found: nothing is pressed, and the expectations below report the missing
            // dialog.
            if (window.empty()) return;
            title = command_output("xdotool getwindowname " + window);
            // A screenshot is taken only when MX_SOURCE_DIR is set; the old image is removed first
            // so a failed capture leaves no stale file.
            if (const char* source = std::getenv("MX_SOURCE_DIR")) {
                fs::path shot = fs::path(source) / "e2e" / "output" / "startup-stop-dialog.png";
                fs::create_directories(shot.parent_path());
                fs::remove(shot);
                command_output("scrot '" + shot.string() + "'");
            }
            // Focusing first makes Return reach the dialog's single button, which closes it and
            // lets the process end.
            command_output("xdotool windowfocus --sync " + window + " key Return");
        });
    });
    user.join();
    EXPECT_FALSE(window.empty()) << "no dialog appeared: " << r.err;
    EXPECT_EQ(title, "Sistema de Correção Orvane");
    EXPECT_EQ(r.status, 101) << r.err;
    EXPECT_NE(r.err.find("[Sistema de Correção Orvane ERRO] " + stop_text + "\n"), std::string::npos)
        << r.err;
    // Besides the error line, stderr carries a line giving the dialog's title, text and button
    // separated by bars.
    EXPECT_NE(r.err.find("diálogo: Sistema de Correção Orvane | " + stop_text + " | Fechar\n"),
              std::string::npos)
        << r.err;
}

TEST(StartUp, WhileAnotherInstanceHoldsTheLock) {
    REQUIRE_STATION();
    TempDir home;
    int fd = hold_instance_lock(home);
    ASSERT_GE(fd, 0);
    fs::path lock = storage_dir(home) / "mirtande.instance.lock";

    // The rescue switch in first place never waits for the lock.
    auto rescue = run_process({station(), "--emergency-extract"}, base_env(home, false));
    // With no further arguments the rescue switch prints its usage and exits with status 1; under
    // two seconds shows it never waited for the held lock.
    EXPECT_EQ(rescue.status, 1);
    EXPECT_EQ(rescue.err, "Uso: --emergency-extract origem destino CPF config auditoria; senha por stdin\n");
    EXPECT_LT(rescue.elapsed, std::chrono::milliseconds(2000));

    // A link put in the lock file's place while a second instance waits ends the wait.
    // The link goes in once the second instance has tried the lock (it opens the file),
    // however long it takes to start.
    int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, storage_dir(home).c_str(), IN_OPEN), 0);
    std::thread swapper([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool tried = false;
        alignas(inotify_event) char buffer[4096];
        // Polls in 100 ms steps until an open event names the lock file or 60 seconds pass; past
        // the deadline the swap still happens.
        while (!tried && std::chrono::steady_clock::now() < deadline) {
            pollfd p{watch, POLLIN, 0};
            // A timeout or error just loops back to the deadline check.
            if (::poll(&p, 1, 100) <= 0) continue;
            ssize_t n = ::read(watch, buffer, sizeof buffer);
            // Events vary in length: each header is followed by len bytes of name, so the next
            // event starts header size plus len further on.
            for (ssize_t at = 0; at < n;) {
                auto* event = reinterpret_cast<inotify_event*>(buffer + at);
                if (event->len > 0 && std::string(event->name) == lock.filename().string()) tried = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        // The link is made under a temporary name and renamed over the lock file, so the lock path
        // is replaced in one step and never missing.
        fs::create_symlink(home / "elsewhere", storage_dir(home) / "link.tmp");
        fs::rename(storage_dir(home) / "link.tmp", lock);
    });
    auto waiting = run_process({station()}, base_env(home, false));
    swapper.join();
    ::close(watch);
    ::close(fd);
    EXPECT_EQ(waiting.status, 0);
    EXPECT_EQ(waiting.err, "Lock da aplicação não aceita symlink.\n");
    EXPECT_TRUE(fs::is_symlink(lock));
    // The link's target still not existing shows the executable did not follow the link and create
    // it.
    EXPECT_FALSE(fs::exists(home / "elsewhere"));
}
