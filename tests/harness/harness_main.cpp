// Headless harness: answers bridge calls as JSON lines on stdin/stdout with the
// station's real dispatcher and commands, so that they can be tested without a
// window. Diagnostics go to stderr as in the station.
//
// Request:  {"id":1,"cmd":"log_debug","args":{"message":"x"},"window":"main"}
// Answer:   {"id":1,"ok":true,"value":null}  or  {"id":1,"ok":false,"error":"text"}
// Event:    {"event":"name","payload":...}
//
// Options: --executable PATH   executable path used for storage resolution
//          --config-home DIR   per-user configuration folder (installed mode)
//          --appimage VALUE    value of APPIMAGE
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "build_settings.hpp"
#include "command_table.hpp"
#include "platform/commands.hpp"
#include "platform/runtime.hpp"
#include "platform/update_bridge.hpp"
#include "storage.hpp"

namespace {
// Guards stdout for whole lines, so that an answer and an event written from different threads
// never interleave inside one JSON line.
std::mutex out_mutex;
// The count of requests sent to dispatch whose answer has not been written yet. It is guarded by
// pending_mutex, and pending_cv is signalled each time it drops.
std::mutex pending_mutex;
std::condition_variable pending_cv;
int pending = 0;

void write_line(const mx::Json& j) {
    // Indent -1 gives one compact line, as the line protocol needs. The replace handler puts a
    // replacement character in place of invalid UTF-8 in a string instead of throwing, so every
    // answer can still be written.
    std::string text = j.dump(-1, ' ', false, mx::Json::error_handler_t::replace);
    std::lock_guard<std::mutex> guard(out_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed per line because stdout to a pipe is fully buffered, and a test reading answers one
    // by one would otherwise wait forever.
    std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> executable, config_home, appimage;
    // Options come in key/value pairs, so the index steps by two and stops once no value follows
    // the key.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        if (key == "--executable")
            executable = argv[i + 1];
        else if (key == "--config-home")
            config_home = argv[i + 1];
        else if (key == "--appimage")
            appimage = argv[i + 1];
        else {
            std::cerr << "harness: unknown option " << key << "\n";
            // Exit code 2 marks a usage or startup failure. Code 3 below marks a storage
            // resolution failure.
            return 2;
        }
    }
    if (!executable) {
        char buf[4096];
        // readlink does not add a NUL, so only the returned length n is used. One byte of the
        // buffer is kept back.
        ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0) return 2;
        executable = std::string(buf, static_cast<size_t>(n));
    }
    if (!config_home) {
        const char* xdg = std::getenv("XDG_CONFIG_HOME");
        const char* home = std::getenv("HOME");
        // XDG_CONFIG_HOME is used when it is set and non-empty. Otherwise $HOME/.config is used,
        // or /tmp/.config when HOME is unset.
        config_home = xdg && *xdg ? std::string(xdg) : std::string(home ? home : "/tmp") + "/.config";
    }
    auto storage = mx::resolve_storage(*executable, appimage,
                                       std::filesystem::path(*config_home) / mx::build::app_identifier);
    if (!storage) {
        std::cerr << storage.error() << "\n";
        return 3;
    }
    auto shared = std::make_shared<const mx::Storage>(storage.value());
    // The argument is true only in installed mode, the same condition that decides whether an
    // update bridge is set below.
    const mx::CommandTable table = mx::build_command_table(!storage.value().portable);
    // An installed update replaces the executable named above (or the image file), never the harness.
    if (!storage.value().portable) {
        mx::set_update_bridge(
            std::make_shared<mx::UpdateBridge>(mx::default_update_bridge_config(*executable, appimage)));
    }

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        auto parsed = mx::parse_json_text(line);
        // When the line cannot be read as an object, no id can be recovered, so the answer carries
        // a null id. too_deep separates over-nested input from other malformed text.
        if (!parsed || !parsed.value.is_object()) {
            write_line({{"id", nullptr},
                        {"ok", false},
                        {"error", parsed.too_deep ? "harness: request nested deeper than " +
                                                        std::to_string(mx::kMaxJsonDepth) + " levels"
                                                  : std::string("harness: malformed request")}});
            continue;
        }
        mx::Json& req = parsed.value;
        // The id is echoed back exactly as sent, of any JSON type, or as null when absent.
        mx::Json id = req.contains("id") ? req["id"] : mx::Json();
        // `cmd` and `window` are texts; anything else is refused, not guessed at.
        const mx::Json cmd_value = req.contains("cmd") ? req["cmd"] : mx::Json("");
        const mx::Json window_value = req.contains("window") ? req["window"] : mx::Json(mx::kMainWindowLabel);
        if (!cmd_value.is_string() || !window_value.is_string()) {
            write_line({{"id", id},
                        {"ok", false},
                        {"error", std::string("harness: `") + (cmd_value.is_string() ? "window" : "cmd") +
                                      "` must be a string"}});
            continue;
        }
        std::string cmd = cmd_value.get<std::string>();
        std::string window = window_value.get<std::string>();
        // args is moved out of req, which is not read again. Missing args become an empty object.
        mx::Json args = req.contains("args") ? std::move(req["args"]) : mx::Json::object();
        auto ctx = std::make_shared<mx::CommandContext>(shared, window, nullptr);
        // Events from this request are written as their own lines, in between answers.
        ctx->set_emitter([](const std::string& event, const mx::Json& payload) {
            write_line({{"event", event}, {"payload", payload}});
        });
        {
            std::lock_guard<std::mutex> guard(pending_mutex);
            // Counted before dispatch, so a callback that runs at once cannot bring the count
            // below zero or let the final wait return early.
            ++pending;
        }
        // id is captured by value because the loop's variables are gone before an asynchronous
        // callback runs.
        mx::dispatch(table, cmd, std::move(args), std::move(ctx), [id](const mx::Outcome& o) {
            mx::Json answer = mx::Json::object();
            answer["id"] = id;
            answer["ok"] = o.ok;
            if (o.ok)
                answer["value"] = o.value;
            else
                answer["error"] = o.error;
            write_line(answer);
            // Decremented only after the answer line is written, so the final wait cannot end with
            // an answer still unwritten.
            std::lock_guard<std::mutex> guard(pending_mutex);
            --pending;
            pending_cv.notify_all();
        });
    }
    std::unique_lock<std::mutex> lock(pending_mutex);
    // At end of input, the program waits until every dispatched request has answered before it
    // exits.
    pending_cv.wait(lock, [] { return pending == 0; });
    return 0;
}
