/*
 * Implements the station's emergency database paths. A command-line rescue reads a possibly
 * damaged database through a read-only snapshot, authorises a supervisor with an audit trail and
 * copies every readable grade row as JSON into an in-memory database, which is written out with
 * its digest and a receipt. A sanitised export copies the live database into memory, authorises,
 * blanks secret tables and columns, writes and verifies the file and writes a receipt. A
 * verification command reopens an export read-only to check integrity, foreign keys, the grade
 * count and the SHA-256. Output files are reserved by exclusive create and recorded in a
 * PartialExport before later steps, and the callers remove them with their receipt and SQLite
 * companions when the outcome is an error, after closing their connections.
 */
#include "emergency.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

#include <glib.h>

#include "external_config.hpp"
#include "platform/commands.hpp"
#include "platform/runtime.hpp"
#include "platform/sql_bridge.hpp"
#include "rescue_wal.hpp"
#include "session_cleanup.hpp"
#include "storage.hpp"

namespace mx {

namespace fs = std::filesystem;

namespace {

// Mode string written into both the receipt and the failure line.
constexpr const char* kRescueMode = "readonly-immutable";
// Limitation texts collected into the receipt; any one present makes "complete" false.
constexpr const char* kWalLimitation =
    "WAL presente: frames committed verificados e lidos somente em RAM; completude depende da verificação "
    "institucional da mídia.";
constexpr const char* kIntegrityLimitation =
    "Integridade da origem incompleta/corrompida; recuperação limitada aos registros legíveis.";
constexpr const char* kReadLimitation =
    "Leitura das notas interrompida por corrupção; registros anteriores foram preservados.";

// Rows copied into the output database per transaction.
constexpr std::int64_t kCopyBatch = 10000;

std::string dump(const Json& value, int indent) {
    // ensure_ascii false keeps UTF-8 as is, and the replace handler puts U+FFFD in place of
    // invalid bytes instead of throwing, so a result line can always be printed.
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// Lexical parent as a path library that ignores "." and trailing separators
// sees it; absent for the root or a path of one component without root.
std::optional<fs::path> lexical_parent(const fs::path& path) {
    // Example: "/a/./b/" yields the parts a and b, drops b and gives "/a"; "/" has no parts and
    // gives nullopt. ".." is kept as a part.
    std::vector<fs::path> parts;
    fs::path root = path.root_path();
    for (const auto& part : path.relative_path()) {
        if (part.empty() || part == ".") continue;
        parts.push_back(part);
    }
    if (parts.empty()) return std::nullopt;
    parts.pop_back();
    fs::path parent = root;
    for (const auto& part : parts) parent /= part;
    return parent;
}

}  // namespace

// ---------------------------------------------------------------------------
// Output files

void ReservedOutput::close() {
    // Safe to call twice: the descriptor is marked closed after the first call.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Wall-clock nanoseconds as a 128-bit value, so seconds times 10^9 cannot overflow; tv_sec 2 and
// tv_nsec 5 give 2000000005.
Result<unsigned __int128> epoch_nanoseconds() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return Result<unsigned __int128>::err("Relógio do sistema anterior à época Unix");
    return Result<unsigned __int128>::ok(static_cast<unsigned __int128>(ts.tv_sec) * 1000000000u +
                                         static_cast<unsigned __int128>(ts.tv_nsec));
}

// Digits are built from the low end because std::to_string has no 128-bit overload: 105 gives "5",
// "05", then "105".
std::string to_decimal(unsigned __int128 value) {
    if (value == 0) return "0";
    std::string out;
    while (value > 0) {
        out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    return out;
}

// Tries the base name and then suffixes -1 to -999; O_EXCL never reuses an existing file, and any
// error other than EEXIST stops the search at once.
Result<ReservedOutput> reserve_export(const fs::path& folder, const std::string& stamp,
                                      unsigned __int128 nanos) {
    const std::string base = "mirtande-emergencia-" + stamp + "-" + to_decimal(nanos);
    for (int n = 0; n <= 999; ++n) {
        const std::string suffix = n == 0 ? "" : "-" + std::to_string(n);
        fs::path candidate = folder / (base + suffix + ".sqlite");
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) return Result<ReservedOutput>::ok(ReservedOutput(std::move(candidate), fd));
        if (errno != EEXIST) return Result<ReservedOutput>::err(os_error_text(errno));
    }
    return Result<ReservedOutput>::err("Não foi possível reservar destino exclusivo de emergência.");
}

// "x.sqlite" becomes "x.receipt.json".
fs::path receipt_path_for(const fs::path& output) {
    fs::path receipt = output;
    receipt.replace_extension("receipt.json");
    return receipt;
}

// O_EXCL refuses a receipt that is already there, and receipt_written is set as soon as the file
// exists so that cleanup removes it even if a later step fails.
Status write_receipt(PartialExport& partial, const Json& receipt) {
    int fd = ::open(partial.receipt.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(os_error_text(errno));
    partial.receipt_written = true;
    std::string text;
    try {
        // dump may throw, so the descriptor is closed on that path too.
        text = receipt.dump(2);
    } catch (const std::exception& e) {
        ::close(fd);
        return fail(e.what());
    }
    auto written = write_all(fd, text);
    if (!written) {
        ::close(fd);
        return written;
    }
    if (::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        return fail(os_error_text(e));
    }
    if (::close(fd) != 0) return fail(os_error_text(errno));
    return ok();
}

// Removes the output, the receipt only when it was written, and any -wal, -shm or -journal
// companion. Each entry gets up to five unlink attempts 25 ms apart; an absent entry counts as
// removed, and the failures left are joined into one error.
Status cleanup(PartialExport partial) {
    std::vector<fs::path> entries{partial.path};
    if (partial.receipt_written) entries.push_back(partial.receipt);
    for (const char* companion : {"-wal", "-shm", "-journal"}) {
        entries.emplace_back(partial.path.native() + companion);
    }
    std::vector<std::string> records;
    for (const auto& entry : entries) {
        for (int attempt = 1;; ++attempt) {
            if (::unlink(entry.c_str()) == 0 || errno == ENOENT) break;
            int e = errno;
            if (attempt == 5) {
                records.push_back(entry.string() + ": " + os_error_text(e));
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    if (records.empty()) return ok();
    std::string message = "Falha ao limpar exportação parcial: ";
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i) message += "; ";
        message += records[i];
    }
    return fail(message);
}

// Folds a later failure into an outcome: a success is dropped and becomes that error, and an
// existing error gets "; message" appended.
Result<Json> add_failure(Result<Json> outcome, const std::string& message) {
    if (outcome) return Result<Json>::err(message);
    return Result<Json>::err(outcome.error() + "; " + message);
}

// ---------------------------------------------------------------------------
// Rescue folders

namespace {

// Separates "cannot tell" from "absent", so that a failing check is an error rather than a pass.
Result<bool> entry_exists(const fs::path& path) {
    std::error_code ec;
    bool found = fs::exists(path, ec);
    if (ec) return Result<bool>::err(ec.message());
    return Result<bool>::ok(found);
}

// Refuses a candidate that is the source folder or lies inside it. It walks the candidate and each
// ancestor up to the root, comparing every existing one with the source; for source /data and
// candidate /data/x/y the walk reaches /data and refuses.
Status check_separated(const fs::path& candidate, const fs::path& source, const std::string& label) {
    const std::string refusal = label + " de resgate exige diretório separado da origem.";
    for (fs::path p = candidate;;) {
        auto found = entry_exists(p);
        if (!found) return fail(found.error());
        if (found.value()) {
            std::error_code ec;
            bool same = fs::equivalent(p, source, ec);
            if (ec) return fail(ec.message());
            if (same) return fail(refusal);
        }
        fs::path parent = p.parent_path();
        if (parent.empty() || parent == p) break;
        p = parent;
    }
    // The component prefix check also covers ancestors that do not exist yet, which the
    // equivalence test above cannot compare.
    if (starts_with_components(candidate, source)) return fail(refusal);
    return ok();
}

}  // namespace

// Builds the folder one component at a time and canonicalises each existing prefix, so links and
// ".." resolve against real folders before the separation check. Example: with /mnt/usb present,
// "/mnt/usb/../out" resolves usb, steps back to /mnt and appends out. The folder is then created
// and checked again in its canonical form.
Result<fs::path> separated_rescue_directory(const fs::path& folder, const fs::path& source_folder,
                                            const std::string& label) {
    using R = Result<fs::path>;
    fs::path built;
    for (const auto& part : folder) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // built is then only a root or empty, and ".." cannot climb above it.
            if (!built.has_relative_path()) return R::err("Diretório de resgate inválido");
            built = built.parent_path();
        } else {
            built /= part;
        }
        auto found = entry_exists(built);
        if (!found) return R::err(found.error());
        if (found.value()) {
            std::error_code ec;
            fs::path canon = fs::canonical(built, ec);
            if (ec) return R::err(ec.message());
            built = canon;
        }
    }
    if (built.empty()) return R::err("Diretório de resgate inválido");
    if (auto s = check_separated(built, source_folder, label); !s) return R::err(s.error());
    if (auto s = create_directories(built, 0777); !s) return R::err(s.error());
    std::error_code ec;
    fs::path canon = fs::canonical(built, ec);
    if (ec) return R::err(ec.message());
    // The second check sees the real path of what was created, which catches a link put in place
    // between the first check and the creation.
    if (auto s = check_separated(canon, source_folder, label); !s) return R::err(s.error());
    return R::ok(canon);
}

// ---------------------------------------------------------------------------
// Rescue

namespace {

// Keeps letters, digits and "/-._~" and writes every other byte as %XX in upper-case hex; "a b?"
// becomes "a%20b%3F", and a multi-byte UTF-8 character becomes one escape per byte.
std::string percent_encode_path(const std::string& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// Opens the source read-only and immutable, and closes it at once. The path
// travels percent-encoded in a file URI, so "?", "#" and "%" in it cannot
// name another file or add parameters.
Status probe_source(const fs::path& source) {
    // SQLite opens the file with a blocking open: a named pipe without a
    // writer would hold the rescue here for ever, so anything that is neither
    // a regular file nor a folder is refused before the probe.
    struct stat st {};
    // A path that cannot be stat'ed is left for the open below to report.
    if (::stat(source.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return fail(kSourceChanged);
    }
    // immutable=1 is SQLite's URI flag for a file that cannot change, so no locks are taken and no
    // journal is read or written.
    const std::string uri = "file:" + percent_encode_path(source.native()) + "?immutable=1";
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) {
        // Extended codes are switched on before the message is taken, so the message carries them.
        if (db) sqlite3_extended_result_codes(db, 1);
        std::string message = sql::database_error(db);
        sqlite3_close_v2(db);
        return fail(message);
    }
    // A failed close is reported, and close_v2 then releases the handle however it can.
    if (sqlite3_close(db) != SQLITE_OK) {
        std::string message = sql::database_error(db);
        sqlite3_close_v2(db);
        return fail(message);
    }
    return ok();
}

// Reads the configuration bytes through the shared reader and rejects anything that is not UTF-8.
Result<std::string> read_utf8_file(const std::string& path) {
    auto read = read_config_bytes(path);
    if (!read) return Result<std::string>::err(read.error_text());
    if (!is_valid_utf8(read.bytes)) return Result<std::string>::err("stream did not contain valid UTF-8");
    return Result<std::string>::ok(std::move(read.bytes));
}

// Digest of the written output; the file and its folder are flushed to disk
// before the receipt that describes them is written.
Result<std::string> digest_and_sync(const fs::path& output) {
    using R = Result<std::string>;
    // Reads the whole file in 1 MiB pieces and retries reads cut by a signal. Then the file and
    // its folder are fsync'ed, the folder so that the new name itself survives a power loss.
    int fd = ::open(output.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return R::err(os_error_text(errno));
    Sha256 sha;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return R::err(os_error_text(e));
        }
        if (n == 0) break;
        sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    if (::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        return R::err(os_error_text(e));
    }
    ::close(fd);
    int dir = ::open(output.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return R::err(os_error_text(errno));
    int rc = ::fsync(dir);
    int e = errno;
    ::close(dir);
    if (rc != 0) return R::err(os_error_text(e));
    return R::ok(sha.hex_digest());
}

// The name between two quote characters, the quote character doubled inside:
// a string literal with '\'', an identifier with '"'.
std::string sql_quoted(const std::string& name, char quote) {
    // Example: O'x quoted with '\'' gives 'O''x', and a"b quoted with '"' gives "a""b".
    std::string out(1, quote);
    for (char c : name) {
        out.push_back(c);
        if (c == quote) out.push_back(quote);
    }
    return out + quote;
}

// What copy_step reads: the snapshot handle it does not own, its WAL flags, the three separated
// folders and the operator's credentials.
struct CopyInputs {
    sqlite3* snapshot;
    bool wal_present;
    bool wal_applied;
    fs::path control;
    fs::path audit;
    fs::path destination;
    std::string server;
    std::string cpf;
    std::string senha;
};

// Authorises first, so nothing is created for an unknown operator. It then checks integrity, reads
// the columns, copies the rows into memory, reserves the file, writes it with VACUUM INTO, digests
// it and writes the receipt. output and partial are handed back to the caller, which closes the
// connection and cleans up on failure.
Result<Json> copy_step(const CopyInputs& in, std::optional<SqliteConnection>& output,
                       std::optional<PartialExport>& partial) {
    using R = Result<Json>;
    auto identity = authorize_with_audit(in.snapshot, in.control, in.audit, in.server, in.cpf, in.senha);
    if (!identity) return R::err(identity.error());

    bool integrity_ok = false;
    // When the check cannot even be prepared, integrity_ok stays false and the receipt carries the
    // integrity limitation.
    if (auto st = SqlStatement::prepare(in.snapshot, "PRAGMA integrity_check")) {
        std::vector<std::string> lines;
        int rc;
        while ((rc = st.value().step()) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.value().get(), 0));
            lines.emplace_back(text ? text : "");
        }
        // Only a finished run with exactly one row reading "ok" counts as intact.
        integrity_ok = rc == SQLITE_DONE && lines.size() == 1 && lines[0] == "ok";
    }

    Json limitations = Json::array();
    if (in.wal_present) limitations.push_back(kWalLimitation);
    if (!integrity_ok) limitations.push_back(kIntegrityLimitation);

    std::string columns;
    {
        auto st = SqlStatement::prepare(in.snapshot, "PRAGMA table_info(avaliacoes_locais)");
        if (!st) return R::err("Schema das notas ilegível");
        int rc;
        int count = 0;
        while ((rc = st.value().step()) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.value().get(), 1));
            // The length comes from column_bytes, so a name with an embedded NUL is kept whole.
            std::string name(text ? text : "",
                             static_cast<std::size_t>(sqlite3_column_bytes(st.value().get(), 1)));
            if (count++) columns += ",";
            // Each column contributes a label and a value: columns a and b give
            // json_object('a',"a",'b',"b"), keyed by the source's own names.
            columns += sql_quoted(name, '\'') + "," + sql_quoted(name, '"');
        }
        if (rc != SQLITE_DONE) return R::err("Schema das notas ilegível");
        // table_info returns no rows for a missing table, so zero columns means there are no
        // grades to copy.
        if (count == 0) return R::err("Tabela de notas ausente ou ilegível.");
    }
    // The first row, then each time the row following the last one read. The
    // two forms keep every lookup a seek by rowid: a single statement with
    // "(? IS NULL OR rowid>?)" makes SQLite scan from the first row on every
    // call, which grows with the square of the table.
    const std::string select = "SELECT rowid,json_object(" + columns + ") AS payload FROM avaliacoes_locais ";
    const std::string first_query = select + "ORDER BY rowid LIMIT 1";
    const std::string next_query = select + "WHERE rowid>? ORDER BY rowid LIMIT 1";

