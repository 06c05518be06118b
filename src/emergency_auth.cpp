/*
 * Authorises an emergency export offline against the station's own user table, keeping a
 * persistent attempt ledger and an append-only audit log, and reads the central server address
 * from a configuration text. authorize_with_audit takes an exclusive lock, loads the ledger,
 * derives the identity key from the server and the CPF digits, runs decide, then saves the ledger
 * and appends an audit record before returning decide's result. decide checks the clock against a
 * central reference and the stored watermarks, refuses pending online verifications, requires
 * exactly one active matching user with a permitted profile and an unexpired offline
 * authorisation, and checks the bcrypt password under a lockout counter. configured_server accepts
 * either a JSON object or key=value lines, keeps the last server key, and validates it with a
 * subset of the URL standard, demanding HTTPS unless the host is local.
 */
#include "emergency_auth.hpp"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include "build_settings.hpp"
#include "platform/sql_bridge.hpp"
#include "rescue_wal.hpp"
#include "storage.hpp"

namespace mx {

namespace fs = std::filesystem;

// The NUL separator keeps the pair unambiguous: ("ab", "c") and ("a", "bc") give different
// material and so different keys.
std::string identity_key(const std::string& server, const std::string& digits) {
    std::string material = server;
    material.push_back('\0');
    material += digits;
    return sha256_hex(material);
}

// In the identities decide returns, login holds the CPF digits, not a login column.
Json identity_to_json(const ExportIdentity& identity) {
    Json j = Json::object();
    j["id"] = identity.id;
    j["login"] = identity.login;
    j["nome"] = identity.nome;
    j["perfil"] = identity.perfil;
    return j;
}

namespace {

// The attempt ledger holds one short entry per identity: far below this.
constexpr std::size_t kMaxLedgerBytes = 16 * 1024 * 1024;

// Owns one descriptor and closes it on destruction; release hands ownership back without closing,
// so a caller can close explicitly and check the result.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// lstat examines the entry itself rather than its target; a missing path or a failed lstat gives
// false, leaving the later open to decide.
bool is_link_entry(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Whole milliseconds of the real-time clock, nanoseconds truncated: tv_sec 1 with tv_nsec
// 999999999 gives 1999. It is a double so it compares directly with JSON numbers and SQLite
// floats.
Result<double> now_millis() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return Result<double>::err("Relógio do sistema anterior à época Unix");
    std::int64_t ms = std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    return Result<double>::ok(static_cast<double>(ms));
}

}  // namespace

// ---------------------------------------------------------------------------
// Ledger

Result<Ledger> parse_ledger(std::string_view text) {
    using R = Result<Ledger>;
    // Every malformed form gives this same message.
    const char* invalid = "Controle persistente inválido; contate a coordenação.";
    // One key set per currently open object, so duplicates are detected per object: the same key
    // in two sibling objects passes, the same key twice in one object does not.
    std::vector<std::set<std::string>> open_objects;
    bool duplicate = false;
    // The callback only observes; returning true keeps every value.
    Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case Json::parse_event_t::key:
                // insert reports false when the key is already in the innermost open object.
                if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) {
                    duplicate = true;
                }
                break;
            case Json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            default:
                break;
        }
        return true;
    };
    auto parsed = parse_json_text(text, watch);
    // A parse failure, any duplicated key at any depth, or a root that is not an object all
    // refuse.
    if (!parsed || duplicate || !parsed.value.is_object()) return R::err(invalid);
    const Json& root = parsed.value;

    Ledger ledger;
    auto watermark = root.find("watermark");
    if (watermark == root.end() || !watermark->is_number()) return R::err(invalid);
    // The watermark is the latest trusted instant in milliseconds that decide has accepted.
    ledger.watermark = watermark->get<double>();

    // A missing or null clock_reference leaves it unset; any other non-string type refuses.
    auto reference = root.find("clock_reference");
    if (reference != root.end()) {
        if (reference->is_string()) {
            ledger.clock_reference = reference->get<std::string>();
        } else if (!reference->is_null()) {
            return R::err(invalid);
        }
    }
    auto attempts = root.find("attempts");
    if (attempts == root.end() || !attempts->is_object()) return R::err(invalid);
    // Each member key of attempts is an identity key as built by identity_key.
    for (auto it = attempts->begin(); it != attempts->end(); ++it) {
        const Json& entry = it.value();
        if (!entry.is_object()) return R::err(invalid);
        auto authorization = entry.find("authorization");
        auto errors = entry.find("errors");
        if (authorization == entry.end() || !authorization->is_string()) return R::err(invalid);
        // Only unsigned integers fitting 32 bits are accepted: negative numbers and floats fail
        // is_number_unsigned, and 4294967296 fails the bound.
        if (errors == entry.end() || !errors->is_number_unsigned() ||
            errors->get<std::uint64_t>() > 0xFFFFFFFFull) {
            return R::err(invalid);
        }
        ledger.attempts[it.key()] = LedgerAttempt{authorization->get<std::string>(),
                                                  static_cast<std::uint32_t>(errors->get<std::uint64_t>())};
    }
    return R::ok(std::move(ledger));
}

