/*
 * Keeps two updater records in the storage folder and exposes them, along with the update check,
 * as bridge commands. record_native_app_version reads the version left by the previous run and
 * overwrites the record with the running build's version through a temporary file. It answers with
 * both versions, and a process-wide mutex keeps two recordings from interleaving their read and
 * replace. append_updater_log adds one JSON line per call, and check_native_update hands the
 * question to the update bridge unless storage is portable. register_native_updater_commands binds
 * the three to command names and reads their arguments from the call's JSON.
 */
#include "native_updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include "build_settings.hpp"
#include "platform/commands.hpp"
#include "platform/update_bridge.hpp"

namespace fs = std::filesystem;

namespace mx {

namespace {
// A version record is one short JSON string.
constexpr std::size_t kMaxVersionRecordBytes = 64 * 1024;
}  // namespace

Result<Json> record_native_app_version(const Storage& storage, std::string_view current_version) {
    const std::string current(current_version);
    // Held across the whole read-then-replace, so a second caller reads the value the first one
    // wrote instead of both reporting the same previous version.
    std::lock_guard<std::mutex> guard(record_version::LOCK);

    const fs::path path = storage.directory / kUpdaterVersionFileName;
    // Paths the storage rules reject are refused before the file is touched at all.
    if (auto allowed = validate_runtime_path(storage, path); !allowed)
        return Result<Json>::err(allowed.error());
    struct stat st;
    // lstat rather than stat, so a link is seen as a link instead of its target; a missing file
    // makes lstat fail and falls through to the read below.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return Result<Json>::err("Histórico de versão não aceita symlink.");
    }

    // Stays null unless the file parses to a JSON string: a file holding "1.2.0" gives
    // previousVersion "1.2.0", one holding {"v":1} gives null.
    Json previous = nullptr;
    auto file = read_regular_file(path, kMaxVersionRecordBytes, Links::Refuse);
    if (file) {
        // Anything but one JSON string (bad bytes included) means no previous version.
        auto parsed = parse_json_text(file.bytes);
        if (parsed && parsed.value.is_string()) previous = std::move(parsed.value);
    } else if (file.failure != RegularFileRead::Failure::Missing &&
               file.failure != RegularFileRead::Failure::TooLarge) {
        // A file too large to be a version record holds no version either.
        return Result<Json>::err(file.error_text());
    }

    // The nanosecond count gives each attempt its own temporary name beside the record.
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    fs::path temp =
        storage.directory / (std::string(kUpdaterVersionFileName) + "." + std::to_string(nanos) + ".tmp");
    // The record is the bare JSON string of the version with mode 0600; it is written before the
    // answer is built, so a failed replace returns only the error and no history.
    if (auto written = replace_file_atomically(path, temp, Json(current).dump(), 0600); !written) {
        return Result<Json>::err(written.error());
    }

    Json history = Json::object();
    history["currentVersion"] = current;
    history["previousVersion"] = previous;
    return Result<Json>::ok(history);
}

Status append_updater_log(const Storage& storage, std::string_view stage, std::string_view message) {
    const fs::path path = storage.directory / kUpdaterLogFileName;
    if (auto allowed = validate_runtime_path(storage, path); !allowed) return allowed;
    Json record = Json::object();
    record["timestamp"] = static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    record["stage"] = std::string(stage);
    record["message"] = std::string(message);
    // No indent keeps the record on one line and the newline ends it; the replace handler
    // substitutes invalid UTF-8 in stage or message instead of throwing.
    std::string line = record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";

    // Created private, like every other file of the storage folder.
    auto opened = open_regular_for_append(path, 0600, Links::Follow);
    if (!opened) return fail(opened.error());
    int fd = opened.value();
    size_t written = 0;
    // write may accept fewer bytes than asked, so the loop continues from the offset reached, and
    // an interrupted call (EINTR) is simply retried.
    while (written < line.size()) {
        ssize_t n = ::write(fd, line.data() + written, line.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved first because close could overwrite it.
            int err = errno;
            ::close(fd);
            return fail(os_error_text(err));
        }
        written += static_cast<size_t>(n);
    }
    // A failing close is reported as an error, not ignored.
    if (::close(fd) != 0) return fail(os_error_text(errno));
    return ok();
}

Result<Json> check_native_update(const CommandContext& ctx, const std::optional<std::string>& target) {
    // Portable storage answers success with null before the bridge is consulted.
    if (ctx.storage().portable) return Result<Json>::ok(nullptr);
    auto bridge = update_bridge();
    if (!bridge) return Result<Json>::err("Atualizador indisponível.");
    return bridge->check(target, ctx.window_label());
}

void register_native_updater_commands(CommandTable& table) {
    // The target argument is optional and may be absent from the call.
    table.add({"check_native_update", RunMode::Task, [](const Json& args, CommandContext& ctx) {
                   auto target = arg_opt_string(args, "check_native_update", "target");
                   auto checked = check_native_update(ctx, target);
                   return checked ? Outcome::success(checked.value()) : Outcome::failure(checked.error());
               }});
    table.add({"record_native_app_version", RunMode::Quick, [](const Json&, CommandContext& ctx) {
                   // The version recorded comes from the build settings, never from the caller's
                   // arguments.
                   auto recorded = record_native_app_version(ctx.storage(), build::app_version);
                   return recorded ? Outcome::success(recorded.value()) : Outcome::failure(recorded.error());
               }});
    table.add({"append_updater_log", RunMode::Quick, [](const Json& args, CommandContext& ctx) {
                   // Both arguments are read before anything is appended.
                   std::string stage = arg_string(args, "append_updater_log", "stage");
                   std::string message = arg_string(args, "append_updater_log", "message");
                   auto appended = append_updater_log(ctx.storage(), stage, message);
                   return appended ? Outcome::success(nullptr) : Outcome::failure(appended.error());
               }});
}

}  // namespace mx