    // Used by this thread alone: no per-call locking.
    auto opened =
        SqliteConnection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (!opened) return R::err(opened.error());
    output.emplace(std::move(opened.value()));
    sqlite3* out = output->handle();
    // ordinal keeps each source rowid, so a reader can tell where the rows copied before a read
    // failure stop.
    if (auto s = output->exec("PRAGMA temp_store=MEMORY; CREATE TABLE avaliacoes_recuperadas(ordinal INTEGER "
                              "PRIMARY KEY,registro_json TEXT NOT NULL)");
        !s) {
        return R::err(sql::database_error(out));
    }

    // The rows go into the output in transactions of kCopyBatch rows, through
    // statements prepared once; each row is still found by its own query.
    std::int64_t count = 0;
    {
        auto insert = SqlStatement::prepare(out, "INSERT INTO avaliacoes_recuperadas VALUES(?,?)");
        if (!insert) return R::err(sql::database_error(out));
        auto begin = SqlStatement::prepare(out, "BEGIN");
        auto commit = SqlStatement::prepare(out, "COMMIT");
        if (!begin || !commit) return R::err(sql::database_error(out));
        // Resets and steps a prepared BEGIN or COMMIT, so one statement serves every batch.
        auto run = [](SqlStatement& st) {
            sqlite3_reset(st.get());
            return st.step() == SQLITE_DONE;
        };
        auto first = SqlStatement::prepare(in.snapshot, first_query);
        auto next = SqlStatement::prepare(in.snapshot, next_query);
        // All the row queries read within one read transaction of the
        // snapshot: a transaction per query would drop the snapshot's page
        // cache between rows. The snapshot never changes, so the rows read
        // are the same; when it cannot begin, each query reads on its own.
        struct ReadTransaction {
            sqlite3* db;
            bool open;
            explicit ReadTransaction(sqlite3* d)
                : db(d), open(sqlite3_exec(d, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK) {}
            ~ReadTransaction() {
                // Rolls back only when a transaction is really open, so a snapshot left in
                // autocommit is not touched.
                if (open && !sqlite3_get_autocommit(db))
                    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            }
        } reading(in.snapshot);
        std::optional<std::int64_t> last;
        // When either row query fails to prepare, no row is read and the read limitation is
        // recorded.
        bool read_failed = !first || !next;
        std::int64_t in_batch = 0;
        sqlite3_stmt* ins = insert.value().get();
        while (!read_failed) {
            // The first query runs until a row has been read; from then on the seek starts after
            // the last rowid.
            SqlStatement& query = last ? next.value() : first.value();
            sqlite3_stmt* q = query.get();
            sqlite3_reset(q);
            if (last) query.bind_int64(1, *last);
            int rc = query.step();
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) {
                read_failed = true;
                break;
            }
            const std::int64_t rowid = sqlite3_column_int64(q, 0);
            // Rows come in increasing rowid order; one that does not follow the
            // last is a damaged tree sending the seek back, and reading on
            // would copy the same rows again: the reading stops there, as on a
            // read error.
            if (last && rowid <= *last) {
                read_failed = true;
                break;
            }
            last = rowid;
            // A batch transaction opens only when a row arrives, so an empty table commits
            // nothing.
            if (in_batch == 0 && !run(begin.value())) return R::err(sql::database_error(out));
            // The payload is bound straight from the row; it stays valid until
            // the row query moves, which is after the insert.
            const auto* text = sqlite3_column_text(q, 1);
            const int bytes = sqlite3_column_bytes(q, 1);
            sqlite3_reset(ins);
            insert.value().bind_int64(1, rowid);
            sqlite3_bind_text(ins, 2, text ? reinterpret_cast<const char*>(text) : "", bytes, SQLITE_STATIC);
            const int inserted = sqlite3_step(ins);
            // Both statements are reset once the insert has run, which ends the payload's use and
            // readies each one for the next row.
            sqlite3_reset(ins);
            sqlite3_reset(q);
            if (inserted != SQLITE_DONE) return R::err(sql::database_error(out));
            ++count;
            // The batch is committed as soon as it holds kCopyBatch rows.
            if (++in_batch == kCopyBatch) {
                if (!run(commit.value())) return R::err(sql::database_error(out));
                in_batch = 0;
            }
        }
        // The last, partial batch is committed here.
        if (in_batch > 0 && !run(commit.value())) return R::err(sql::database_error(out));
        // The rows copied before the failure are kept, and the limitation says the copy stopped
        // early.
        if (read_failed) limitations.push_back(kReadLimitation);
    }