// Writes null for an absent clock_reference, which parse_ledger reads back as absent, so the text
// round-trips through parse_ledger.
std::string serialize_ledger(const Ledger& ledger) {
    Json j = Json::object();
    j["watermark"] = ledger.watermark;
    j["clock_reference"] = ledger.clock_reference ? Json(*ledger.clock_reference) : Json(nullptr);
    Json attempts = Json::object();
    for (const auto& [key, attempt] : ledger.attempts) {
        Json entry = Json::object();
        entry["authorization"] = attempt.authorization;
        entry["errors"] = attempt.errors;
        attempts[key] = std::move(entry);
    }
    j["attempts"] = std::move(attempts);
    // The replace handler substitutes invalid UTF-8 in strings instead of throwing during the
    // dump.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Writes a process-specific temporary file in the same folder, forces it to disk and renames it
// over the ledger, so the ledger path holds either the old or the new complete file. O_EXCL makes
// a leftover temporary file from the same process id fail the save; every failure path removes the
// temporary file.
Status save(const fs::path& folder, const Ledger& ledger) {
    const fs::path temp = folder / ("emergency-auth-" + std::to_string(::getpid()) + ".tmp");
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(os_error_text(errno));
    auto failed = [&](int code) {
        fd.reset();
        ::unlink(temp.c_str());
        return fail(os_error_text(code));
    };
    auto written = write_all(fd.get(), serialize_ledger(ledger));
    if (!written) {
        fd.reset();
        ::unlink(temp.c_str());
        return written;
    }
    // The data reaches the disk before the rename makes it the ledger.
    if (::fsync(fd.get()) != 0) return failed(errno);
    // release first so the close result is checked and the destructor does not close the
    // descriptor a second time.
    if (::close(fd.release()) != 0) return failed(errno);
    // errno is saved before unlink can change it.
    if (::rename(temp.c_str(), (folder / kLedgerFile).c_str()) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return fail(os_error_text(e));
    }
    return ok();
}

// Appends one JSON line per decision with the time in seconds, the hashed identity key rather than
// the CPF, the server and the outcome, forcing each record to disk. A link at the path is refused
// by lstat and again when opening.
Status audit(const fs::path& folder, const std::string& identity, const std::string& server,
             const std::string& outcome) {
    const fs::path path = folder / kAuditFile;
    if (is_link_entry(path)) return fail("Auditoria não aceita symlink.");
    auto opened = open_regular_for_append(path, 0600, Links::Refuse);
    if (!opened) return fail(opened.error());
    Fd fd(opened.value());
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return fail("Relógio do sistema anterior à época Unix");
    Json record = Json::object();
    record["timestamp"] = static_cast<std::uint64_t>(ts.tv_sec);
    record["identity"] = identity;
    record["server"] = server;
    record["outcome"] = outcome;
    auto written = write_all(fd.get(), record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
    if (!written) return written;
    if (::fsync(fd.get()) != 0) return fail(os_error_text(errno));
    return ok();
}

// ---------------------------------------------------------------------------
// Database reads

namespace {

// One captured result row, read by column name.
struct Cell {
    // The SQLite storage class; only integer and text values are captured, so a column of another
    // class keeps just its type and its reads fail.
    int type = SQLITE_NULL;
    std::int64_t integer = 0;
    std::string text;
};

// Copies the current row into a map keyed by column name, so the values outlive later steps of the
// statement; with SELECT * a repeated column name keeps its first column.
class Row {
public:
    explicit Row(sqlite3_stmt* st) {
        int n = sqlite3_column_count(st);
        for (int i = 0; i < n; ++i) {
            const char* name = sqlite3_column_name(st, i);
            if (!name || cells_.count(name)) continue;
            Cell cell;
            cell.type = sqlite3_column_type(st, i);
            if (cell.type == SQLITE_INTEGER) cell.integer = sqlite3_column_int64(st, i);
            if (cell.type == SQLITE_TEXT) {
                const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
                // The explicit length from sqlite3_column_bytes keeps any embedded zero bytes in
                // the captured text.
                cell.text.assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
            }
            cells_.emplace(name, std::move(cell));
        }
    }
    bool has(const std::string& name) const { return cells_.count(name) != 0; }

    // Text: NULL reads as the empty text; another storage class or invalid
    // UTF-8 is a failure.
    std::optional<std::string> text(const std::string& name) const {
        auto it = cells_.find(name);
        // A missing column is a failure, unlike a NULL one.
        if (it == cells_.end()) return std::nullopt;
        if (it->second.type == SQLITE_NULL) return std::string();
        if (it->second.type != SQLITE_TEXT || !is_valid_utf8(it->second.text)) return std::nullopt;
        return it->second.text;
    }
    // Optional text: outer absent is a failure, inner absent is NULL.
    std::optional<std::optional<std::string>> optional_text(const std::string& name) const {
        auto it = cells_.find(name);
        if (it == cells_.end()) return std::nullopt;
        if (it->second.type == SQLITE_NULL) return std::optional<std::string>();
        auto value = text(name);
        if (!value) return std::nullopt;
        return std::optional<std::string>(*value);
    }
    std::optional<std::int64_t> integer(const std::string& name) const {
        auto it = cells_.find(name);
        if (it == cells_.end()) return std::nullopt;
        // NULL reads as zero, so a NULL ativo counts as inactive.
        if (it->second.type == SQLITE_NULL) return std::int64_t(0);
        if (it->second.type != SQLITE_INTEGER) return std::nullopt;
        return it->second.integer;
    }

private:
    std::map<std::string, Cell> cells_;
};

// The same reading rules as Row::text, applied to a live statement column.
std::optional<std::string> column_as_text(sqlite3_stmt* st, int index) {
    int type = sqlite3_column_type(st, index);
    if (type == SQLITE_NULL) return std::string();
    if (type != SQLITE_TEXT) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, index));
    std::string value(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, index)));
    if (!is_valid_utf8(value)) return std::nullopt;
    return value;
}

}  // namespace

