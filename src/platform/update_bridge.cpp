/*
 * Implements the update flow behind the window commands. check fetches a JSON manifest from the
 * endpoint, validates it and records a Pending entry under a fresh rid. download fetches the
 * package URL, verifies its minisign signature and keeps the bytes, and install verifies them
 * again before atomically replacing the install target. All traffic goes through https_get, which
 * restricts libcurl to HTTPS with peer and host verification. mutex_ guards the bridge's map of
 * pending updates, and each handle is bound to the window that created it, so every later call
 * must name both the rid and that window; a single process-wide bridge sits in a slot behind
 * bridge_mutex.
 */
#include "platform/update_bridge.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "build_settings.hpp"
#include "platform/commands.hpp"

namespace fs = std::filesystem;

namespace mx {
namespace {

// Drops one leading 'v' only, so "v1.4.0" and "1.4.0" compare equal in verify, while "vv1" becomes
// "v1".
std::string strip_v(std::string_view version) {
    if (!version.empty() && version.front() == 'v') version.remove_prefix(1);
    return std::string(version);
}

// The search resumes just past the inserted text, so a replacement that contains `from` is not
// rescanned and the loop cannot run forever.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

// Guards the name spliced into the endpoint URL: 1 to 64 characters from A-Z, a-z, 0-9, '.', '_'
// and '-'. So "linux" passes, while "a/b", "a b" or a 65-character name fail.
bool valid_target(const std::string& target) {
    if (target.empty() || target.size() > 64) return false;
    // ASCII only: std::isalnum would follow the locale the toolkit adopts.
    for (char c : target) {
        bool ascii_alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!ascii_alnum && c != '.' && c != '_' && c != '-') return false;
    }
    // "." and ".." are path segments that URL normalisation removes, which
    // would move the request elsewhere on the server: no target is only dots.
    return target.find_first_not_of('.') != std::string::npos;
}

bool is_https(std::string_view url) { return url.substr(0, 8) == "https://"; }

// RFC 3339 date-time ("2025-03-01T12:00:00Z", "2025-03-01t12:00:00.5-03:00");
// answers it with upper-case T and Z, or an error.
Result<std::string> rfc3339(const std::string& text) {
    // Every failure path reports the whole original text, not the position that failed.
    auto bad = [&] {
        return Result<std::string>::err("Data de publicação inválida no manifesto de atualização: " + text);
    };
    size_t pos = 0;
    // Consumes exactly `digits` characters at pos and then checks the value's range; any false
    // result ends parsing.
    auto number = [&](size_t digits, int min, int max) -> bool {
        if (pos + digits > text.size()) return false;
        int value = 0;
        for (size_t i = 0; i < digits; ++i) {
            unsigned char c = text[pos + i];
            if (!std::isdigit(c)) return false;
            value = value * 10 + (c - '0');
        }
        pos += digits;
        return value >= min && value <= max;
    };
    // Accepts any one character of `chars` at pos, which is how "Tt", "Zz" and "+-" allow either
    // case or either sign.
    auto literal = [&](std::string_view chars) -> bool {
        if (pos >= text.size() || chars.find(text[pos]) == std::string_view::npos) return false;
        ++pos;
        return true;
    };
    // Fixed-width prefix YYYY-MM-DDTHH:MM:SS. Each field needs exactly its digit count, so
    // "2025-3-01" fails. Seconds may reach 60.
    if (!(number(4, 0, 9999) && literal("-") && number(2, 1, 12) && literal("-") && number(2, 1, 31) &&
          literal("Tt") && number(2, 0, 23) && literal(":") && number(2, 0, 59) && literal(":") &&
          number(2, 0, 60))) {
        return bad();
    }
    // An optional fraction needs at least one digit: ".5" passes, but a bare "." fails.
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        size_t digits = 0;
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos, ++digits;
        if (digits == 0) return bad();
    }
    // Nothing may follow the zone: "Z" must end the string, and so must "+HH:MM". An offset like
    // "+0300" without the colon fails.
    if (literal("Zz")) {
        if (pos != text.size()) return bad();
    } else if (!(literal("+-") && number(2, 0, 23) && literal(":") && number(2, 0, 59) &&
                 pos == text.size())) {
        return bad();
    }
    // Index 10 is always the date/time separator because the prefix is fixed-width. Only a
    // trailing 'z' can be lower case, since an offset ends in a digit.
    std::string out = text;
    out[10] = 'T';
    if (out.back() == 'z') out.back() = 'Z';
    return Result<std::string>::ok(out);
}