    auto nanos = epoch_nanoseconds();
    if (!nanos) return R::err(nanos.error());
    fs::path output_path;
    {
        auto reserved = reserve_export(in.destination, "resgate", nanos.value());
        if (!reserved) return R::err(reserved.error());
        output_path = reserved.value().path();
        // Recorded as soon as the file exists, so any failure from here on lets the caller remove
        // it.
        partial = PartialExport{output_path, receipt_path_for(output_path), false};
    }  // the reserved file is closed here; SQLite fills it below

    // The path is bound as SQL text and written into the receipt, so it must be valid UTF-8.
    if (!is_valid_utf8(output_path.native())) return R::err(kInvalidUtf8Path);
    {
        // VACUUM INTO writes the in-memory database into the reserved file, which is still empty.
        auto vacuum = SqlStatement::prepare(out, "VACUUM INTO ?");
        if (!vacuum) return R::err(sql::database_error(out));
        vacuum.value().bind_text(1, output_path.native());
        if (vacuum.value().step() != SQLITE_DONE) return R::err(sql::database_error(out));
    }
    auto digest = digest_and_sync(output_path);
    if (!digest) return R::err(digest.error());

    Json receipt = Json::object();
    receipt["success"] = true;
    // complete is true only with no WAL, an intact source and no read failure.
    receipt["complete"] = limitations.empty();
    receipt["sourceIntegrityOk"] = integrity_ok;
    receipt["walPresent"] = in.wal_present;
    receipt["walApplied"] = in.wal_applied;
    receipt["recoveredAssessments"] = count;
    receipt["limitations"] = std::move(limitations);
    receipt["destinationPath"] = output_path.native();
    receipt["sha256"] = digest.value();
    receipt["supervisor"] = identity_to_json(identity.value());
    receipt["mode"] = kRescueMode;
    receipt["schema"] = "avaliacoes_recuperadas.registro_json";