// Reads the first row for the key; no row gives an empty optional, a NULL value gives an empty
// text, and every database failure maps to one message.
Result<std::optional<std::string>> configuration(sqlite3* db, const std::string& key) {
    using R = Result<std::optional<std::string>>;
    const char* unreadable = "Metadados de autorização ausentes ou ilegíveis.";
    auto st = SqlStatement::prepare(db, "SELECT valor FROM configuracoes_locais WHERE chave=?");
    if (!st) return R::err(unreadable);
    st.value().bind_text(1, key);
    int rc = st.value().step();
    if (rc == SQLITE_DONE) return R::ok(std::nullopt);
    if (rc != SQLITE_ROW) return R::err(unreadable);
    auto value = column_as_text(st.value().get(), 0);
    if (!value) return R::err(unreadable);
    return R::ok(std::move(*value));
}

bool bcrypt_verify(const std::string& password, const std::string& hash) {
    // $2a$, $2b$ or $2y$, a two-digit cost, then 22 salt and 31 hash characters.
    if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' ||
        (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') || hash[3] != '$' ||
        !std::isdigit(static_cast<unsigned char>(hash[4])) ||
        !std::isdigit(static_cast<unsigned char>(hash[5])) || hash[6] != '$') {
        return false;
    }
    for (std::size_t i = 7; i < hash.size(); ++i) {
        char c = hash[i];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '/')) return false;
    }
    // crypt() reads a C string: a password with a zero byte could otherwise
    // match its own prefix.
    if (password.find('\0') != std::string::npos) return false;
    // crypt_rn writes its result into this buffer, so out points into data and stays valid until
    // the function returns.
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* out = ::crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
    // crypt failure tokens start with '*'; the result must be exactly as long as the stored hash,
    // then it is compared in constant time with CRYPTO_memcmp.
    if (!out || out[0] == '*' || std::strlen(out) != hash.size()) return false;
    return CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
}

// ---------------------------------------------------------------------------
// Authorisation