// Runs libcurl's global init once per process, however many threads call https_get.
void curl_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Carries the chunk callback into the C write callback through CURLOPT_WRITEDATA.
struct Transfer {
    std::function<void(const char*, size_t)> on_data;
    long status = 0;
};

// Returning the full byte count tells libcurl the chunk was consumed; a smaller value would abort
// the transfer.
size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->on_data(data, size * n);
    return size * n;
}

// One HTTPS GET with verification always on, trusting only the configured
// authorities. Redirects are followed to HTTPS addresses only.
Result<long> https_get(const UpdateBridgeConfig& config, const std::string& url,
                       std::function<void(CURL*, const char*, size_t)> on_data) {
    curl_init_once();
    if (!is_https(url)) return Result<long>::err("Endereço de atualização precisa usar HTTPS: " + url);
    // The unique_ptr cleans up the easy handle on every return path.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return Result<long>::err("Falha ao iniciar o cliente HTTP de atualização.");
    CURL* h = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    Transfer transfer;
    // Wraps the caller's callback so it also receives the handle, which download uses to read the
    // content length on the first chunk.
    transfer.on_data = [&](const char* data, size_t len) { on_data(h, data, len); };
    std::string agent = "mirtandeapp/" + config.current_version;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Without a configured bundle, libcurl's default authority store applies.
    if (!config.ca_bundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, config.ca_bundle.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, config.connect_timeout_s);
    // Together with the next option, a transfer whose speed stays below 1 byte per second for
    // read_timeout_s seconds (120 by default) is aborted. This acts as an idle timeout; total
    // duration is not limited.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, config.read_timeout_s);
    // Keeps libcurl from using signals for its timeouts, as needed when transfers run off the main
    // thread.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        // Prefers the detailed message libcurl wrote into errbuf and falls back to the generic
        // text for the code.
        std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        return Result<long>::err("Falha na comunicação com o servidor de atualização: " + why);
    }
    // Any HTTP status, including 404 or 500, counts as a successful transfer here; callers decide
    // which codes they accept.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return Result<long>::ok(status);
}

// A function-local static, so the slot exists before first use regardless of initialisation order;
// every access takes bridge_mutex.
std::shared_ptr<UpdateBridge>& bridge_slot() {
    static std::shared_ptr<UpdateBridge> slot;
    return slot;
}
std::mutex bridge_mutex;

}  // namespace

// arch is fixed at compile time from the target macros. install_target is the appimage path when
// one is set, otherwise the executable.
UpdateBridgeConfig default_update_bridge_config(const fs::path& executable,
                                                const std::optional<std::string>& appimage) {
    UpdateBridgeConfig c;
    c.endpoint = build::update_endpoint;
    c.pubkey = build::update_pubkey;
    c.require_signed_version = true;
    c.ca_bundle = build::ca_bundle;
    c.current_version = build::app_version;
#if defined(__x86_64__)
    c.arch = "x86_64";
#elif defined(__aarch64__)
    c.arch = "aarch64";
#elif defined(__i386__)
    c.arch = "i686";
#else
    c.arch = "unknown";
#endif
    c.install_target = appimage ? fs::path(*appimage) : executable;
    return c;
}

UpdateBridgeConfig process_update_bridge_config() {
    std::error_code ec;
    // If /proc/self/exe cannot be read, the executable path becomes empty, and install later
    // refuses with an undefined-target error.
    fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    std::optional<std::string> appimage;
    if (const char* v = std::getenv("APPIMAGE")) appimage = std::string(v);
    return default_update_bridge_config(ec ? fs::path() : executable, appimage);
}

UpdateBridge::UpdateBridge(UpdateBridgeConfig config) : config_(std::move(config)) {}