    // The receipt is written last, once the output is on disk and digested; if it fails, the
    // caller's cleanup removes the output and any receipt started.
    if (auto s = write_receipt(*partial, receipt); !s) return R::err(s.error());
    return R::ok(std::move(receipt));
}

}  // namespace

// Loads the server from the configuration file and requires every path to be absolute. It
// canonicalises the source and prepares the audit, destination and control folders, each kept
// apart from the source folder. It probes the source, opens a snapshot and copies. Only the parent
// of destino is used; the output name is generated. Connections are closed after the copy whatever
// its outcome, and cleanup runs only on failure.
Result<Json> rescue_database_at_support(const std::string& origem, const std::string& destino,
                                        const std::string& cpf, const std::string& senha,
                                        const std::string& config, const std::string& auditoria,
                                        const fs::path& support_folder) {
    using R = Result<Json>;
    auto text = read_utf8_file(config);
    if (!text) return R::err(text.error());
    auto server = configured_server(text.value());
    if (!server) return R::err(server.error());

    const fs::path origin(origem), destination(destino), audit_path(auditoria);
    if (!origin.is_absolute() || !destination.is_absolute() || !audit_path.is_absolute() ||
        !support_folder.is_absolute()) {
        return R::err("Resgate exige caminhos absolutos.");
    }
    std::error_code ec;
    const fs::path source = fs::canonical(origin, ec);
    if (ec) return R::err(ec.message());
    // A source that canonicalises to the root has no folder to keep the others apart from.
    if (!source.has_relative_path()) return R::err("Origem sem diretório");
    const fs::path source_folder = source.parent_path();

    auto audit_folder = separated_rescue_directory(audit_path, source_folder, "Auditoria");
    if (!audit_folder) return R::err(audit_folder.error());
    auto destination_parent = lexical_parent(destination);
    if (!destination_parent) return R::err("Destino sem diretório");
    auto destination_folder = separated_rescue_directory(*destination_parent, source_folder, "Destino");
    if (!destination_folder) return R::err(destination_folder.error());
    // The output is named after this folder in the receipt; a folder that is
    // not text is refused before any grade is copied.
    if (!is_valid_utf8(destination_folder.value().native())) return R::err(kInvalidUtf8Path);
    auto control_folder =
        separated_rescue_directory(support_folder / ".mirtande-emergency", source_folder, "Controle");
    if (!control_folder) return R::err(control_folder.error());

    // The probe runs before the snapshot, so a path SQLite cannot open as a database fails early.
    if (auto probe = probe_source(source); !probe) return R::err(probe.error());
    auto snapshot = trusted_snapshot(source);
    if (!snapshot) return R::err(snapshot.error());

    std::optional<SqliteConnection> output;
    std::optional<PartialExport> partial;
    CopyInputs inputs{snapshot.value().connection.handle(),
                      snapshot.value().wal_present,
                      snapshot.value().wal_applied,
                      control_folder.value(),
                      audit_folder.value(),
                      destination_folder.value(),
                      server.value(),
                      cpf,
                      senha};
    R outcome = copy_step(inputs, output, partial);

    // The output connection is closed before the snapshot; each close failure is folded into the
    // outcome, and a successful copy turns into a failure if a close fails.
    if (output) {
        if (auto s = output->close(); !s) outcome = add_failure(std::move(outcome), s.error());
    }
    if (auto s = snapshot.value().connection.close(); !s)
        outcome = add_failure(std::move(outcome), s.error());
    // Cleanup runs only after both connections are closed, and only when the outcome is a failure.
    if (!outcome && partial) {
        if (auto s = cleanup(*partial); !s) outcome = add_failure(std::move(outcome), s.error());
    }
    return outcome;
}

Result<Json> rescue_database(const std::string& origem, const std::string& destino, const std::string& cpf,
                             const std::string& senha, const std::string& config,
                             const std::string& auditoria) {
    std::error_code ec;
    // The support folder derives from the running executable, or from the APPIMAGE variable when
    // it is set.
    fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Result<Json>::err(ec.message());
    const char* appimage = std::getenv("APPIMAGE");
    auto support =
        executable_directory(executable, appimage ? std::optional<std::string>(appimage) : std::nullopt);
    if (!support) return Result<Json>::err(support.error());
    return rescue_database_at_support(origem, destino, cpf, senha, config, auditoria, support.value());
}

// Same fields as a receipt's summary, so a caller can read one shape on failure too.
Json rescue_failure_line(const std::string& message) {
    Json line = Json::object();
    line["success"] = false;
    line["complete"] = false;
    line["recoveredAssessments"] = 0;
    line["error"] = message;
    line["mode"] = kRescueMode;
    return line;
}