namespace {

constexpr const char* kLockOut = "Cinco tentativas incorretas. Renove a autorização online para desbloquear.";
constexpr const char* kClockTurnedBack =
    "Relógio retrocedeu ou foi manipulado. Sincronize com o servidor central.";

// A decimal floating-point text without surrounding white space; the
// spellings of infinity and not-a-number are accepted (and refused later).
std::optional<double> parse_decimal(const std::string& text) {
    std::string_view s = text;
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::string rest(s.substr(i));
    for (auto& c : rest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Infinity and not-a-number are returned so the caller's finiteness check can refuse them.
    if (rest == "inf" || rest == "infinity" || rest == "nan") {
        double v = rest == "nan" ? std::nan("") : INFINITY;
        return (i > 0 && s[0] == '-') ? -v : v;
    }
    std::size_t digits = 0, j = i;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j, ++digits;
    if (j < s.size() && s[j] == '.') {
        ++j;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j, ++digits;
    }
    // At least one digit is needed in the whole or fractional part: "." fails, while ".5" and "5."
    // pass.
    if (digits == 0) return std::nullopt;
    if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
        ++j;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        std::size_t exp_digits = 0;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (j != s.size()) return std::nullopt;
    // The text has been checked to the end, so strtod consumes all of it: "-1e3" gives -1000.
    return std::strtod(text.c_str(), nullptr);
}

// operator[] creates a zeroed entry for a key seen for the first time.
LedgerAttempt& attempt_of(Ledger& ledger, const std::string& key) { return ledger.attempts[key]; }

// Saturates at 2^32-1 so the counter never wraps back to zero, which would lift a lockout.
void count_error(LedgerAttempt& attempt) {
    if (attempt.errors != 0xFFFFFFFFu) ++attempt.errors;
}

// Runs the checks in order and mutates the ledger as it goes: the clock check advances the
// watermark, and unmatched credentials or a wrong password add an error to the key's attempt. The
// caller saves the ledger whatever the result.
Result<ExportIdentity> decide(sqlite3* db, Ledger& ledger, const std::string& key, const std::string& server,
                              const std::string& digits, const std::string& senha) {
    using R = Result<ExportIdentity>;
    // This refusal comes before any clock or ledger change, so it counts no error.
    if (digits.size() != 11 || senha.empty()) {
        return R::err("Informe CPF e senha de Administrador ou Suporte de Informática.");
    }
    auto now = now_millis();
    if (!now) return R::err(now.error());

    auto reference = configuration(db, "referencia_relogio_central");
    if (!reference) return R::err(reference.error());
    // With a central reference {"central","local"}, trusted = central + now - local, the local
    // clock corrected by the offset measured at synchronisation: central 1000, local 400, now 500
    // gives 1100. Without a reference the local clock is used.
    double trusted = now.value();
    if (reference.value()) {
        // A text that fails to parse yields a value that is not an object and is refused below.
        Json parsed = parse_json_text(*reference.value()).value;
        if (!parsed.is_object() || !parsed.contains("central") || !parsed.contains("local") ||
            !parsed["central"].is_number() || !parsed["local"].is_number()) {
            return R::err("Referência de relógio inválida");
        }
        trusted = (parsed["central"].get<double>() + now.value()) - parsed["local"].get<double>();
    }

    auto seen_text = configuration(db, "ultimo_instante_visto");
    if (!seen_text) return R::err(seen_text.error());
    // An absent stored instant counts as zero.
    double last_seen = 0;
    if (seen_text.value()) {
        auto parsed = parse_decimal(*seen_text.value());
        if (!parsed) return R::err("Watermark inválido");
        last_seen = *parsed;
    }
    // The ledger watermark is compared only while the reference is unchanged or absent; a new
    // reference may legitimately move trusted time below the old watermark.
    const bool same_reference = !reference.value() || reference.value() == ledger.clock_reference;
    if (!std::isfinite(trusted) || !std::isfinite(last_seen) || last_seen > trusted ||
        (ledger.watermark > trusted && same_reference)) {
        return R::err(kClockTurnedBack);
    }
    // The watermark advances before the remaining checks, so even a later refusal records this
    // instant.
    ledger.watermark = trusted;
    ledger.clock_reference = reference.value();

    {
        // Any pending online verification for the same CPF digits and server blocks the export;
        // non-object values are ignored, but unreadable text or JSON refuses.
        auto st = SqlStatement::prepare(
            db, "SELECT valor FROM configuracoes_locais WHERE chave LIKE 'auth_verificacao_pendente:%'");
        if (!st) return R::err(sql::database_error(db));
        for (;;) {
            int rc = st.value().step();
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) return R::err(sql::database_error(db));
            auto value = column_as_text(st.value().get(), 0);
            if (!value) return R::err("Verificação de autorização inválida");
            auto read = parse_json_text(*value);
            if (!read) return R::err("Verificação de autorização inválida");
            const Json& pending = read.value;
            if (pending.is_object()) {
                auto cpf = pending.find("cpf");
                auto url = pending.find("serverUrl");
                if (cpf != pending.end() && cpf->is_string() && cpf->get<std::string>() == digits &&
                    url != pending.end() && url->is_string() && url->get<std::string>() == server) {
                    return R::err("Autorização exige verificação online pendente.");
                }
            }
        }
    }

    // Only the active row is considered, so that an old inactive row with the
    // same CPF written in other punctuation cannot lock the operator out.
    std::optional<Row> row;
    {
        // The stored CPF is compared after removing dots, hyphens and spaces; the caller's digits
        // are already stripped.
        auto st = SqlStatement::prepare(
            db,
            "SELECT * FROM usuarios WHERE REPLACE(REPLACE(REPLACE(cpf,'.',''),'-',''),' ','')=? AND "
            "servidor_url=? AND ativo=1");
        if (!st) return R::err("Credenciais nativas ilegíveis");
        st.value().bind_text(1, digits);
        st.value().bind_text(2, server);
        // Exactly one row must match; zero or several count an error against the key's current
        // attempt and keep only the first row.
        int count = 0;
        for (;;) {
            int rc = st.value().step();
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) return R::err("Credenciais nativas ilegíveis");
            if (++count == 1) row.emplace(st.value().get());
        }
        if (count != 1) {
            count_error(attempt_of(ledger, key));
            return R::err("Credenciais inválidas ou servidor divergente.");
        }
    }

