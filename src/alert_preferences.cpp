/*
 * Saves the six alert preference booleans into the station's configuration file and keeps the rest
 * of the file as it was. The command handler picks the target file and passes the caller's
 * revision to save. save takes an exclusive, non-blocking lock file beside the target, reads the
 * target and refuses if its revision no longer matches. It then merges the new values through
 * merge (JSON object or KEY=VALUE lines, byte-order mark kept) and writes the result to a
 * temporary file. That file is renamed over the target only after a second read shows the target
 * unchanged; every failure returns an error text and leaves the target as it was.
 */
#include "alert_preferences.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "external_config.hpp"
#include "platform/commands.hpp"
#include "platform/files.hpp"
#include "storage.hpp"

namespace mx::alert_preferences {
namespace {

namespace fs = std::filesystem;

// Byte-order mark that merge strips before choosing a format and puts back in front of the merged
// text.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Error texts returned to the caller; the ones ending in ": " get the system's or the reader's own
// text appended.
constexpr const char* kBadTarget = "Destino de configuração inválido.";
constexpr const char* kCannotCreate = "Sem permissão para criar a configuração: ";
constexpr const char* kNoSymlinks = "Configuração e lock não aceitam symlink.";
constexpr const char* kBusy = "Outra gravação de preferências está em andamento. Tente novamente.";
constexpr const char* kCannotRead = "Não foi possível ler a configuração: ";
constexpr const char* kChangedWhileEditing =
    "A configuração mudou durante a edição. Recarregue e tente novamente.";
constexpr const char* kOnlySix = "Somente as seis preferências booleanas de avisos podem ser salvas.";
constexpr const char* kNulBytes = "Configuração contém bytes inválidos.";
constexpr const char* kBadJson = "Configuração JSON inválida; nenhum dado foi gravado.";
constexpr const char* kTooDeep = "Configuração JSON aninhada além do limite; nenhum dado foi gravado.";
constexpr const char* kNotObject = "Configuração deve ser um objeto JSON.";
constexpr const char* kBadLines = "Configuração KEY=VALUE inválida; nenhum dado foi gravado.";
constexpr const char* kClockBeforeEpoch = "Relógio do sistema anterior a 1970-01-01 (época Unix).";
constexpr const char* kCannotWriteTemp = "Sem permissão para gravar preferências: ";
constexpr const char* kWriteFailed = "Falha ao gravar preferências: ";
constexpr const char* kChangedWhileWriting =
    "A configuração mudou durante a gravação. Recarregue e tente novamente.";
constexpr const char* kCannotReplace = "Não foi possível substituir a configuração: ";

// True only for an object of exactly six members, each of them one of kKeys holding a boolean; the
// size check plus the six lookups rule out any extra member.
bool valid_preferences(const Json& preferences) {
    if (!preferences.is_object() || preferences.size() != kKeys.size()) return false;
    for (const char* key : kKeys) {
        auto it = preferences.find(key);
        if (it == preferences.end() || !it->is_boolean()) return false;
    }
    return true;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Parses the trimmed body, overwrites the preference members in place and adds the absent ones;
// any other member keeps its value.
Result<std::string> merge_json(std::string_view body, const Json& preferences) {
    auto parsed = parse_json_text(body);
    // Nesting beyond the parser's limit gets its own text; any other parse failure gets the
    // generic one, and in both cases nothing is written.
    if (!parsed) return Result<std::string>::err(parsed.too_deep ? kTooDeep : kBadJson);
    Json document = std::move(parsed.value);
    if (!document.is_object()) return Result<std::string>::err(kNotObject);

    // named[i] marks key i as present under some spelling, so that only absent keys are added
    // below.
    std::array<bool, kKeys.size()> named{};
    for (auto& [name, value] : document.items()) {
        auto key = canonical(name);
        if (!key) continue;
        for (size_t i = 0; i < kKeys.size(); ++i) {
            if (*key == kKeys[i]) named[i] = true;
        }
        // Every member whose name canonicalises to a key takes the new value, even when two
        // spellings of one key are present; the member keeps its own spelling.
        value = preferences.at(*key).get<bool>();
    }
    for (size_t i = 0; i < kKeys.size(); ++i) {
        if (!named[i]) document[kKeys[i]] = preferences.at(kKeys[i]).get<bool>();
    }
    // Re-serialised with a two-space indent and a final newline, so the file's own spacing is not
    // kept in JSON form.
    return Result<std::string>::ok(document.dump(2) + "\n");
}

Result<std::string> merge_lines(std::string_view body, const Json& preferences) {
    // One CRLF anywhere in the body makes every output line end in CRLF; otherwise each ends in
    // LF.
    const std::string newline = body.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";

    std::vector<std::string> lines;
    // A final line feed closes the last line without opening an empty one: "a\nb\n" and "a\nb"
    // both give two lines, and an empty body gives none.
    for (size_t start = 0; start < body.size();) {
        size_t lf = body.find('\n', start);
        std::string_view line =
            body.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        // A carriage return is dropped only before a line feed; an unterminated last line keeps
        // its trailing one.
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }

    std::array<bool, kKeys.size()> named{};
    for (std::string& line : lines) {
        std::string_view trimmed = trim_spaces(line);
        // Blank lines and lines starting with #, ; or // pass through untouched.
        if (trimmed.empty() || starts_with(trimmed, "#") || starts_with(trimmed, ";") ||
            starts_with(trimmed, "//")) {
            continue;
        }
        size_t eq = line.find('=');
        // Any other line without '=' fails the whole merge, so a file that is not KEY=VALUE is
        // never rewritten.
        if (eq == std::string::npos) return Result<std::string>::err(kBadLines);
        std::string_view name = std::string_view(line).substr(0, eq);
        auto key = canonical(name);
        // Lines that name no preference key are kept byte for byte.
        if (!key) continue;
        for (size_t i = 0; i < kKeys.size(); ++i) {
            if (*key == kKeys[i]) named[i] = true;
        }
        std::string_view old_value = std::string_view(line).substr(eq + 1);
        std::string_view value_start = trim_spaces(old_value);
        // space counts the characters between '=' and the value, or all of old_value when it holds
        // only spaces.
        size_t space = value_start.empty() ? old_value.size()
                                           : static_cast<size_t>(value_start.data() - old_value.data());
        // An inline comment starts at the first '#' or ';' after '='.
        size_t comment = old_value.find_first_of("#;");

        // The name is kept as written, spaces included. Example: "  preferenciasAlertasSom = false
        // # x" has old_value " false # x", space 1 and comment at 7, and is rebuilt as "
        // preferenciasAlertasSom = true # x".
        std::string rebuilt(name);
        rebuilt += '=';
        rebuilt += old_value.substr(0, space);
        rebuilt += preferences.at(*key).get<bool>() ? "true" : "false";
        if (comment != std::string_view::npos) {
            rebuilt += ' ';
            rebuilt += old_value.substr(comment);
        }
        line = std::move(rebuilt);
    }
    for (size_t i = 0; i < kKeys.size(); ++i) {
        // Keys never named in the file are appended after every existing line as KEY=true or
        // KEY=false.
        if (!named[i])
            lines.push_back(std::string(kKeys[i]) + "=" +
                            (preferences.at(kKeys[i]).get<bool>() ? "true" : "false"));
    }

    std::string out;
    // Every line, the last one included, ends with the chosen newline.
    for (const std::string& line : lines) {
        out += line;
        out += newline;
    }
    return Result<std::string>::ok(std::move(out));
}

// Reads the target for the writer: nullopt text when it does not exist.
Result<std::optional<std::string>> read_target(const fs::path& target) {
    using R = Result<std::optional<std::string>>;
    // Only a missing file counts as "no text"; any other read failure, or bytes that are not
    // UTF-8, is an error, so the revision check never compares against a file that could not be
    // read.
    RegularFileRead file = read_config_bytes(target);
    if (!file) {
        if (file.failure == RegularFileRead::Failure::Missing) return R::ok(std::nullopt);
        return R::err(kCannotRead + file.error_text());
    }
    if (!is_valid_utf8(file.bytes)) return R::err(std::string(kCannotRead) + kInvalidUtf8Text);
    return R::ok(std::move(file.bytes));
}

// lstat looks at the entry itself, so a symlink is seen even if it dangles; an entry that cannot
// be examined counts as no link.
bool is_link_entry(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Closes a descriptor when it goes out of scope.
struct Fd {
    // -1 marks "no descriptor", and the destructor then closes nothing.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Loops over short writes and retries calls cut by a signal, then forces the bytes to disk before
// the caller renames anything.
Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Status::err(kWriteFailed + os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(fd) != 0) return Status::err(kWriteFailed + os_error_text(errno));
    return ok();
}

// Writes the temporary file, checks that nobody changed the target since the
// locked read, and renames it over the target.
Status replace_through_temporary(const fs::path& target, const fs::path& temporary,
                                 const std::optional<std::string>& locked_read, const std::string& text,
                                 const std::function<void()>& before_final_check) {
    // O_EXCL refuses an existing name and O_NOFOLLOW refuses a symlink, so the bytes go only into
    // a file created here, first readable by the owner alone.
    Fd tmp{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (tmp.fd < 0) return Status::err(kCannotWriteTemp + os_error_text(errno));
    // From here on the temporary file is ours: it goes on every way out but
    // the rename, an exception included.
    struct Remover {
        const fs::path& path;
        bool renamed = false;
        ~Remover() {
            if (!renamed) ::unlink(path.c_str());
        }
    } remover{temporary};
    auto fail = [](std::string message) { return Status::err(std::move(message)); };

    struct stat st {};
    // When the target exists, its permission bits (07777 drops the file type) go to the temporary
    // file so that the rename keeps them; with no target the mode stays 0600.
    if (::stat(target.c_str(), &st) == 0 && ::fchmod(tmp.fd, st.st_mode & 07777) != 0) {
        return fail(os_error_text(errno));
    }
    if (auto written = write_all(tmp.fd, text); !written) return fail(written.error());
    // The hook runs after the write and before the re-read, so anything it changes in the target
    // is caught by the comparison below.
    if (before_final_check) before_final_check();

    auto again = read_target(target);
    if (!again) return fail(again.error());
    // The whole text is compared, not just a revision; a target that appeared, vanished or changed
    // since the locked read fails the save.
    if (again.value() != locked_read) return fail(kChangedWhileWriting);

    // The temporary file sits in the target's folder, so rename replaces the target in one step
    // and a reader sees either the old file or the new one.
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        return fail(kCannotReplace + os_error_text(errno));
    }
    // Set only after a successful rename; on every other way out the Remover deletes the temporary
    // file.
    remover.renamed = true;
    return ok();
}

}  // namespace

// Names match when their canonical forms match; the result is always the kKeys spelling, whatever
// spelling the file used.
std::optional<std::string> canonical(std::string_view name) {
    // The canonical forms of the six keys are computed once, on the first call.
    static const std::array<std::string, kKeys.size()> canonical_keys = [] {
        std::array<std::string, kKeys.size()> out;
        for (size_t i = 0; i < kKeys.size(); ++i) out[i] = canonical_config_key(kKeys[i]);
        return out;
    }();
    std::string form = canonical_config_key(name);
    for (size_t i = 0; i < kKeys.size(); ++i) {
        if (form == canonical_keys[i]) return std::string(kKeys[i]);
    }
    return std::nullopt;
}

std::string revision(std::string_view bytes) { return config_revision(bytes); }

// Selects JSON or KEY=VALUE handling on the trimmed text: a leading "{" selects JSON.
Result<std::string> merge(std::string_view text, const Json& preferences) {
    std::string_view body = text;
    const bool bom = starts_with(body, kBom);
    if (bom) body.remove_prefix(kBom.size());

    // JSON is told apart and read after the same trim as the web client's
    // reader: white space such as U+00A0 or U+2028 around the object is no
    // part of it.
    std::string_view content = trim_spaces(body);
    auto merged =
        starts_with(content, "{") ? merge_json(content, preferences) : merge_lines(body, preferences);
    if (!merged) return merged;
    return Result<std::string>::ok((bom ? std::string(kBom) : std::string()) + merged.value());
}

Result<Saved> save(const fs::path& target, const std::optional<std::string>& expected_revision,
                   const Json& preferences, const std::function<void()>& before_final_check) {
    using R = Result<Saved>;

    // A bare file name has no folder in which to put the lock and the temporary file.
    if (!target.has_parent_path()) return R::err(kBadTarget);
    const fs::path parent = target.parent_path();
    // The folder is created first because the lock file lives in it.
    if (auto made = mx::create_directories(parent, 0777); !made) return R::err(kCannotCreate + made.error());

    const fs::path lock_path = parent / kLockFileName;
    // Both the target and the lock must be real entries, or absent; open_regular below also
    // refuses links when it opens the lock.
    if (is_link_entry(target) || is_link_entry(lock_path)) return R::err(kNoSymlinks);

    auto opened = open_regular(lock_path, O_RDWR | O_CREAT, 0600, Links::Refuse);
    if (!opened) return R::err(opened.error());
    Fd lock{opened.value()};
    // LOCK_NB makes a concurrent save fail at once with the busy text instead of waiting; the lock
    // lasts until the Fd closes on return.
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) return R::err(kBusy);

    auto locked = read_target(target);
    if (!locked) return R::err(locked.error());
    const std::optional<std::string>& current = locked.value();

    // An existing file needs the matching revision of its current bytes; an absent file needs an
    // absent expected revision. Either mismatch means another writer changed the file after the
    // caller read it.
    if (current ? (!expected_revision || *expected_revision != config_revision(*current))
                : expected_revision.has_value()) {
        return R::err(kChangedWhileEditing);
    }
    // Checked after the revision, so a stale caller is told to reload before being told its values
    // are bad.
    if (!valid_preferences(preferences)) return R::err(kOnlySix);

    const std::string old_text = current.value_or(std::string());
    // A NUL byte in the old text refuses the save before any merge.
    if (old_text.find('\0') != std::string::npos) return R::err(kNulBytes);

    auto merged = merge(old_text, preferences);
    if (!merged) return R::err(merged.error());

    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock before the epoch makes the nanosecond count negative, which would break the
    // temporary name.
    if (since_epoch.count() < 0) return R::err(kClockBeforeEpoch);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // Process id plus nanoseconds makes a distinct name per attempt; a clash still fails through
    // O_EXCL rather than overwriting.
    const fs::path temporary = parent / (".mirtande.conf.preferences-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(nanos) + ".tmp");

    if (auto replaced =
            replace_through_temporary(target, temporary, current, merged.value(), before_final_check);
        !replaced) {
        return R::err(replaced.error());
    }
    Saved saved;
    // The revision is taken from the merged text, which is now the target's content, so the caller
    // can save again without rereading.
    saved.revision = config_revision(merged.value());
    saved.text = std::move(merged.value());
    return R::ok(std::move(saved));
}

}  // namespace mx::alert_preferences

namespace mx {

void register_alert_preferences_commands(CommandTable& table) {
    // Quick command that saves the preferences and answers with the file's new content, source,
    // path and revision.
    table.add(Command{"save_alert_preferences", RunMode::Quick, [](const Json& args, CommandContext& ctx) {
                          const Json& preferences = arg_object(args, "save_alert_preferences", "preferences");
                          std::optional<std::string> expected =
                              arg_opt_string(args, "save_alert_preferences", "expectedRevision");
                          // An empty text, like an absent one, means that no file was read.
                          if (expected && expected->empty()) expected.reset();

                          const Storage& storage = ctx.storage();
                          auto found = load_storage_config(storage);
                          if (!found) return Outcome::failure(found.error());

                          const auto& payload = found.value();
                          // Portable storage always reports the portable source; otherwise the
                          // loaded file's source, or the app-data source when no file was found.
                          std::string source = storage.portable ? kSourcePortable
                                               : payload        ? payload->source
                                                                : std::string(kSourceAppdata);
                          // A loaded file with a revision is rewritten where it was found;
                          // otherwise the standard configuration name in the storage folder is
                          // used.
                          std::filesystem::path target = payload && !payload->revision.empty()
                                                             ? payload->file
                                                             : storage.directory / kConfigFileName;
                          // The target must pass the storage path check before anything is created
                          // or locked.
                          if (auto allowed = validate_runtime_path(storage, target); !allowed) {
                              return Outcome::failure(allowed.error());
                          }
                          // No hook is passed, so the final re-read follows the write directly.
                          auto saved = alert_preferences::save(target, expected, preferences);
                          if (!saved) return Outcome::failure(saved.error());

                          ExternalConfigPayload reply;
                          reply.content = saved.value().text;
                          reply.source = source;
                          reply.path = path_text(target);
                          reply.revision = saved.value().revision;
                          return Outcome::success(reply.to_json());
                      }});
}

}  // namespace mx