namespace {

// One line of standard input, read a byte at a time so that nothing after
// the first line feed is consumed. Absent when reading fails.
std::optional<std::string> read_password_line() {
    // Echo is turned off only when standard input is a terminal whose settings could be read.
    struct termios saved {};
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    bool failed = false;
    for (;;) {
        char c;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        // End of input ends the line; a line without a final line feed is returned as read, even
        // when empty.
        if (n == 0) break;
        line.push_back(c);
        if (c == '\n') break;
    }
    // Settings are restored before the checks below, so no way out leaves the terminal without
    // echo.
    if (terminal) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // Trailing line feeds and carriage returns are stripped, so "abc\r\n" gives "abc".
    if (failed || !is_valid_utf8(line)) return std::nullopt;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// The rescue holds the source and builds its whole output in memory: for a
// large station hundreds of megabytes, in a process of its own that ends with
// the rescue. Fresh pages cost more there than the copying itself, so the
// process keeps one heap for all its threads, grows it in large steps and
// keeps what it frees for the next step (the captured files make room for the
// output). The heap is grown once up front to what a source of this size
// needs (address space only: nothing is touched) and that range is asked to
// be backed by huge pages where the system offers them on request, which
// turns thousands of page faults into a few. SQLite keeps no memory
// statistics here: they take a global lock on every allocation. None of this
// changes what is read or written.
void prepare_rescue_memory(const char* source) {
    ::mallopt(M_ARENA_MAX, 1);
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    ::mallopt(M_TOP_PAD, 64 << 20);
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);  // refused once SQLite has started: then it stays

    // The output is several times the source (every row becomes JSON with its
    // column names), the source is held three times while it is captured.
    constexpr std::uintmax_t kStep = 16u << 20;
    constexpr std::uintmax_t kMost = 1536ull << 20;  // below the trim threshold
    std::uintmax_t bytes = 0;
    struct stat st {};
    if (::stat(source, &st) == 0 && S_ISREG(st.st_mode)) bytes = static_cast<std::uintmax_t>(st.st_size);
    std::string wal = std::string(source) + "-wal";
    if (::stat(wal.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        bytes += static_cast<std::uintmax_t>(st.st_size);
    // Ten times the source plus its WAL, at least 64 MiB and at most 1536 MiB: a 100 MiB database
    // with a 20 MiB WAL gives 1200 MiB, taken as 75 blocks of 16 MiB.
    const std::uintmax_t want = std::min(kMost, std::max<std::uintmax_t>(64u << 20, bytes * 10));
    auto* low = static_cast<char*>(::sbrk(0));
    std::vector<void*> steps;
    for (std::uintmax_t held = 0; held < want; held += kStep) {
        // At 16 MiB the blocks are below the 32 MiB mmap threshold set above, so they come from
        // the heap, and sbrk(0) before and after brackets the range they grew.
        void* p = std::malloc(kStep);
        if (!p) break;
        steps.push_back(p);
    }
    auto* high = static_cast<char*>(::sbrk(0));
    constexpr std::uintptr_t kHuge = 2u << 20;
    // The range is shrunk to 2 MiB boundaries: low at 3 MiB and high at 1203 MiB give 4 MiB to
    // 1202 MiB.
    const auto from = (reinterpret_cast<std::uintptr_t>(low) + kHuge - 1) & ~(kHuge - 1);
    const auto to = reinterpret_cast<std::uintptr_t>(high) & ~(kHuge - 1);
    // sbrk returns (void*)-1 on failure, and then no advice is given.
    if (low != reinterpret_cast<char*>(-1) && to > from)
        (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    // The blocks go back to the heap; the trim threshold set above keeps that memory in the
    // process for the rescue.
    for (void* p : steps) std::free(p);
}

void write_stdout_line(const std::string& text) {
    std::string line = text + "\n";
    (void)write_all(STDOUT_FILENO, line);
}

}  // namespace

// Expects argc 7, with origem, destino, cpf, config and auditoria in argv[2] to argv[6]; the
// password comes from standard input. Success prints the receipt as one compact JSON line and
// exits 0; failure prints a failure line and exits 1.
int run_emergency_extract(int argc, char** argv) {
    if (argc != 7) {
        std::string line = std::string(kRescueUsage) + "\n";
        (void)write_all(STDERR_FILENO, line);
        return 1;
    }
    auto senha = read_password_line();
    // An unreadable or non-UTF-8 password ends the run with status 1 before anything is opened.
    if (!senha) return 1;
    // Memory is prepared before any rescue work, so the allocator settings apply to every
    // allocation of the rescue.
    prepare_rescue_memory(argv[2]);
    const std::string origem = argv[2], destino = argv[3], cpf = argv[4], config = argv[5],
                      auditoria = argv[6];
    Result<Json> outcome = block_on([&] {
        // An exception inside the rescue becomes an error, so a failure line is still printed.
        try {
            return rescue_database(origem, destino, cpf, *senha, config, auditoria);
        } catch (const std::exception& e) {
            return Result<Json>::err(e.what());
        }
    });
    if (outcome) {
        write_stdout_line(dump(outcome.value(), -1));
        return 0;
    }
    write_stdout_line(dump(rescue_failure_line(outcome.error()), -1));
    return 1;
}

// ---------------------------------------------------------------------------
// Export verification

namespace {

constexpr std::size_t kDigestPiece = 64 * 1024;
constexpr const char* kExportNotFound = "Arquivo SQLite exportado não encontrado.";

// The path as a SQLite file URI, percent-encoded so that "?", "#" and "%" in
// it name that file and add no parameters. An absolute path gets an empty
// authority, so a path that begins with "//" stays a path.
std::string sqlite_file_uri(const std::string& path) {
    return (path.starts_with('/') ? "file://" : "file:") + percent_encode_path(path);
}

// A connection of the emergency export, apart from the web client's pool: the
// SQL library's defaults of the station (foreign keys enforced, 5 s busy
// wait) and extended result codes.
Result<SqliteConnection> open_export_connection(const std::string& filename, int flags) {
    using R = Result<SqliteConnection>;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(filename.c_str(), &db, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // Without a handle the text comes from the result code alone.
        std::string message = db ? sql::database_error(db) : sql::database_error(rc, sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        return R::err(message);
    }
    SqliteConnection connection(db);
    sqlite3_extended_result_codes(db, 1);
    // Each setting that fails returns an error.
    if (sqlite3_busy_timeout(db, 5000) != SQLITE_OK) return R::err(sql::database_error(db));
    if (sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr) != SQLITE_OK)
        return R::err(sql::database_error(db));
    return R::ok(std::move(connection));
}

Status exec_sql(sqlite3* db, const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail(sql::database_error(db));
    return ok();
}

std::string column_string(sqlite3_stmt* st, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
    // A NULL value gives an empty string, and the length from column_bytes keeps any embedded NUL.
    return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(st, column)));
}

// The first column of the first row of a query, with an optional text parameter.
Result<std::int64_t> query_int(sqlite3* db, const std::string& sql,
                               const std::optional<std::string>& parameter = std::nullopt) {
    using R = Result<std::int64_t>;
    auto st = SqlStatement::prepare(db, sql);
    if (!st) return R::err(sql::database_error(db));
    if (parameter) st.value().bind_text(1, *parameter);
    // A query that yields no row is an error, not zero.
    if (st.value().step() != SQLITE_ROW) return R::err(sql::database_error(db));
    return R::ok(sqlite3_column_int64(st.value().get(), 0));
}

Result<std::string> query_text(sqlite3* db, const std::string& sql) {
    using R = Result<std::string>;
    auto st = SqlStatement::prepare(db, sql);
    if (!st) return R::err(sql::database_error(db));
    if (st.value().step() != SQLITE_ROW) return R::err(sql::database_error(db));
    return R::ok(column_string(st.value().get(), 0));
}

// Steps 3 to 5 of the verification on the open connection; the statements
// are finalised before the caller closes it.
Result<std::int64_t> check_export(sqlite3* db) {
    using R = Result<std::int64_t>;
    {
        auto st = SqlStatement::prepare(db, "PRAGMA integrity_check;");
        if (!st) return R::err("Falha no integrity_check do destino: " + sql::database_error(db));
        std::vector<std::string> rows;
        int rc;
        while ((rc = st.value().step()) == SQLITE_ROW) rows.push_back(column_string(st.value().get(), 0));
        if (rc != SQLITE_DONE)
            return R::err("Falha no integrity_check do destino: " + sql::database_error(db));
        if (rows.size() != 1 || rows[0] != "ok") {
            std::string joined;
            for (std::size_t i = 0; i < rows.size(); ++i) joined += (i ? "; " : "") + rows[i];
            return R::err("Destino SQLite corrompido: " + joined);
        }
    }
    {
        auto st = SqlStatement::prepare(db, "PRAGMA foreign_key_check;");
        if (!st) return R::err("Falha no foreign_key_check do destino: " + sql::database_error(db));
        int rc = st.value().step();
        // foreign_key_check returns one row per violation, so any row fails the export.
        if (rc == SQLITE_ROW) return R::err("Destino SQLite contém violação de chave estrangeira.");
        if (rc != SQLITE_DONE)
            return R::err("Falha no foreign_key_check do destino: " + sql::database_error(db));
    }
    auto count = query_int(db, "SELECT COUNT(*) FROM avaliacoes_locais;");
    if (!count) return R::err("Falha ao contar avaliações no destino: " + count.error());
    return count;
}

// SHA-256 of the file, streamed through one 64 KiB buffer. Opened without
// blocking, so a named pipe put in the file's place cannot hold the task.
Result<std::string> file_digest(const std::string& path) {
    using R = Result<std::string>;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return R::err("Falha ao ler o destino SQLite: " + os_error_text(errno));
    Sha256 sha;
    std::vector<char> buffer(kDigestPiece);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return R::err("Falha ao calcular SHA-256: " + os_error_text(e));
        }
        if (n == 0) break;
        sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return R::ok(sha.hex_digest());
}

}  // namespace