    auto perfil = row->text("perfil");
    if (!perfil) return R::err("Perfil nativo ausente");
    std::int64_t profile_number;
    // The profile text is mapped to its number so it can be checked against id_tipo when that
    // column exists.
    if (*perfil == "Administrador") {
        profile_number = 1;
    } else if (*perfil == "Suporte de Informática") {
        profile_number = 5;
    } else {
        return R::err("Exportação exige Administrador (1) ou Suporte de Informática (5).");
    }
    auto ativo = row->integer("ativo");
    if (!ativo || *ativo != 1) return R::err("Usuário inativo.");
    if (row->has("id_tipo")) {
        auto tipo = row->integer("id_tipo");
        if (!tipo || *tipo != profile_number) return R::err("Perfil e idTipo incoerentes.");
    }
    // A missing or NULL value refuses.
    auto offline_until = row->optional_text("autorizacao_offline_ate");
    if (!offline_until || !*offline_until) return R::err("Autorização offline ausente");

    {
        // julianday gives days; subtracting the Julian day of the Unix epoch and scaling gives
        // Unix milliseconds: '1970-01-02' gives 86400000. An unparseable date gives NULL, and the
        // end must lie strictly after the trusted time.
        auto st = SqlStatement::prepare(db, "SELECT (julianday(?) - 2440587.5)*86400000.0");
        if (!st) return R::err(sql::database_error(db));
        st.value().bind_text(1, **offline_until);
        int rc = st.value().step();
        if (rc != SQLITE_ROW) return R::err(sql::database_error(db));
        int type = sqlite3_column_type(st.value().get(), 0);
        if (type == SQLITE_NULL) return R::err("Autorização offline inválida ou expirada.");
        if (type != SQLITE_FLOAT && type != SQLITE_INTEGER)
            return R::err("Autorização offline inválida ou expirada.");
        double end = sqlite3_column_double(st.value().get(), 0);
        if (!std::isfinite(end) || !(end > trusted))
            return R::err("Autorização offline inválida ou expirada.");
    }

    std::string hash;
    // senha_cript is used when it is non-empty text; otherwise senha_hash, where a NULL reads as
    // empty and fails bcrypt_verify's length check.
    auto cript = row->optional_text("senha_cript");
    if (cript && *cript && !(*cript)->empty()) {
        hash = **cript;
    } else {
        auto plain = row->text("senha_hash");
        if (!plain) return R::err("Credencial nativa ausente");
        hash = *plain;
    }

    // The fingerprint ties the error counter to the current offline authorisation and password
    // hash: renewing either changes it and resets the errors to zero, which is how a lockout is
    // lifted.
    std::string material = **offline_until;
    material.push_back('\0');
    material += hash;
    const std::string fingerprint = sha256_hex(material);
    LedgerAttempt& attempt = attempt_of(ledger, key);
    if (attempt.authorization != fingerprint) {
        attempt.authorization = fingerprint;
        attempt.errors = 0;
    } else if (attempt.errors >= kLockOutErrors) {
        return R::err(kLockOut);
    }

    if (!bcrypt_verify(senha, hash)) {
        count_error(attempt);
        // The failure that brings the count to kLockOutErrors already reports the lockout.
        return R::err(attempt.errors >= kLockOutErrors ? kLockOut : "Credenciais inválidas.");
    }
    auto id = row->text("id");
    if (!id) return R::err("Identidade nativa inválida");
    auto nome = row->text("nome");
    if (!nome) return R::err("Nome nativo ausente");
    return R::ok(ExportIdentity{*id, digits, *nome, *perfil});
}

}  // namespace