Result<Json> UpdateBridge::check(const std::optional<std::string>& target, const std::string& window) {
    // The caller's target overrides config_.target ("linux" by default) and is validated before
    // being substituted into the URL.
    std::string name = target.value_or(config_.target);
    if (!valid_target(name)) return Result<Json>::err("Alvo de atualização inválido.");
    std::string url = config_.endpoint;
    // The placeholders are substituted in turn; for example, an endpoint ending in
    // {{target}}/{{arch}} ends in linux/x86_64 on that architecture with the defaults.
    replace_all(url, "{{target}}", name);
    replace_all(url, "{{arch}}", config_.arch);
    replace_all(url, "{{current_version}}", config_.current_version);

    std::string body;
    auto status =
        https_get(config_, url, [&](CURL*, const char* data, size_t len) { body.append(data, len); });
    if (!status) return Result<Json>::err(status.error());
    // 204 means no update: the command answers null and no handle is created.
    if (status.value() == 204) return Result<Json>::ok(nullptr);
    if (status.value() != 200) {
        return Result<Json>::err("Servidor de atualização respondeu com status " +
                                 std::to_string(status.value()) + ".");
    }

    auto invalid = [](const std::string& why) {
        return Result<Json>::err("Manifesto de atualização inválido: " + why);
    };
    // Malformed input yields a discarded value, which the next line catches together with
    // non-object answers.
    Json manifest = parse_json_text(body).value;
    if (manifest.is_discarded() || !manifest.is_object()) return invalid("a resposta não é um objeto JSON.");
    // Returns the field only when it is a string, so a numeric "version" counts as missing.
    auto text = [&](const char* key) -> const Json* {
        auto it = manifest.find(key);
        return it != manifest.end() && it->is_string() ? &*it : nullptr;
    };
    // An absent key and an explicit null both become null and succeed; any other non-string type
    // is rejected.
    auto optional_text = [&](const char* key, Json& out) -> bool {
        auto it = manifest.find(key);
        if (it == manifest.end() || it->is_null()) {
            out = nullptr;
            return true;
        }
        if (!it->is_string()) return false;
        out = *it;
        return true;
    };
    const Json* version = text("version");
    const Json* url_field = text("url");
    const Json* signature = text("signature");
    // The package URL must itself be HTTPS, so the manifest is rejected here rather than at
    // download time.
    if (!version || version->get<std::string>().empty()) return invalid("campo \"version\" ausente.");
    if (!url_field || !is_https(url_field->get<std::string>()))
        return invalid("campo \"url\" precisa ser um endereço HTTPS.");
    if (!signature) return invalid("campo \"signature\" ausente.");
    Json notes, date;
    if (!optional_text("notes", notes)) return invalid("campo \"notes\" precisa ser texto.");
    if (!optional_text("pub_date", date)) return invalid("campo \"pub_date\" precisa ser texto.");
    // A present date is normalised to upper-case T and Z, and a malformed date fails the whole
    // check.
    if (date.is_string()) {
        auto formatted = rfc3339(date.get<std::string>());
        if (!formatted) return Result<Json>::err(formatted.error());
        date = formatted.value();
    }

    // The Pending entry keeps only what download and verify need; rawJson below still exposes the
    // full manifest.
    auto pending = std::make_shared<Pending>();
    pending->window = window;
    pending->version = version->get<std::string>();
    pending->url = url_field->get<std::string>();
    pending->signature = signature->get<std::string>();
    std::uint64_t rid;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Ids start at 1 and only increase, so a released rid is never handed out again while the
        // bridge lives.
        rid = next_rid_++;
        updates_[rid] = pending;
    }
    Json meta = Json::object();
    meta["version"] = pending->version;
    meta["currentVersion"] = config_.current_version;
    // date and body are null when the manifest omits them.
    meta["date"] = date;
    meta["body"] = notes;
    meta["rawJson"] = manifest;
    meta["rid"] = rid;
    return Result<Json>::ok(meta);
}

Result<std::shared_ptr<UpdateBridge::Pending>> UpdateBridge::find(std::uint64_t rid,
                                                                  const std::string& window) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = updates_.find(rid);
    // An unknown rid and a rid owned by another window give the same error, so one window cannot
    // act on another's handle.
    if (it == updates_.end() || it->second->window != window) {
        return Result<std::shared_ptr<Pending>>::err("Atualização desconhecida (rid " + std::to_string(rid) +
                                                     ").");
    }
    return Result<std::shared_ptr<Pending>>::ok(it->second);
}