// Both checks are reported as "ok" because a verification is only built after both passed.
Json ExportVerification::to_json() const {
    Json out = Json::object();
    out["integrityCheck"] = "ok";
    out["foreignKeyCheck"] = "ok";
    out["sha256"] = sha256;
    out["avaliacoesLocais"] = avaliacoes_locais;
    return out;
}

Result<ExportVerification> verify_emergency_export(const std::string& destination_path) {
    using R = Result<ExportVerification>;
    // A path with a NUL byte cannot name a file: it would name a shorter one.
    struct stat st {};
    // Only an existing regular file passes; anything else gets the not-found text.
    if (destination_path.find('\0') != std::string::npos || ::stat(destination_path.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
        return R::err(kExportNotFound);
    }

    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(sqlite_file_uri(destination_path).c_str(), &db,
                             SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = db ? sql::database_error(db) : sql::database_error(rc, sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        return R::err("Falha ao abrir o destino SQLite: " + message);
    }
    sqlite3_extended_result_codes(db, 1);
    // The checks run before the close, and the close result is reported alongside them.
    auto checked = check_export(db);
    if (sqlite3_close(db) != SQLITE_OK) {
        std::string closing = "Falha ao fechar destino SQLite: " + sql::database_error(db);
        sqlite3_close_v2(db);
        // When both fail, the texts are joined: the check error, "; ", then the close error.
        return R::err(checked ? closing : checked.error() + "; " + closing);
    }
    if (!checked) return R::err(checked.error());

    Result<std::string> digest = Result<std::string>::err("");
    try {
        // The digest runs on the runtime's blocking pool, and the caller waits for its result.
        digest = Runtime::global()
                     .spawn_blocking([destination_path] { return file_digest(destination_path); })
                     .get();
    } catch (const std::exception& e) {
        return R::err(std::string("Falha na tarefa de SHA-256: ") + e.what());
    }
    if (!digest) return R::err(digest.error());
    return R::ok(ExportVerification{digest.value(), checked.value()});
}

// ---------------------------------------------------------------------------
// Sanitised export

namespace {

constexpr const char* kExportMessage =
    "Snapshot de emergência higienizado e verificado. Avaliações preservadas.";

// Tables emptied whole, their columns not examined.
bool emptied_table(const std::string& name) {
    // These tables are emptied whole, whatever their columns hold.
    return name == "cofre_chaves" || name == "documentos_cifrados" || name == "sessao_usuario";
}

// Whether a column holds a secret, by its name in Unicode lower case.
Result<bool> secret_column(const std::string& name) {
    // The name is lower-cased with Unicode rules: "Senha_Hash" contains "senha" and is secret,
    // while "salt" and "autorizacao_offline_ate" match only as whole names, so "SALT_x" is not
    // secret.
    if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr))
        return Result<bool>::err("Nome de coluna não é UTF-8 válido");
    gchar* lowered = g_utf8_strdown(name.data(), static_cast<gssize>(name.size()));
    const std::string lower(lowered);
    g_free(lowered);
    const bool secret = lower.find("senha") != std::string::npos ||
                        lower.find("token") != std::string::npos || lower == "salt" ||
                        lower.find("password") != std::string::npos ||
                        lower.find("secret") != std::string::npos || lower == "autorizacao_offline_ate";
    return Result<bool>::ok(secret);
}

// fsync of a file or a folder; the system's text on failure.
Status sync_to_disk(const fs::path& path, bool folder) {
    // A folder is opened with O_DIRECTORY so that its entries, and so new names, can be flushed.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    if (fd < 0) return fail(os_error_text(errno));
    int rc = ::fsync(fd);
    int e = errno;
    ::close(fd);
    if (rc != 0) return fail(os_error_text(e));
    return ok();
}

}  // namespace