Result<ExportIdentity> authorize_with_audit(sqlite3* db, const fs::path& ledger_folder,
                                            const fs::path& audit_folder, const std::string& server,
                                            const std::string& cpf, const std::string& senha) {
    using R = Result<ExportIdentity>;
    std::error_code ec;
    // The ledger folder is created on first use.
    fs::create_directories(ledger_folder, ec);
    if (ec) return R::err(ec.message());

    const fs::path lock_path = ledger_folder / kLedgerLockFile;
    const fs::path ledger_path = ledger_folder / kLedgerFile;
    // Links are checked with lstat before opening, and the open itself also refuses links.
    if (is_link_entry(lock_path) || is_link_entry(ledger_path)) {
        return R::err("Controle de autorização não aceita symlink.");
    }
    auto opened = open_regular(lock_path, O_RDWR | O_CREAT, 0600, Links::Refuse);
    if (!opened) return R::err(opened.error());
    Fd lock(opened.value());
    // flock belongs to the open file description: a second opening of the same
    // file, even in this process, cannot take it.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return R::err("Outra autorização está em andamento.");

    // A missing ledger file leaves the default ledger; any other read failure or malformed content
    // refuses before decide runs, so nothing is saved or audited.
    Ledger ledger;
    {
        auto text = read_regular_file(ledger_path, kMaxLedgerBytes, Links::Refuse);
        if (text) {
            auto parsed = parse_ledger(text.bytes);
            if (!parsed) return R::err(parsed.error());
            ledger = std::move(parsed.value());
        } else if (text.failure != RegularFileRead::Failure::Missing) {
            return R::err(text.error_text());
        }
    }

    std::string digits;
    // Only ASCII digits are kept: "123.456.789-09" becomes "12345678909".
    for (char c : cpf) {
        if (c >= '0' && c <= '9') digits.push_back(c);
    }
    const std::string key = identity_key(server, digits);

    // The ledger is saved and the audit appended whatever decide returned, so counted errors and
    // the watermark persist; a save or audit failure replaces the decision, even an authorisation.
    // The lock is released when lock closes on return.
    R decision = decide(db, ledger, key, server, digits, senha);

    auto saved = save(ledger_folder, ledger);
    if (!saved) return R::err(saved.error());
    auto audited = audit(audit_folder, key, server, decision ? "authorized" : "denied");
    if (!audited) return R::err(audited.error());
    return decision;
}

Result<ExportIdentity> authorize(sqlite3* db, const fs::path& folder, const std::string& server,
                                 const std::string& cpf, const std::string& senha) {
    // Ledger and audit log share one folder here.
    return authorize_with_audit(db, folder, folder, server, cpf, senha);
}

// ---------------------------------------------------------------------------
// Server address from the configuration text

namespace {

// Unicode White_Space.
bool is_unicode_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Length of the white-space character starting at i, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
    // The length comes from the lead byte, and the code point is assembled without checking the
    // continuation bytes: C2 A0 gives 0xA0, a space of length 2.
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return is_unicode_space(c) ? 1 : 0;
    std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    std::uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return is_unicode_space(cp) ? len : 0;
}

// Length of the white-space character ending at end (exclusive), or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
    // Steps back over at most four bytes to the nearest lead byte and accepts the character only
    // if it ends exactly at end: for "a" followed by E3 80 80 and end 4, start is 1 and the length
    // 3 matches.
    std::size_t start = end;
    for (int k = 0; k < 4 && start > 0; ++k) {
        --start;
        if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
    }
    std::size_t len = space_at(s, start);
    return (len != 0 && start + len == end) ? len : 0;
}

std::string_view trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e) {
        std::size_t n = space_at(s, b);
        if (!n) break;
        b += n;
    }
    while (e > b) {
        // Cutting at e keeps space_before from seeing bytes already excluded.
        std::size_t n = space_before(s.substr(0, e), e);
        if (!n) break;
        e -= n;
    }
    return s.substr(b, e - b);
}

// Removes every '-' and '_', trims, then compares case-insensitively with the name, so
// "base_url_servidor" and "BaseUrl-Servidor" both match.
bool is_server_key(std::string_view key) {
    std::string stripped;
    for (char c : key) {
        if (c != '-' && c != '_') stripped.push_back(c);
    }
    std::string_view t = trim(stripped);
    // Only ASCII letters can lower-case to the ASCII letters of the name.
    static constexpr std::string_view kName = "baseurlservidor";
    if (t.size() != kName.size()) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(t[i])) != kName[i] ||
            static_cast<unsigned char>(t[i]) >= 0x80) {
            return false;
        }
    }
    return true;
}