Status UpdateBridge::verify(const Pending& update, const std::vector<std::uint8_t>& bytes) const {
    // The key and signature are parsed again on each call, so an unparseable configured key fails
    // every verification, not only the first.
    auto key = minisign::parse_public_key(config_.pubkey);
    if (!key) return fail(key.error());
    auto sig = minisign::parse_signature(update.signature);
    if (!sig) return fail(sig.error());
    // The signature is checked over exactly the bytes received, before the version check runs.
    if (auto checked = minisign::verify(key.value(), sig.value(), bytes); !checked) return checked;
    // With require_signed_version, the trusted comment's version must equal the manifest version,
    // ignoring one leading 'v'. A correctly signed package of another release is refused.
    if (config_.require_signed_version &&
        strip_v(minisign::trusted_comment_version(sig.value().trusted_comment)) != strip_v(update.version)) {
        return fail("A assinatura do pacote não declara a versão " + update.version + ".");
    }
    return ok();
}

Status UpdateBridge::download(std::uint64_t rid, const std::string& window,
                              const DownloadListener& listener) {
    auto found = find(rid, window);
    if (!found) return fail(found.error());
    auto update = found.value();
    std::vector<std::uint8_t> bytes;
    // The first chunk triggers Started. Chunks arrive inside curl_easy_perform on this thread, so
    // bytes and started need no locking.
    bool started = false;
    auto status = https_get(config_, update->url, [&](CURL* h, const char* data, size_t len) {
        if (!started) {
            started = true;
            curl_off_t total = -1;
            // libcurl reports -1 when the server sent no Content-Length, which becomes null in the
            // event.
            curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
            listener("Started", Json{{"contentLength", total >= 0 ? Json(total) : Json(nullptr)}});
        }
        bytes.insert(bytes.end(), data, data + len);
        listener("Progress", Json{{"chunkLength", len}});
    });
    if (!status) return fail(status.error());
    if (status.value() != 200) {
        return fail("Servidor de atualização respondeu com status " + std::to_string(status.value()) +
                    " ao baixar o pacote.");
    }
    // An empty 200 body never invokes the callback, so Started is sent here with length 0, before
    // verification.
    if (!started) listener("Started", Json{{"contentLength", 0}});
    // A package is only kept once its signature and signed version hold.
    if (auto checked = verify(*update, bytes); !checked) return checked;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Stored under mutex_ because install reads package from the same Pending. A failed
        // verification returns before this point and leaves package as it was.
        update->package = std::move(bytes);
    }
    listener("Finished", Json::object());
    return ok();
}

Status UpdateBridge::install(std::uint64_t rid, const std::string& window) {
    auto found = find(rid, window);
    if (!found) return fail(found.error());
    auto update = found.value();
    std::vector<std::uint8_t> bytes;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The bytes are copied under the lock, so a concurrent download replacing package cannot
        // change them mid-install.
        if (!update->package) return fail("O pacote de atualização ainda não foi baixado.");
        bytes = *update->package;
    }
    // Verification repeats here, so install on its own still refuses bytes that do not match the
    // signature.
    if (auto checked = verify(*update, bytes); !checked) return checked;

    const fs::path& target = config_.install_target;
    // An empty or relative target is refused; it is empty when the executable path could not be
    // read.
    if (target.empty() || !target.is_absolute())
        return fail("Destino da instalação da atualização indefinido.");
    mode_t mode = 0755;
    struct stat st;
    // lstat, not stat, so a symlink at the target is reported instead of followed. An existing
    // file's permission bits (mask 07777) are carried to the new file, and a missing file gets
    // 0755.
    if (::lstat(target.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return fail("Executável não aceita symlink: " + target.string());
        if (!S_ISREG(st.st_mode)) return fail("Destino da instalação não é um arquivo: " + target.string());
        mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        // Any lstat failure other than a missing file stops the install.
        return fail(os_error_text(errno));
    }
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    // The temporary file sits in the target's directory, hidden by a leading dot, with a
    // nanosecond stamp; for example, target /opt/m/app gives /opt/m/.app.<nanoseconds>.update.
    fs::path temp =
        target.parent_path() / ("." + target.filename().string() + "." + std::to_string(nanos) + ".update");
    std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto replaced = replace_file_atomically(target, temp, view, mode); !replaced) {
        return fail("Falha ao instalar a atualização: " + replaced.error());
    }
    std::lock_guard<std::mutex> guard(mutex_);
    // The package is dropped after a successful install, so installing the same rid again needs a
    // new download. The handle itself stays until release.
    update->package.reset();
    return ok();
}

Status UpdateBridge::download_and_install(std::uint64_t rid, const std::string& window,
                                          const DownloadListener& listener) {
    // A failed download returns its status without attempting install; install then re-reads and
    // re-verifies the package just stored.
    if (auto downloaded = download(rid, window, listener); !downloaded) return downloaded;
    return install(rid, window);
}