Status backup_to_memory(sqlite3* source, sqlite3* copy) {
    // The copy takes the source's page size first: a backup into an in-memory
    // database of another page size is refused.
    auto page_size = query_int(source, "PRAGMA page_size");
    if (!page_size) return fail(page_size.error());
    if (auto s = exec_sql(
            copy, "PRAGMA page_size=" + std::to_string(page_size.value()) + "; PRAGMA temp_store=MEMORY");
        !s) {
        return s;
    }
    // Both handles are held for the whole copy, the source's first (a no-op on
    // connections of this call alone, which no other thread can reach).
    sqlite3_mutex_enter(sqlite3_db_mutex(source));
    sqlite3_mutex_enter(sqlite3_db_mutex(copy));
    Status outcome = ok();
    sqlite3_backup* backup = sqlite3_backup_init(copy, "main", source, "main");
    if (!backup) {
        outcome = fail("Falha ao iniciar backup para RAM");
    } else {
        // A step of -1 copies every page at once; finish runs whatever the step returned, and both
        // codes go into the error text.
        const int step = sqlite3_backup_step(backup, -1);
        const int finish = sqlite3_backup_finish(backup);
        if (step != SQLITE_DONE || finish != SQLITE_OK)
            outcome = fail("Backup RAM incompleto: " + std::to_string(step) + "/" + std::to_string(finish));
    }
    sqlite3_mutex_leave(sqlite3_db_mutex(copy));
    sqlite3_mutex_leave(sqlite3_db_mutex(source));
    return outcome;
}