// One number of an IPv4 host: decimal, octal with a leading zero, or hex.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    // "0x" alone and "0" both give zero; "010" is octal 8 and "0x1F" is 31.
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        if (d >= radix) return std::nullopt;
        value = value * radix + d;
        // The clamp prevents overflow while staying above every limit parse_ipv4 accepts.
        if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;  // large enough to fail the range check
    }
    return value;
}

// The dot-separated parts of a host, without one trailing empty part.
std::vector<std::string_view> host_parts(std::string_view host) {
    // "a.b." gives ["a","b"]; the loop always pushes at least one part, so the result is never
    // empty.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            parts.push_back(host.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    return parts;
}

// A host whose last part is all decimal digits or a 0x hex number must parse as IPv4, so
// "example.123" is handled as an address and refused.
bool ends_in_number(std::string_view host) {
    std::vector<std::string_view> parts = host_parts(host);
    if (parts.back().empty()) return false;
    std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
        last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos) {
        return true;
    }
    return false;
}

std::optional<std::string> parse_ipv4(std::string_view host) {
    std::vector<std::string_view> parts = host_parts(host);
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// host is the serialised form, so the local-host test sees normalised addresses.
struct ParsedUrl {
    std::string scheme;
    bool credentials = false;
    std::string host;  // as the URL standard serialises it
    bool ipv6_loopback = false;
};

// The parts of the WHATWG URL parser that decide validity, scheme,
// credentials and host of an absolute http(s) URL. Other schemes are only
// recognised by name; the caller refuses them whatever they hold.
std::optional<ParsedUrl> parse_url(std::string_view input) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string s;
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);
    }
    ParsedUrl url;
    std::size_t colon = s.find(':');
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(s[0]))) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < colon; ++i) {
        char c = s[i];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
            return std::nullopt;
        url.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    // Other schemes return with only the scheme set.
    if (url.scheme != "http" && url.scheme != "https") return url;

    std::size_t i = colon + 1;
    while (i < s.size() && (s[i] == '/' || s[i] == '\\')) ++i;
    std::size_t end = s.find_first_of("/\\?#", i);
    std::string authority = s.substr(i, end == std::string::npos ? std::string::npos : end - i);
    std::size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        std::string userinfo = authority.substr(0, at);
        url.credentials = !(userinfo.empty() || userinfo == ":");
        authority = authority.substr(at + 1);
    }
    std::string host_text;
    std::string port;
    if (!authority.empty() && authority[0] == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        host_text = authority.substr(0, close + 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else {
        std::size_t c = authority.find(':');
        host_text = authority.substr(0, c);
        if (c != std::string::npos) port = authority.substr(c + 1);
    }
    if (host_text.empty()) return std::nullopt;
    // The port may be empty or digits only; leading zeros are ignored and a value above 65535
    // refuses.
    if (port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    if (!port.empty()) {
        std::size_t first = port.find_first_not_of('0');
        if (first != std::string::npos &&
            (port.size() - first > 5 || std::stoul(port.substr(first)) > 65535)) {
            return std::nullopt;
        }
    }

    if (host_text[0] == '[') {
        std::string inner = host_text.substr(1, host_text.size() - 2);
        unsigned char address[16];
        // inet_ntop re-serialises the address, so "[0:0::1]" becomes "[::1]".
        if (::inet_pton(AF_INET6, inner.c_str(), address) != 1) return std::nullopt;
        static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        url.ipv6_loopback = std::memcmp(address, kLoopback, 16) == 0;
        char text[INET6_ADDRSTRLEN];
        ::inet_ntop(AF_INET6, address, text, sizeof text);
        url.host = std::string("[") + text + "]";
        return url;
    }
    std::string domain;
    for (std::size_t k = 0; k < host_text.size(); ++k) {
        // Percent escapes are decoded before the host characters are checked.
        if (host_text[k] == '%' && k + 2 < host_text.size() + 0 && hex_value(host_text[k + 1]) >= 0 &&
            hex_value(host_text[k + 2]) >= 0) {
            domain.push_back(
                static_cast<char>(hex_value(host_text[k + 1]) * 16 + hex_value(host_text[k + 2])));
            k += 2;
        } else {
            domain.push_back(host_text[k]);
        }
    }
    for (char& c : domain) {
        auto u = static_cast<unsigned char>(c);
        // Internationalised names are not supported for the central server.
        if (u >= 0x80) return std::nullopt;
        // Controls, space, DEL and the listed forbidden host characters refuse; accepted letters
        // are lower-cased.
        if (u <= 0x20 || u == 0x7F || std::strchr("#%/:<>?@[\\]^|", c)) return std::nullopt;
        c = static_cast<char>(std::tolower(u));
    }
    if (domain.empty()) return std::nullopt;
    if (ends_in_number(domain)) {
        auto ipv4 = parse_ipv4(domain);
        if (!ipv4) return std::nullopt;
        url.host = *ipv4;
    } else {
        url.host = domain;
    }
    return url;
}

bool is_local_host(const ParsedUrl& url) {
    const std::string& h = url.host;
    if (h == "localhost" || url.ipv6_loopback) return true;
    if (h.rfind("127.", 0) == 0 || h.rfind("10.", 0) == 0 || h.rfind("192.168.", 0) == 0) return true;
    if (h.rfind("172.", 0) == 0) {
        std::size_t dot = h.find('.', 4);
        std::string second = h.substr(4, dot == std::string::npos ? std::string::npos : dot - 4);
        if (!second.empty() && second.size() <= 3 &&
            second.find_first_not_of("0123456789") == std::string::npos) {
            int n = std::stoi(second);
            return n >= 16 && n <= 31;
        }
    }
    return false;
}

}  // namespace

// The central origin from the build settings with "/api" appended.
std::string default_server_address() { return std::string(build::central_origin) + "/api"; }

Result<std::string> configured_server(const std::string& text) {
    using R = Result<std::string>;
    std::string_view trimmed = trim(text);
    // A zero byte anywhere in the trimmed text refuses the whole configuration.
    if (trimmed.find('\0') != std::string_view::npos) return R::err("Configuração binária recusada.");
    std::string chosen = default_server_address();

    if (!trimmed.empty() && trimmed.front() == '{') {
        // ordered_json keeps a repeated member at its first position with the
        // last value given for it.
        auto parsed = parse_json_text(trimmed);
        if (!parsed || !parsed.value.is_object()) return R::err("Configuração JSON inválida");
        const Json& root = parsed.value;
        for (auto it = root.begin(); it != root.end(); ++it) {
            // Every matching key is processed in member order, so the last one wins; a non-string
            // value refuses.
            if (!is_server_key(it.key())) continue;
            if (!it.value().is_string()) return R::err("Servidor inválido");
            chosen = std::string(trim(it.value().get<std::string>()));
        }
    } else {
        std::size_t start = 0;
        // Looping while start <= size also reads a final line with no newline; after it start
        // moves past the end.
        while (start <= trimmed.size()) {
            std::size_t nl = trimmed.find('\n', start);
            std::string_view line =
                trimmed.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
            start = nl == std::string_view::npos ? trimmed.size() + 1 : nl + 1;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            line = trim(line);
            // Empty lines and lines starting with '#', ';' or "//" are comments.
            if (line.empty() || line[0] == '#' || line[0] == ';' || line.substr(0, 2) == "//") continue;
            std::size_t eq = line.find('=');
            if (eq == std::string_view::npos) return R::err("Configuração sem delimitador");
            std::string_view key = trim(line.substr(0, eq));
            if (key.empty()) return R::err("Chave de configuração vazia");
            std::string_view raw = trim(line.substr(eq + 1));
            std::string value;
            // A quoted value runs to the next identical quote; anything after it on the line is
            // ignored.
            if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
                std::size_t close = raw.find(raw[0], 1);
                if (close == std::string_view::npos) return R::err("Configuração com aspas inválidas");
                value = std::string(raw.substr(1, close - 1));
            } else {
                // An unquoted value ends at the first ';' or '#', then is trimmed.
                std::size_t cut = raw.find_first_of(";#");
                value = std::string(trim(raw.substr(0, cut)));
            }
            // Lines with other keys are still checked for the delimiter and a key, so any
            // malformed line refuses.
            if (is_server_key(key)) chosen = value;
        }
    }

    auto url = parse_url(chosen);
    // Schemes other than http and https, and any user information, refuse.
    if (!url || (url->scheme != "http" && url->scheme != "https") || url->credentials) {
        return R::err("Servidor configurado inválido");
    }
    if (url->host.empty()) return R::err("Servidor sem host");
    if (url->scheme == "http" && !is_local_host(*url)) return R::err("Servidor remoto exige HTTPS");
    // The chosen text is returned as written, not the normalised host.
    return R::ok(chosen);
}

}  // namespace mx