// Only the map entry is erased; a download or install already holding the Pending shared_ptr
// finishes on its own copy.
Status UpdateBridge::release(std::uint64_t rid, const std::string& window) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = updates_.find(rid);
    if (it == updates_.end() || it->second->window != window) {
        return fail("Atualização desconhecida (rid " + std::to_string(rid) + ").");
    }
    updates_.erase(it);
    return ok();
}

// Replaces the process-wide bridge; callers that already fetched the old one keep it alive until
// they finish.
void set_update_bridge(std::shared_ptr<UpdateBridge> bridge) {
    std::lock_guard<std::mutex> guard(bridge_mutex);
    bridge_slot() = std::move(bridge);
}

// Returns a copy of the shared_ptr taken under the lock, so a command keeps its bridge even if the
// slot is reset meanwhile.
std::shared_ptr<UpdateBridge> update_bridge() {
    std::lock_guard<std::mutex> guard(bridge_mutex);
    return bridge_slot();
}

namespace {

// Rids start at 1, so zero or a negative value is refused as an argument.
std::uint64_t arg_rid(const Json& args, const std::string& cmd) {
    auto rid = arg_int(args, cmd, "rid");
    if (rid <= 0) refuse_argument(cmd, "rid", "expected a positive integer");
    return static_cast<std::uint64_t>(rid);
}

Outcome answer(const Status& status) {
    return status ? Outcome::success(nullptr) : Outcome::failure(status.error());
}

const char* const kNoBridge = "Atualizador indisponível no modo portátil.";

// Captures ctx by reference, so the listener may only be used during the command call that made
// it, as download and download_and_install do.
DownloadListener emitter(CommandContext& ctx, std::uint64_t rid) {
    return [&ctx, rid](const std::string& event, const Json& data) {
        ctx.emit(kUpdaterDownloadEvent, Json{{"rid", rid}, {"event", event}, {"data", data}});
    };
}

using BridgeCall = std::function<Status(UpdateBridge&, std::uint64_t, CommandContext&)>;

// Shared wrapper for the rid-based commands. The rid argument is parsed before the bridge is
// looked up, and a null bridge fails with kNoBridge.
Command bridge_command(const std::string& name, BridgeCall call) {
    return {name, RunMode::Task, [name, call](const Json& args, CommandContext& ctx) {
                std::uint64_t rid = arg_rid(args, name);
                auto bridge = update_bridge();
                if (!bridge) return Outcome::failure(kNoBridge);
                return answer(call(*bridge, rid, ctx));
            }};
}

}  // namespace

// Installs the bridge first, then registers five commands. Each command fetches the bridge anew
// per call, so a later set_update_bridge takes effect for them.
void register_update_bridge(CommandTable& table, UpdateBridgeConfig config) {
    set_update_bridge(std::make_shared<UpdateBridge>(std::move(config)));
    // check is the only command without a rid; its optional target argument overrides the
    // configured one.
    table.add({"plugin:updater|check", RunMode::Task, [](const Json& args, CommandContext& ctx) {
                   auto target = arg_opt_string(args, "plugin:updater|check", "target");
                   auto bridge = update_bridge();
                   if (!bridge) return Outcome::failure(kNoBridge);
                   auto checked = bridge->check(target, ctx.window_label());
                   return checked ? Outcome::success(checked.value()) : Outcome::failure(checked.error());
               }});
    table.add(bridge_command("plugin:updater|download",
                             [](UpdateBridge& b, std::uint64_t rid, CommandContext& ctx) {
                                 return b.download(rid, ctx.window_label(), emitter(ctx, rid));
                             }));
    table.add(
        bridge_command("plugin:updater|install", [](UpdateBridge& b, std::uint64_t rid, CommandContext& ctx) {
            return b.install(rid, ctx.window_label());
        }));
    table.add(bridge_command("plugin:updater|download_and_install",
                             [](UpdateBridge& b, std::uint64_t rid, CommandContext& ctx) {
                                 return b.download_and_install(rid, ctx.window_label(), emitter(ctx, rid));
                             }));
    // Update handles are the only resources the station hands to the web client.
    table.add(
        bridge_command("plugin:resources|close", [](UpdateBridge& b, std::uint64_t rid, CommandContext& ctx) {
            return b.release(rid, ctx.window_label());
        }));
}

}  // namespace mx