Status sanitize(sqlite3* copy) {
    // secure_delete overwrites deleted content, and the journal and temporary data stay in memory.
    if (auto s = exec_sql(
            copy, "PRAGMA secure_delete = ON; PRAGMA journal_mode = MEMORY; PRAGMA temp_store = MEMORY;");
        !s) {
        return s;
    }
    std::vector<std::string> tables;
    {
        // Internal sqlite_ tables are left out.
        auto st = SqlStatement::prepare(
            copy, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
        if (!st) return fail(sql::database_error(copy));
        int rc;
        while ((rc = st.value().step()) == SQLITE_ROW) tables.push_back(column_string(st.value().get(), 0));
        if (rc != SQLITE_DONE) return fail(sql::database_error(copy));
    }
    for (const auto& table : tables) {
        const std::string quoted_table = sql_quoted(table, '"');
        if (emptied_table(table)) {
            if (auto s = exec_sql(copy, "DELETE FROM " + quoted_table); !s) return s;
            continue;
        }
        std::vector<std::pair<std::string, std::int64_t>> columns;  // name, notnull
        {
            auto st = SqlStatement::prepare(copy, "PRAGMA table_info(" + quoted_table + ")");
            if (!st) return fail(sql::database_error(copy));
            sqlite3_stmt* q = st.value().get();
            const int name_at = st.value().column_index("name");
            const int notnull_at = st.value().column_index("notnull");
            int rc;
            while ((rc = st.value().step()) == SQLITE_ROW)
                columns.emplace_back(column_string(q, name_at), sqlite3_column_int64(q, notnull_at));
            if (rc != SQLITE_DONE) return fail(sql::database_error(copy));
        }
        for (const auto& [column, notnull] : columns) {
            auto secret = secret_column(column);
            if (!secret) return fail(secret.error());
            if (!secret.value()) continue;
            // A NOT NULL column gets an empty string, because NULL would violate its constraint;
            // other secret columns become NULL.
            const std::string blank = notnull == 1 ? "''" : "NULL";
            if (auto s = exec_sql(
                    copy, "UPDATE " + quoted_table + " SET " + sql_quoted(column, '"') + " = " + blank);
                !s) {
                return s;
            }
        }
        // Settings whose key mentions a token, password, credential, secret or session are deleted
        // as whole rows.
        if (table == "configuracoes_locais") {
            if (auto s = exec_sql(copy,
                                  "DELETE FROM configuracoes_locais WHERE lower(chave) LIKE '%token%' OR "
                                  "lower(chave) LIKE '%senha%' OR lower(chave) LIKE '%credencia%' OR "
                                  "lower(chave) LIKE '%secret%' OR lower(chave) LIKE '%sessao%'");
                !s) {
                return s;
            }
        }
    }
    // The final VACUUM rebuilds the database without the free pages that held the blanked data.
    return exec_sql(copy, "VACUUM");
}

// Counts each listed table only when it exists (absent tables count 0) and sums them into
// totalRegistros. The counts are taken after sanitize, so sessao_usuario is always 0.
Result<Json> export_stats(sqlite3* copy) {
    using R = Result<Json>;
    static constexpr std::pair<const char*, const char*> kCounted[] = {
        {"usuarios", "usuarios"},
        {"sessaoUsuario", "sessao_usuario"},
        {"disciplinas", "disciplinas"},
        {"estruturasQuestoes", "estruturas_questoes"},
        {"justificativasZero", "justificativas_zero"},
        {"configuracoesLocais", "configuracoes_locais"},
        {"logRepresentacoes", "log_representacoes"},
    };
    Json stats = Json::object();
    std::int64_t total = 0;
    for (const auto& [key, table] : kCounted) {
        auto present = query_int(copy, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?",
                                 std::string(table));
        if (!present) return R::err(present.error());
        std::int64_t value = 0;
        if (present.value() == 1) {
            auto rows = query_int(copy, "SELECT COUNT(*) FROM " + sql_quoted(table, '"'));
            if (!rows) return R::err(rows.error());
            value = rows.value();
        }
        stats[key] = value;
        total += value;
    }
    stats["totalRegistros"] = total;
    return R::ok(std::move(stats));
}

// Authorises on the source first, then creates and canonicalises the folder, reserves the output,
// copies the source into memory, authorises again on the copy and sanitises it. It writes the file
// with VACUUM INTO, counts, closes the copy, flushes the file and folder, verifies, writes the
// receipt and flushes the folder again.
Result<Json> export_database_with_server(sqlite3* source, const fs::path& parent,
                                         const fs::path& storage_folder, const std::string& server,
                                         const std::string& cpf, const std::string& senha,
                                         std::optional<SqliteConnection>& copy,
                                         std::optional<PartialExport>& partial) {
    using R = Result<Json>;
    // Nothing is created before the operator is known.
    if (auto first = authorize(source, storage_folder, server, cpf, senha); !first)
        return R::err(first.error());

    // A NUL byte would cut the path short and name another folder.
    if (parent.native().find('\0') != std::string::npos) return R::err(os_error_text(EINVAL));
    if (auto s = create_directories(parent, 0777); !s) return R::err(s.error());
    std::error_code ec;
    const fs::path folder = fs::canonical(parent, ec);
    if (ec) return R::err(ec.message());

    // The name carries the database clock unshifted; exportTimestamp below is
    // the only shifted time.
    auto stamp = query_text(source, "SELECT strftime('%Y%m%d-%H%M%S','now')");
    if (!stamp) return R::err(stamp.error());
    auto nanos = epoch_nanoseconds();
    if (!nanos) return R::err(nanos.error());
    fs::path output;
    {
        auto reserved = reserve_export(folder, stamp.value(), nanos.value());
        if (!reserved) return R::err(reserved.error());
        output = reserved.value().path();
        // Recorded before the handle is closed, so that any later failure removes it.
        partial = PartialExport{output, receipt_path_for(output), false};
        // The descriptor is closed before SQLite writes the file by name.
        reserved.value().close();
    }

    auto opened = open_export_connection(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!opened) return R::err(opened.error());
    copy.emplace(std::move(opened.value()));
    sqlite3* memory = copy->handle();

    if (auto s = backup_to_memory(source, memory); !s) return R::err(s.error());
    // The identity in the result comes from the copy, the data actually exported.
    auto identity = authorize(memory, storage_folder, server, cpf, senha);
    if (!identity) return R::err(identity.error());
    if (auto s = sanitize(memory); !s) return R::err(s.error());

    if (!is_valid_utf8(output.native())) return R::err(kInvalidUtf8Path);
    {
        auto vacuum = SqlStatement::prepare(memory, "VACUUM INTO ?");
        if (!vacuum) return R::err("Falha ao gravar snapshot saneado: " + sql::database_error(memory));
        vacuum.value().bind_text(1, output.native());
        if (vacuum.value().step() != SQLITE_DONE)
            return R::err("Falha ao gravar snapshot saneado: " + sql::database_error(memory));
    }
    auto stats = export_stats(memory);
    if (!stats) return R::err(stats.error());
    auto timestamp = native_audit_timestamp(memory);
    if (!timestamp) return R::err(timestamp.error());
    {
        Status closed = copy->close();
        // Reset right after closing, so the caller does not close the connection again.
        copy.reset();
        if (!closed) return R::err(closed.error());
    }

    // The file and its name reach the disk before they are verified and
    // vouched for: the media may be pulled out right after.
    if (auto s = sync_to_disk(output, false); !s) return R::err(s.error());
    if (auto s = sync_to_disk(folder, true); !s) return R::err(s.error());
    auto verified = verify_emergency_export(output.native());
    if (!verified) return R::err(verified.error());

    Json integrity = Json::object();
    integrity["ok"] = true;
    integrity["status"] = "OK";
    integrity["details"] = "PRAGMA integrity_check no destino: ok";
    Json result = Json::object();
    result["success"] = true;
    result["exportTimestamp"] = timestamp.value();
    result["destinationPath"] = output.native();
    result["supervisor"] = identity_to_json(identity.value());
    result["integrityCheck"] = std::move(integrity);
    result["foreignKeyCheck"] = "OK";
    result["sha256"] = verified.value().sha256;
    result["avaliacoesLocais"] = verified.value().avaliacoes_locais;
    result["stats"] = std::move(stats.value());
    result["message"] = kExportMessage;

    if (auto s = write_receipt(*partial, result); !s) return R::err(s.error());
    // The folder is flushed again so that the receipt's name also reaches the disk.
    if (auto s = sync_to_disk(folder, true); !s) return R::err(s.error());
    return R::ok(std::move(result));
}

// Validates the storage paths, takes the server from the stored configuration, opens the live
// database read-only by URI and runs the export. It then closes the source and any copy, and on
// failure removes the partial output on the blocking pool.
Result<Json> export_emergency_database(const Storage& storage, const std::string& destination_path,
                                       const std::string& cpf, const std::string& senha) {
    using R = Result<Json>;
    if (auto s = validate_database_paths(storage); !s) return R::err(s.error());
    auto config = load_storage_config(storage);
    if (!config) return R::err(config.error());
    // With no stored configuration, configured_server gets an empty text.
    auto server = configured_server(config.value() ? config.value()->content : std::string());
    if (!server) return R::err(server.error());

    const fs::path destination(destination_path);
    if (!destination.is_absolute()) return R::err("Destino da exportação precisa ser absoluto.");
    // The last component is dropped whatever it names, a trailing slash included.
    auto parent = lexical_parent(destination);
    if (!parent) return R::err("Destino sem diretório");

    auto source =
        open_export_connection(sqlite_file_uri(storage.databasePath.native()), SQLITE_OPEN_READONLY);
    if (!source) return R::err(source.error());

    std::optional<SqliteConnection> copy;
    std::optional<PartialExport> partial;
    R outcome = [&] {
        try {
            return export_database_with_server(source.value().handle(), *parent, storage.directory,
                                               server.value(), cpf, senha, copy, partial);
        } catch (const std::exception& e) {
            return R::err(e.what());
        }
    }();

    if (auto s = source.value().close(); !s)
        outcome = add_failure(std::move(outcome), "Falha ao fechar SQLite: " + s.error());
    if (copy) {
        if (auto s = copy->close(); !s)
            outcome = add_failure(std::move(outcome), "Falha ao fechar SQLite: " + s.error());
        copy.reset();
    }
    if (!outcome && partial) {
        try {
            // Cleanup runs on the blocking pool with its own copy of the record; a failure or
            // exception there is folded into the error.
            Status removed =
                Runtime::global().spawn_blocking([record = *partial] { return cleanup(record); }).get();
            if (!removed) outcome = add_failure(std::move(outcome), removed.error());
        } catch (const std::exception& e) {
            outcome = add_failure(std::move(outcome), std::string("Falha na tarefa de limpeza: ") + e.what());
        }
    }
    return outcome;
}

void register_emergency_commands(CommandTable& table) {
    // Both commands run as tasks and pass their errors to the caller unchanged.
    table.add(Command{"export_emergency_database", RunMode::Task, [](const Json& args, CommandContext& ctx) {
                          const std::string cmd = "export_emergency_database";
                          const std::string destination = arg_string(args, cmd, "destinationPath");
                          const std::string cpf = arg_string(args, cmd, "cpf");
                          const std::string senha = arg_string(args, cmd, "senha");
                          auto exported = export_emergency_database(ctx.storage(), destination, cpf, senha);
                          return exported ? Outcome::success(std::move(exported.value()))
                                          : Outcome::failure(exported.error());
                      }});
    table.add(Command{"verify_emergency_export", RunMode::Task, [](const Json& args, CommandContext&) {
                          auto verified = verify_emergency_export(
                              arg_string(args, "verify_emergency_export", "destinationPath"));
                          return verified ? Outcome::success(verified.value().to_json())
                                          : Outcome::failure(verified.error());
                      }});
}

}  // namespace mx
