// Black-box tests of the command-line rescue: the real executable, its exit
// status, its one line on standard output and its standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "emergency_auth.hpp"
#include "fixtures/station_fixture.hpp"

namespace fs = std::filesystem;
using namespace mx;
using namespace mx::testing;

namespace {

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program named by MIRTANDEX_BIN with stdin, stdout and stderr on files in a temporary
// folder, so its whole output is read only after it has exited.
RunResult run_binary(const std::vector<std::string>& args, const std::string& input, const fs::path& cwd,
                     const fs::path& appimage) {
    const char* bin = std::getenv("MIRTANDEX_BIN");
    if (!bin) throw std::runtime_error("MIRTANDEX_BIN not set");
    TempDir io;
    write_text(io / "in", input);
    pid_t pid = ::fork();
    if (pid == 0) {
        // The child reads its input from the file written above and writes each stream to its own
        // new file with mode 0600.
        int in = ::open((io / "in").c_str(), O_RDONLY);
        int out = ::open((io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open((io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // Status 127 stands for a failed chdir or exec, never the program's own answer.
        if (::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::setenv("APPIMAGE", appimage.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(bin)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(bin, argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    RunResult r;
    // A child ended by a signal is reported as -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_text(io / "out");
    r.err = read_text(io / "err");
    return r;
}

// One rescue scene: a source folder with the station database, a folder for
// the outputs, an audit folder, a configuration file and a pretend image file
// whose folder is the support folder.
struct Scene {
    // Members are initialised in declaration order, so dir must come first: every path below is
    // built from it.
    TempDir dir;
    fs::path source_dir = dir / "estacao";
    fs::path db = source_dir / "mirtande.sqlite";
    fs::path out_dir = dir / "pendrive" / "resgate";
    fs::path audit_dir = dir / "pendrive" / "auditoria";
    fs::path config = dir / "mirtande.conf";
    fs::path appimage = dir / "app" / "Mirtande.AppImage";

    Scene() {
        fs::create_directories(source_dir);
        fs::create_directories(appimage.parent_path());
        write_text(appimage, "");
        // A configuration whose only setting is the server address.
        write_text(config, "# estação\nbaseUrlServidor=" + kServer + "\n");
    }
    // Five operands after the flag: source database, destination, CPF, configuration and audit
    // folder. Only the folder of the destination is used; the file name is chosen by the program.
    std::vector<std::string> args(const std::string& destino_name = "saida.sqlite") const {
        return {"--emergency-extract", db.string(),     (out_dir / destino_name).string(),
                "529.982.247-25",      config.string(), audit_dir.string()};
    }
    RunResult run(const std::string& input = kPassword + "\n") const {
        return run_binary(args(), input, dir.path(), appimage);
    }
    RunResult run_args(const std::vector<std::string>& a, const std::string& input = kPassword + "\n") const {
        return run_binary(a, input, dir.path(), appimage);
    }
    // Sorted, so the list does not depend on directory iteration order.
    std::vector<fs::path> outputs() const {
        std::vector<fs::path> found;
        if (!fs::exists(out_dir)) return found;
        for (const auto& e : fs::directory_iterator(out_dir)) found.push_back(e.path());
        std::sort(found.begin(), found.end());
        return found;
    }
};

// Runs SQL on a database file and throws with SQLite's message when it fails.
void exec_on(const fs::path& db_path, const std::string& sql) {
    sqlite3* raw = nullptr;
    sqlite3_open(db_path.c_str(), &raw);
    char* err = nullptr;
    int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &err);
    std::string message = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(raw);
    if (rc != SQLITE_OK) throw std::runtime_error(message);
}

// The exact stdout line of a refusal; results are compared as text, so the key order here must
// match the program's.
std::string failure_line(const std::string& message) {
    Json j = Json::object();
    j["success"] = false;
    j["complete"] = false;
    j["recoveredAssessments"] = 0;
    j["error"] = message;
    j["mode"] = "readonly-immutable";
    return j.dump() + "\n";
}

// Keys in iteration order, so tests can check the order the program wrote them in.
std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Rows of the rescued table ordered by ordinal, as (ordinal, JSON text) pairs.
JsonRows rescued_rows(const fs::path& output) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(output.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    JsonRows rows;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT ordinal,registro_json FROM avaliacoes_recuperadas ORDER BY ordinal", -1,
                       &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
        rows.emplace_back(sqlite3_column_int64(st, 0),
                          reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

// Parses the success line and checks what every receipt must hold.
Json check_success(const Scene& s, const RunResult& r) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // Exactly one newline: the receipt is printed as a single line.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
    Json receipt = Json::parse(r.out);
    // The line must be the compact dump of itself, with no extra blanks.
    EXPECT_EQ(r.out, receipt.dump() + "\n");
    EXPECT_EQ(keys_of(receipt),
              (std::vector<std::string>{"success", "complete", "sourceIntegrityOk", "walPresent",
                                        "walApplied", "recoveredAssessments", "limitations",
                                        "destinationPath", "sha256", "supervisor", "mode", "schema"}));
    const fs::path output = receipt["destinationPath"].get<std::string>();
    EXPECT_EQ(output.parent_path(), s.out_dir);
    EXPECT_EQ(output.filename().string().rfind("mirtande-emergencia-resgate-", 0), 0u);
    // The receipt file sits beside the output, with its extension replaced, and holds the same
    // receipt indented by two spaces.
    const fs::path receipt_file = fs::path(output).replace_extension("receipt.json");
    EXPECT_EQ(read_text(receipt_file), receipt.dump(2));
    EXPECT_EQ(receipt["sha256"], sha256_hex(read_text(output)));
    // The rescued database is readable and writable by its owner only, mode 0600.
    EXPECT_EQ(fs::status(output).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(receipt["supervisor"].dump(),
              R"({"id":"u-1","login":"52998224725","nome":"Ana Operadora","perfil":"Administrador"})");
    EXPECT_EQ(receipt["mode"], "readonly-immutable");
    EXPECT_EQ(receipt["schema"], "avaliacoes_recuperadas.registro_json");
    // Two files in the output folder: the database and its receipt.
    EXPECT_EQ(s.outputs().size(), 2u);
    return receipt;
}

// Exact limitation texts that receipts must list, in the order the tests expect.
constexpr const char* kWalLimit =
    "WAL presente: frames committed verificados e lidos somente em RAM; completude depende da verificação "
    "institucional da mídia.";
constexpr const char* kIntegrityLimit =
    "Integridade da origem incompleta/corrompida; recuperação limitada aos registros legíveis.";
constexpr const char* kReadLimit =
    "Leitura das notas interrompida por corrupção; registros anteriores foram preservados.";

}  // namespace

// Four and six operands sit on either side of the required five, and both get only the usage text
// on stderr.
TEST(RescueCli, WrongArgumentCountPrintsUsageOnly) {
    Scene s;
    for (int extra : {4, 6}) {
        std::vector<std::string> a{"--emergency-extract"};
        for (int i = 0; i < extra; ++i) a.push_back("/x");
        auto r = s.run_args(a);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Uso: --emergency-extract origem destino CPF config auditoria; senha por stdin\n");
    }
}

// Input that is not valid text ends the run with status 1 and no output at all, before any audit
// folder is made.
TEST(RescueCli, UnreadableInputEndsSilently) {
    Scene s;
    make_station(s.db, 3);
    auto r = s.run("\xff\xfe senha\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(s.audit_dir));
}

// A station database without a WAL file: the rescue must be complete and copy every row.
TEST(RescueCli, RescuesRollbackDatabaseRowForRow) {
    Scene s;
    make_station(s.db, 30);
    const auto source_before = read_bytes(s.db);
    auto r = s.run();
    Json receipt = check_success(s, r);
    EXPECT_EQ(receipt["complete"], true);
    EXPECT_EQ(receipt["sourceIntegrityOk"], true);
    EXPECT_EQ(receipt["walPresent"], false);
    EXPECT_EQ(receipt["walApplied"], false);
    EXPECT_EQ(receipt["limitations"], Json::array());
    EXPECT_EQ(receipt["recoveredAssessments"], 30);
    TempDir scratch;
    // sqlite_view reads the station through a scratch folder, so SQLite's own reading is the
    // reference.
    EXPECT_EQ(rescued_rows(receipt["destinationPath"].get<std::string>()), sqlite_view(s.db, scratch.path()));
    // The name given in destino is never used; the source is untouched.
    EXPECT_FALSE(fs::exists(s.out_dir / "saida.sqlite"));
    EXPECT_EQ(read_bytes(s.db), source_before);
    // No -shm or -journal appears, so the source was not opened in a way that writes beside it.
    EXPECT_FALSE(fs::exists(s.db.native() + "-shm"));
    EXPECT_FALSE(fs::exists(s.db.native() + "-journal"));
    EXPECT_TRUE(fs::exists(s.appimage.parent_path() / ".mirtande-emergency" / kLedgerFile));
    // The audit file records the authorized rescue.
    EXPECT_NE(read_text(s.audit_dir / kAuditFile).find("\"authorized\""), std::string::npos);
}

// With the station still holding the database, committed rows live partly in the WAL; the rescue
// reads them without changing either file.
TEST(RescueCli, RescuesCommittedLogWhileTheStationHoldsTheDatabaseOpen) {
    Scene s;
    Station live(s.db, true);
    live.add_operator();
    live.add_evaluations(100);
    live.add_evaluations(20, 500);
    const auto db_before = read_bytes(s.db);
    const auto wal_before = read_bytes(s.db.native() + "-wal");
    auto r = s.run();
    Json receipt = check_success(s, r);
    EXPECT_EQ(receipt["walPresent"], true);
    EXPECT_EQ(receipt["walApplied"], true);
    EXPECT_EQ(receipt["complete"], false);
    EXPECT_EQ(receipt["limitations"], Json::array({kWalLimit}));
    // 100 plus 20 rows added above, all recovered from database and log together.
    EXPECT_EQ(receipt["recoveredAssessments"], 120);
    EXPECT_EQ(read_bytes(s.db), db_before);
    EXPECT_EQ(read_bytes(s.db.native() + "-wal"), wal_before);

    // What SQLite itself sees in a copy of the files is exactly what was rescued.
    TempDir scratch;
    EXPECT_EQ(rescued_rows(receipt["destinationPath"].get<std::string>()), sqlite_view(s.db, scratch.path()));
}

// Only the first line of input is the password; one or more carriage returns before its newline
// are dropped, but other blanks are kept.
TEST(RescueCli, PasswordLineEndings) {
    struct Case {
        std::string input;
        bool accepted;
    };
    // The operator's password ends in a blank, which belongs to it.
    const std::string pw = "senha com espaco ";
    // The last case drops the trailing blank, so the password no longer matches.
    const std::vector<Case> cases = {
        {pw + "\n", true},         {pw + "\r\n", true}, {pw + "\r\r\n", true},
        {pw + "\ndepois\n", true}, {pw, true},          {"senha com espaco\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Scene s;
        {
            // The station is closed at the end of this block, before the rescue runs.
            Station st(s.db);
            UserRow u;
            u.senha_hash = bcrypt_hash(pw);
            st.add_user(u);
            st.add_evaluations(2);
        }
        auto r = s.run(c.input);
        if (c.accepted) {
            check_success(s, r);
        } else {
            EXPECT_EQ(r.out, failure_line("Credenciais inválidas."));
            EXPECT_EQ(r.status, 1);
        }
    }
}

TEST(RescueCli, LimitationsOfADamagedSource) {
    {
        // A damaged leaf page in the middle of the table.
        Scene s;
        // 2000 rows give many leaf pages, so one can be damaged in the middle of the table.
        make_station(s.db, 2000);
        sqlite3* raw = nullptr;
        sqlite3_open(s.db.c_str(), &raw);
        sqlite3_stmt* st = nullptr;
        // dbstat lists each page of the table; only leaf pages hold rows.
        sqlite3_prepare_v2(raw,
                           "SELECT pageno FROM dbstat WHERE name='avaliacoes_locais' AND pagetype='leaf' "
                           "ORDER BY pageno",
                           -1, &st, nullptr);
        std::vector<std::int64_t> leaves;
        while (sqlite3_step(st) == SQLITE_ROW) leaves.push_back(sqlite3_column_int64(st, 0));
        sqlite3_finalize(st);
        sqlite3_close(raw);
        ASSERT_GT(leaves.size(), 10u);
        const std::int64_t page = leaves[leaves.size() / 2];
        auto bytes = read_bytes(s.db);
        // The offsets assume 4096-byte pages: page p spans bytes (p - 1) * 4096 to p * 4096, so
        // page 10 covers 36864 to 40960.
        std::fill(bytes.begin() + (page - 1) * 4096, bytes.begin() + page * 4096, 0xEE);
        write_bytes(s.db, bytes);

        auto r = s.run();
        Json receipt = check_success(s, r);
        EXPECT_EQ(receipt["complete"], false);
        EXPECT_EQ(receipt["sourceIntegrityOk"], false);
        // Both limitations are listed: the failed integrity check, then the interrupted reading.
        EXPECT_EQ(receipt["limitations"], Json::array({kIntegrityLimit, kReadLimit}));
        const int n = receipt["recoveredAssessments"].get<int>();
        EXPECT_GT(n, 0);
        EXPECT_LT(n, 2000);
        auto rows = rescued_rows(receipt["destinationPath"].get<std::string>());
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(n));
        // The rows kept form an unbroken run from ordinal 1 to n.
        EXPECT_EQ(rows.front().first, 1);
        EXPECT_EQ(rows.back().first, n);
    }
    {
        // A value that json_object refuses stops the reading at its row.
        Scene s;
        make_station(s.db, 10);
        // Row 4 gets a blob value, so rows 1 to 3 are read before the reading stops.
        exec_on(s.db, "UPDATE avaliacoes_locais SET ultimo_erro=x'00ff' WHERE rowid=4");
        auto r = s.run();
        Json receipt = check_success(s, r);
        EXPECT_EQ(receipt["sourceIntegrityOk"], true);
        EXPECT_EQ(receipt["limitations"], Json::array({kReadLimit}));
        EXPECT_EQ(receipt["recoveredAssessments"], 3);
    }
}

TEST(RescueCli, TruncatedFileWithItsLogKeepsTheRowsBeforeTheDamage) {
    // Cut in the middle of a page, with the log applied: the pages past the cut
    // read as zeros, and the seek for the row after the last one read comes
    // back with an earlier rowid. The rows before the damage are kept.
    Scene s;
    // The intact rows are returned so the rescued rows can be compared with the first ones stored.
    const JsonRows intact = make_truncated_station(s.db, 3000, 1000, 0.5);
    // What SQLite itself can read before the damage, from a copy in a scratch folder.
    const JsonRows readable = sqlite_readable_prefix(s.db, s.dir / "scratch");
    ASSERT_GT(readable.size(), 100u);
    ASSERT_LT(readable.size(), intact.size());

    auto r = s.run();
    Json receipt = check_success(s, r);
    EXPECT_EQ(receipt["complete"], false);
    EXPECT_EQ(receipt["walPresent"], true);
    EXPECT_EQ(receipt["sourceIntegrityOk"], false);
    EXPECT_EQ(receipt["limitations"], Json::array({kWalLimit, kIntegrityLimit, kReadLimit}));
    const auto rows = rescued_rows(receipt["destinationPath"].get<std::string>());
    EXPECT_EQ(receipt["recoveredAssessments"], rows.size());
    // Row for row what SQLite reads before the damage, and what was stored.
    EXPECT_EQ(rows, readable);
    ASSERT_LE(rows.size(), intact.size());
    // The rescued rows must equal, one for one, the first rows that were stored.
    EXPECT_EQ(rows, JsonRows(intact.begin(), intact.begin() + static_cast<std::ptrdiff_t>(rows.size())));
}

// A hand-made schema whose grade table has column names holding a quote character.
TEST(RescueCli, EmptyTableAndQuotedColumnNames) {
    Scene s;
    exec_on(s.db,
            "CREATE TABLE usuarios(id TEXT, cpf TEXT, nome TEXT, perfil TEXT, senha_hash TEXT, ativo INTEGER,"
            " senha_cript TEXT, autorizacao_offline_ate TEXT, servidor_url TEXT);"
            "CREATE TABLE configuracoes_locais(chave TEXT PRIMARY KEY, valor TEXT);"
            "CREATE TABLE avaliacoes_locais(\"it's\" TEXT, \"a\"\"b\" INTEGER, n REAL);"
            "INSERT INTO usuarios VALUES('u-1','" +
                kCpf + "','Ana Operadora','Administrador','" + bcrypt_hash(kPassword) + "',1,NULL,'" +
                iso_in(std::chrono::hours(24)) + "','" + kServer + "')");
    auto empty = s.run();
    Json receipt = check_success(s, empty);
    EXPECT_EQ(receipt["recoveredAssessments"], 0);
    // An empty table still gives a successful and complete rescue of zero rows.
    EXPECT_EQ(receipt["complete"], true);

    exec_on(s.db, "INSERT INTO avaliacoes_locais VALUES('x',7,1.5),(NULL,NULL,-2)");
    // The first rescue's files are removed so that check_success again finds exactly two outputs.
    fs::remove_all(s.out_dir);
    auto quoted = s.run();
    receipt = check_success(s, quoted);
    auto rows = rescued_rows(receipt["destinationPath"].get<std::string>());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].second, R"({"it's":"x","a\"b":7,"n":1.5})");
    // Column names keep their quote characters in the JSON keys, and the REAL value -2 is written
    // as -2.0.
    EXPECT_EQ(rows[1].second, R"({"it's":null,"a\"b":null,"n":-2.0})");
}

TEST(RescueCli, SourcePathWithUriCharactersOpensThatFile) {
    // "?", "#" and "%" in the source path must not cut the file name or add
    // open parameters.
    Scene s;
    s.source_dir = s.dir / "est?mode=rwc#a%41";
    s.db = s.source_dir / "mirtande.sqlite";
    fs::create_directories(s.source_dir);
    make_station(s.db, 4);
    Json receipt = check_success(s, s.run());
    EXPECT_EQ(receipt["recoveredAssessments"], 4);
    // Five entries: estacao, app, mirtande.conf, pendrive and the odd source folder; a file opened
    // under a cut-short name would add a sixth.
    EXPECT_EQ(std::distance(fs::directory_iterator(s.dir.path()), fs::directory_iterator()), 5);
}

TEST(RescueCli, RelativeConfigurationIsTakenFromTheWorkingFolder) {
    Scene s;
    make_station(s.db, 1);
    auto a = s.args();
    // A bare file name, read against the working folder that run_binary changes into.
    a[4] = "mirtande.conf";
    check_success(s, s.run_args(a));
}

TEST(RescueCli, DestinationThatIsNotTextIsRefusedBeforeAnyCopy) {
    Scene s;
    make_station(s.db, 3);
    // The byte 0xED on its own is not valid UTF-8.
    const fs::path odd = s.out_dir / "m\xeddia";
    auto a = s.args();
    a[2] = (odd / "x.sqlite").string();
    auto r = s.run_args(a);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, failure_line("path contains invalid UTF-8 characters"));
    // The folders already exist when the path is refused, but nothing has been written into them
    // and no ledger entry was made.
    ASSERT_TRUE(fs::is_directory(odd));
    EXPECT_TRUE(fs::is_empty(odd));
    EXPECT_FALSE(fs::exists(s.appimage.parent_path() / ".mirtande-emergency" / kLedgerFile));
}

TEST(RescueCli, NamedPipeAsSourceIsRefusedWithoutWaiting) {
    Scene s;
    // A named pipe in place of the database; opening it for reading would block until some writer
    // appears.
    ASSERT_EQ(::mkfifo(s.db.c_str(), 0600), 0);
    // Should the rescue wait on the pipe, a writer is attached after a while
    // so that the test ends; the wait itself is the fault.
    std::atomic<bool> had_to_unblock{false};
    RunResult r;
    {
        // Waits 5 seconds, then keeps trying to attach a writer until the run ends.
        std::jthread watchdog([&](std::stop_token finished) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!finished.stop_requested() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            while (!finished.stop_requested()) {
                // A non-blocking write open of a FIFO succeeds only while a reader has it open, so
                // a success shows that the rescue was stuck on it.
                int fd = ::open(s.db.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) {
                    had_to_unblock = true;
                    ::close(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        // Stdout must show the refusal, with nothing on stderr.
        r = s.run();
    }  // the watchdog is stopped and joined here, also when the run throws
    EXPECT_FALSE(had_to_unblock);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, failure_line("Origem mudou durante o resgate; interrompa o aplicativo original."));
    EXPECT_EQ(r.err, "");
}

// Each case changes the scene, the operands or the input, then expects the exact refusal line.
// audit_folder_created tells whether the refusal comes after the audit folder was made.
TEST(RescueCli, Refusals) {
    struct Case {
        const char* name;
        std::function<void(Scene&, std::vector<std::string>&, std::string&)> setup;
        std::string message;
        bool audit_folder_created;
    };
    const std::vector<Case> cases = {
        {"empty input", [](Scene&, auto&, std::string& in) { in = ""; },
         "Informe CPF e senha de Administrador ou Suporte de Informática.", true},
        {"missing configuration before relative paths",
         [](Scene&, auto& a, std::string&) {
             // The configuration fails first, so its error wins over the relative source path.
             a[4] = "/nao/existe.conf";
             a[1] = "relativo.sqlite";
         },
         "No such file or directory", false},
        {"remote http server",
         [](Scene& s, auto&, std::string&) { write_text(s.config, "baseUrlServidor=http://8.8.8.8/api"); },
         "Servidor remoto exige HTTPS", false},
        {"relative destino", [](Scene&, auto& a, std::string&) { a[2] = "pendrive/x"; },
         "Resgate exige caminhos absolutos.", false},
        {"missing origem",
         [](Scene& s, auto& a, std::string&) { a[1] = (s.source_dir / "nada.sqlite").string(); },
         "No such file or directory", false},
        {"destino at the root", [](Scene&, auto& a, std::string&) { a[2] = "/"; }, "Destino sem diretório",
         true},
        {"audit folder inside the source folder",
         [](Scene& s, auto& a, std::string&) { a[5] = (s.source_dir / "auditoria").string(); },
         "Auditoria de resgate exige diretório separado da origem.", false},
        {"destination beside the database",
         [](Scene& s, auto& a, std::string&) { a[2] = (s.source_dir / "saida.sqlite").string(); },
         "Destino de resgate exige diretório separado da origem.", true},
        {"executable kept in the source folder",
         [](Scene& s, auto&, std::string&) {
             // Moves the image file, and so its control folder, into the source folder.
             s.appimage = s.source_dir / "Mirtande.AppImage";
             write_text(s.appimage, "");
         },
         "Controle de resgate exige diretório separado da origem.", true},
        {"no table of grades",
         [](Scene& s, auto&, std::string&) { exec_on(s.db, "DROP TABLE avaliacoes_locais"); },
         "Tabela de notas ausente ou ilegível.", true},
        {"rollback journal beside the database",
         [](Scene& s, auto&, std::string&) { write_text(s.db.native() + "-journal", "hot"); },
         "Journal de recuperação presente; autorização immutable não pode ser comprovada.", true},
        {"torn log",
         [](Scene& s, auto&, std::string&) {
             // A WAL with one frame, cut by 10 bytes so that its length no longer fits whole
             // frames.
             auto w = WalBuilder(4096);
             w.frame(1, 0, 1);
             auto b = w.bytes();
             b.resize(b.size() - 10);
             write_bytes(s.db.native() + "-wal", b);
         },
         "WAL truncado/page_size incompatível; autorização recusada.", true},
        {"wrong password", [](Scene&, auto&, std::string& in) { in = "errada\n"; }, "Credenciais inválidas.",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        make_station(s.db, 5);
        auto a = s.args();
        std::string input = kPassword + "\n";
        // Setup may change the scene, the operands or the input before the run.
        c.setup(s, a, input);
        auto r = s.run_args(a, input);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, failure_line(c.message));
        EXPECT_EQ(r.err, "");
        // Shows how far the run got before refusing: only refusals after the audit folder step
        // leave it on disk.
        EXPECT_EQ(fs::exists(s.audit_dir), c.audit_folder_created);
        // No refusal may leave an output file behind.
        for (const auto& f : s.outputs()) ADD_FAILURE() << "left behind: " << f;
    }
}
