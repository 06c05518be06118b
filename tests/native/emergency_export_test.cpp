// The sanitised export of the station database and the verification of an
// exported file, on real SQLite files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <regex>

#include "command_table.hpp"
#include "emergency.hpp"
#include "fixtures/export_fixture.hpp"
#include "sqlite_test_helpers.hpp"

namespace fs = std::filesystem;
using namespace mx;
using namespace mx::testing;

namespace {

// The CPF as a user would type it, with punctuation, which exports must accept.
const std::string kTypedCpf = "529.982.247-25";
// Text that rows_of puts in place of an SQL NULL, so NULL and '' can be told apart.
const char* kNull = "<NULL>";
using Rows = std::vector<std::vector<std::string>>;

// Reads every row of a query on a read-only connection, each column as text. A query that fails to
// prepare throws with the SQLite message and the SQL.
Rows rows_of(const fs::path& db_path, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        std::string e = sqlite3_errmsg(db);
        sqlite3_close(db);
        throw std::runtime_error(e + " in " + sql);
    }
    Rows rows;
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
            row.emplace_back(sqlite3_column_type(st, i) == SQLITE_NULL ? kNull : t);
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

// The digest as the system's own tool computes it.
std::string sha256sum(const fs::path& p) {
    // The path is wrapped in single quotes after --, so spaces and a leading dash reach the tool
    // as one file name. Only the first 64 characters, the hex digest, are kept.
    const std::string command = "sha256sum -- '" + p.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    char buf[65] = {};
    const std::size_t n = std::fread(buf, 1, 64, pipe);
    ::pclose(pipe);
    return std::string(buf, n);
}

// A missing audit file gives an empty list, which the failure cases expect when nothing was
// authorised.
std::vector<std::string> audit_outcomes(const fs::path& folder) {
    std::vector<std::string> outcomes;
    std::ifstream in(folder / kAuditFile);
    for (std::string line; std::getline(in, line);) outcomes.push_back(Json::parse(line)["outcome"]);
    return outcomes;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // Sorted so comparisons don't depend on directory order.
    std::sort(names.begin(), names.end());
    return names;
}

fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }
// Owner read and write only, mode 0600.
constexpr fs::perms kPrivate = fs::perms::owner_read | fs::perms::owner_write;

// UTC seconds of "YYYYMMDD-HHMMSS" or "YYYY-MM-DDTHH:MM:SS...".
std::time_t utc_seconds(const std::string& text, const char* format) {
    // strptime stops at the end of the format, so trailing milliseconds and Z are ignored. timegm
    // reads the fields as UTC.
    std::tm tm{};
    ::strptime(text.c_str(), format, &tm);
    return ::timegm(&tm);
}

// A station with the operator, `evaluations` grades and every row the export
// sanitises or counts.
void make_export_station(const fs::path& db, int evaluations, double clock_shift_ms = 0) {
    Station s(db);
    s.add_operator();
    s.add_evaluations(evaluations);
    add_export_rows(s);
    s.set_config("tema", "escuro");
    // clock_shift_ms offsets the central clock reference, which the first test uses to shift
    // exportTimestamp by two days.
    set_clock_reference(s, clock_shift_ms);
}

// Bytes plus modification time to the nanosecond, so even a write that restores the same content
// shows up.
struct FileState {
    std::vector<std::uint8_t> bytes;
    struct timespec mtime {};
    bool operator==(const FileState& o) const {
        return bytes == o.bytes && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

FileState state_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return {read_bytes(p), st.st_mtim};
}

}  // namespace

// ---------------------------------------------------------------------------
// Export

TEST(SanitisedExport, WritesAVerifiedCopyWithoutSecrets) {
    ExportScene scene;
    // Two days in milliseconds, 2 * 86 400 000 = 172 800 000, so the two timestamps below differ
    // by 172 800 s.
    const double two_days_ms = 2 * 86400000.0;
    make_export_station(scene.db, 25, two_days_ms);
    // Taken before the export, to prove the source is only read.
    const FileState source_before = state_of(scene.db);

    auto r = export_emergency_database(scene.storage(), (scene.media / "mirtande_recuperada.sqlite").string(),
                                       kTypedCpf, kPassword);
    ASSERT_TRUE(r) << r.error();
    const Json& result = r.value();

    // Result keys in their fixed output order.
    std::vector<std::string> keys;
    for (const auto& item : result.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"success", "exportTimestamp", "destinationPath", "supervisor",
                                              "integrityCheck", "foreignKeyCheck", "sha256",
                                              "avaliacoesLocais", "stats", "message"}));
    EXPECT_EQ(result["success"], true);
    EXPECT_EQ(result["supervisor"].dump(),
              R"({"id":"u-1","login":"52998224725","nome":"Ana Operadora","perfil":"Administrador"})");
    EXPECT_EQ(result["integrityCheck"].dump(),
              R"({"ok":true,"status":"OK","details":"PRAGMA integrity_check no destino: ok"})");
    EXPECT_EQ(result["foreignKeyCheck"], "OK");
    EXPECT_EQ(result["avaliacoesLocais"], 25);
    // totalRegistros is the sum of the per-table counts: 1 + 0 + 2 + 3 + 1 + 2 + 1 = 10.
    EXPECT_EQ(
        result["stats"].dump(),
        R"({"usuarios":1,"sessaoUsuario":0,"disciplinas":2,"estruturasQuestoes":3,"justificativasZero":1,)"
        R"("configuracoesLocais":2,"logRepresentacoes":1,"totalRegistros":10})");
    EXPECT_EQ(result["message"], "Snapshot de emergência higienizado e verificado. Avaliações preservadas.");

    // A generated name in the given path's folder, never the given name.
    const fs::path output = result["destinationPath"].get<std::string>();
    EXPECT_EQ(output.parent_path(), fs::canonical(scene.media));
    std::smatch m;
    const std::string name = output.filename().string();
    // The name holds a YYYYMMDD-HHMMSS stamp and a trailing number. Group 1 keeps the stamp for
    // the clock check.
    ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(mirtande-emergencia-(\d{8}-\d{6})-\d+\.sqlite)")));
    const fs::path receipt = receipt_path_for(output);
    // Only the database and its receipt are in the folder; the given name
    // mirtande_recuperada.sqlite is not used.
    EXPECT_EQ(names_in(scene.media), (std::vector<std::string>{receipt.filename().string(), name}));
    // The receipt is the result JSON, indented by two spaces.
    EXPECT_EQ(read_text(receipt), result.dump(2));
    EXPECT_EQ(mode_of(output), kPrivate);
    EXPECT_EQ(mode_of(receipt), kPrivate);
    EXPECT_EQ(result["sha256"], sha256sum(output));

    // The name carries the database clock; only exportTimestamp is shifted.
    const auto named = utc_seconds(m[1].str(), "%Y%m%d-%H%M%S");
    const auto stamped = utc_seconds(result["exportTimestamp"].get<std::string>(), "%Y-%m-%dT%H:%M:%S");
    // The expected gap is 172 800 s, with 5 s of slack for the time between reading the two
    // clocks.
    EXPECT_NEAR(static_cast<double>(stamped - named), two_days_ms / 1000, 5);
    // exportTimestamp is UTC with exactly three fractional digits.
    EXPECT_TRUE(std::regex_match(result["exportTimestamp"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));

    // Secrets blanked: '' where the column is NOT NULL, NULL otherwise.
    EXPECT_EQ(
        rows_of(output, "SELECT senha_hash, senha_cript, salt, autorizacao_offline_ate, nome FROM usuarios"),
        (Rows{{"", kNull, kNull, kNull, "Ana Operadora"}}));
    // From the expected row: TOKEN_Z and the quoted Senha column become '', and Api_Secret and
    // PASSWORD_hint become NULL. The salted and segredo columns keep their values, and column
    // names with embedded double quotes are handled.
    EXPECT_EQ(
        rows_of(output, R"(SELECT TOKEN_Z, salted, segredo, Api_Secret, "Senha ""antiga""", PASSWORD_hint, id
                                 FROM integracoes)"),
        (Rows{{"", "sal", "seg", kNull, "", kNull, "1"}}));
    // A table whose name needs quoting is sanitised too.
    EXPECT_EQ(rows_of(output, R"(SELECT token_extra, valor FROM "notas ""extra""")"),
              (Rows{{kNull, "mantido"}}));
    EXPECT_EQ(rows_of(output, "SELECT senha_cript, autorizacao_offline_ate, nome FROM supervisores_banca"),
              (Rows{{kNull, kNull, "Sup"}}));
    // Only two settings rows survive, and the clock reference is one of them.
    EXPECT_EQ(rows_of(output, "SELECT chave FROM configuracoes_locais ORDER BY chave"),
              (Rows{{"referencia_relogio_central"}, {"tema"}}));
    // Session rows and the contents of cofre_chaves and documentos_cifrados are removed, while
    // disciplinas keeps its two rows.
    EXPECT_EQ(rows_of(output,
                      "SELECT (SELECT COUNT(*) FROM sessao_usuario), (SELECT COUNT(*) FROM cofre_chaves), "
                      "(SELECT COUNT(*) FROM documentos_cifrados), (SELECT COUNT(*) FROM disciplinas)"),
              (Rows{{"0", "0", "0", "2"}}));
    // Searches the raw bytes rather than query results, so secret values can't remain in unused
    // pages either. Neither a bcrypt hash prefix nor any of the seeded secret texts may appear.
    const auto bytes = read_bytes(output);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(text.find("$2b$"), std::string::npos);
    EXPECT_EQ(text.find("tok-abc"), std::string::npos);
    EXPECT_EQ(text.find("sal-1"), std::string::npos);

    // The grades are untouched and the source only read.
    sqlite3* out_db = nullptr;
    sqlite3* src_db = nullptr;
    sqlite3_open_v2(output.c_str(), &out_db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_open_v2(scene.db.c_str(), &src_db, SQLITE_OPEN_READONLY, nullptr);
    // json_rows gives the same answer for both files, so the grades are copied unchanged.
    EXPECT_EQ(json_rows(out_db), json_rows(src_db));
    sqlite3_close(out_db);
    sqlite3_close(src_db);
    // Content and mtime of the source are both unchanged.
    EXPECT_TRUE(state_of(scene.db) == source_before);
    for (const char* companion : {"-wal", "-shm", "-journal"})
        EXPECT_FALSE(fs::exists(output.native() + companion));

    // One record per authorisation, and the same figures as the verification.
    EXPECT_EQ(audit_outcomes(scene.storage_dir), (std::vector<std::string>{"authorized", "authorized"}));
    // The verification recomputes the digest and the count from the file, and they match the
    // export's own figures.
    auto verified = verify_emergency_export(output.native());
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified.value().sha256, result["sha256"]);
    EXPECT_EQ(verified.value().avaliacoes_locais, 25);
}

TEST(SanitisedExport, LastComponentIsAlwaysDropped) {
    ExportScene scene;
    make_export_station(scene.db, 3);
    fs::create_directories(scene.media);
    // A link named atalho points to media, to check that the destination folder is resolved to its
    // canonical path.
    fs::create_symlink(scene.media, scene.dir / "atalho");
    // A trailing slash still drops "sub", and missing folders are created. A file name directly in
    // scene.dir is ignored, and a path through the link and "." ends in the real media folder.
    struct Case {
        std::string destination;
        fs::path folder;
    } cases[] = {
        {(scene.media / "sub").string() + "/", scene.media},
        {(scene.media / "novo" / "a" / "b" / "x.sqlite").string(), scene.media / "novo" / "a" / "b"},
        {(scene.dir / "mirtande-emergencia.sqlite").string(), scene.dir.path()},
        {(scene.dir / "atalho" / "." / "y.sqlite").string(), scene.media},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        auto r = export_emergency_database(scene.storage(), c.destination, kTypedCpf, kPassword);
        ASSERT_TRUE(r) << r.error();
        const fs::path output = r.value()["destinationPath"].get<std::string>();
        // The output lands in the canonical form of the expected folder, with a generated name and
        // a receipt beside it.
        EXPECT_EQ(output.parent_path(), fs::canonical(c.folder));
        EXPECT_TRUE(fs::is_regular_file(output));
        EXPECT_TRUE(fs::is_regular_file(receipt_path_for(output)));
    }
    // Neither the dropped component nor the given file name is created.
    EXPECT_FALSE(fs::exists(scene.media / "sub"));
    EXPECT_FALSE(fs::exists(scene.dir / "mirtande-emergencia.sqlite"));
}

TEST(SanitisedExport, FailuresLeaveNothingAtTheDestination) {
    // media_created says whether the pendrive folder should exist after the failure; audit lists
    // the outcomes that must be recorded.
    struct Case {
        const char* name;
        std::string destination;  // below the scene's folder unless absolute
        std::string senha;
        bool foreign_key_violation;
        std::string error;
        bool media_created;
        std::vector<std::string> audit;
    } cases[] = {
        {"wrong password",
         "pendrive/x.sqlite",
         "senha errada",
         false,
         "Credenciais inválidas.",
         false,
         {"denied"}},
        {"relative",
         "relativo/x.sqlite",
         kPassword,
         false,
         "Destino da exportação precisa ser absoluto.",
         false,
         {}},
        {"root", "/", kPassword, false, "Destino sem diretório", false, {}},
        {"source violation",
         "pendrive/x.sqlite",
         kPassword,
         true,
         "Destino SQLite contém violação de chave estrangeira.",
         true,
         {"authorized", "authorized"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExportScene scene;
        make_export_station(scene.db, 4);
        if (c.foreign_key_violation) {
            sqlite3* db = nullptr;
            sqlite3_open(scene.db.c_str(), &db);
            // A question pointing at a missing discipline. The copy keeps it, so the destination
            // check fails after both authorisations are recorded.
            sqlite3_exec(db, "INSERT INTO estruturas_questoes VALUES('q-9','disc-404',1)", nullptr, nullptr,
                         nullptr);
            sqlite3_close(db);
        }
        std::string destination = c.destination;
        // Only the relative and root cases keep their text; the rest are placed under the scene
        // folder.
        if (c.name != std::string("relative") && destination != "/")
            destination = (scene.dir / destination).string();
        const FileState source_before = state_of(scene.db);

        auto r = export_emergency_database(scene.storage(), destination, kTypedCpf, c.senha);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        // A wrong password or a bad path stops before the folder is made. The foreign key failure
        // makes the folder but leaves it empty.
        EXPECT_EQ(fs::exists(scene.media), c.media_created);
        if (c.media_created) EXPECT_TRUE(names_in(scene.media).empty());
        EXPECT_EQ(audit_outcomes(scene.storage_dir), c.audit);
        // The source is left as it was in every case.
        EXPECT_TRUE(state_of(scene.db) == source_before);
    }
}

TEST(SanitisedExport, CopiesWhatTheRunningStationHasInItsLog) {
    ExportScene scene;
    // Pages larger than an in-memory database's own; the log stays uncheckpointed.
    Station live(scene.db, /*wal=*/true, /*page_size=*/8192);
    live.add_operator();
    live.add_evaluations(40);
    // The rows are still in the -wal file when the export runs.
    ASSERT_GT(fs::file_size(scene.db.native() + "-wal"), 0u);

    // The last component x is dropped, so the file goes into media with a generated name.
    auto r = export_emergency_database(scene.storage(), (scene.media / "x").string(), kTypedCpf, kPassword);
    ASSERT_TRUE(r) << r.error();
    // All 40 grades are read, including those that are only in the write-ahead log.
    EXPECT_EQ(r.value()["avaliacoesLocais"], 40);
    EXPECT_EQ(r.value()["stats"]["configuracoesLocais"], 0);
    EXPECT_EQ(r.value()["stats"]["sessaoUsuario"], 0);

    // The output is a plain rollback-journal file: nothing appears beside it.
    const fs::path output = r.value()["destinationPath"].get<std::string>();
    const auto header = read_bytes(output);
    // The SQLite header stores the page size big-endian at offsets 16 and 17, so the copy keeps
    // 8192. Bytes 18 and 19 equal to 1 mean the legacy rollback journal, not WAL.
    EXPECT_EQ(header[16] * 256 + header[17], 8192);
    EXPECT_EQ(header[18], 1);
    EXPECT_EQ(header[19], 1);
    // Only the database and its receipt, with no -wal or -shm beside them.
    EXPECT_EQ(names_in(scene.media).size(), 2u);
    // The live connection can still write after the export.
    live.add_evaluations(1, 41);  // the station goes on writing
}

// ---------------------------------------------------------------------------
// Verification

TEST(ExportVerification, RefusesWhatIsNotACleanExport) {
    TempDir dir;
    fs::create_directory(dir / "pasta");
    // Plain text, which the integrity check rejects with SQLite code 26 because it is not a
    // database.
    write_text(dir / "texto.sqlite",
               "não é um banco de dados, apenas texto suficiente para ser lido por inteiro");
    {
        Station rescue_shaped(dir / "resgate.sqlite");
        // Shaped like a rescue copy: avaliacoes_locais is replaced, so counting fails with code 1.
        rescue_shaped.exec(
            "DROP TABLE avaliacoes_locais; CREATE TABLE avaliacoes_recuperadas(ordinal INTEGER "
            "PRIMARY KEY, registro_json TEXT NOT NULL)");
    }
    {
        Station orphans(dir / "violacoes.sqlite");
        // Two child rows point to missing parents.
        orphans.exec(R"(CREATE TABLE pai(id TEXT PRIMARY KEY);
                        CREATE TABLE filho(id TEXT PRIMARY KEY, pai_id TEXT REFERENCES pai(id));
                        INSERT INTO filho VALUES('f1','nenhum'),('f2','outro');)");
    }
    {
        Station damaged(dir / "danificado.sqlite");
        // 2000 grades give enough pages that the middle page lies past the schema.
        damaged.add_evaluations(2000);
    }
    {
        // Scribble over a page in the middle of the file, past the schema.
        auto bytes = read_bytes(dir / "danificado.sqlite");
        // Treats the file as 4096-byte pages and takes the middle page index. Bytes 200 to 399 of
        // that page are then overwritten with 0x55.
        const std::size_t page = bytes.size() / 4096 / 2;
        for (std::size_t i = 200; i < 400; ++i) bytes[page * 4096 + i] = 0x55;
        write_bytes(dir / "danificado.sqlite", bytes);
    }

    // exact cases must match the whole error. The others only need to start with the given prefix,
    // since SQLite detail follows it.
    struct Case {
        std::string file;
        std::string error_prefix;
        bool exact;
    } cases[] = {
        {"nada.sqlite", "Arquivo SQLite exportado não encontrado.", true},
        {"pasta", "Arquivo SQLite exportado não encontrado.", true},
        {"resgate.sqlite", "Falha ao contar avaliações no destino: error returned from database: (code: 1) ",
         false},
        {"violacoes.sqlite", "Destino SQLite contém violação de chave estrangeira.", true},
        {"danificado.sqlite", "Destino SQLite corrompido: ", false},
        {"texto.sqlite", "Falha no integrity_check do destino: error returned from database: (code: 26) ",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path path = dir / c.file;
        const bool file = fs::is_regular_file(path);
        // Missing paths and the folder have no state to compare.
        const FileState before = file ? state_of(path) : FileState{};
        auto r = verify_emergency_export(path.string());
        ASSERT_FALSE(r);
        if (c.exact)
            EXPECT_EQ(r.error(), c.error_prefix);
        else
            EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
        // Verification never changes a file it opened, and it leaves no journal or WAL files
        // beside it.
        if (file) EXPECT_TRUE(state_of(path) == before);
        for (const char* companion : {"-wal", "-shm", "-journal"})
            EXPECT_FALSE(fs::exists(path.native() + companion));
    }
    // Verifying a missing path does not create it.
    EXPECT_FALSE(fs::exists(dir / "nada.sqlite"));
    EXPECT_NE(verify_emergency_export((dir / "danificado.sqlite").string()).error(),
              "Destino SQLite corrompido: ");  // the rows follow the colon
}

TEST(ExportVerification, ReportsTheCountAndTheDigestOfTheFileAsNamed) {
    TempDir dir;
    // "?", "#" and "%" belong to the file's name; a link is followed.
    const fs::path odd = dir / "exp?mode=rw#x%41.sqlite";
    {
        Station s(odd);
        s.add_evaluations(3);
    }
    { Station empty(dir / "vazio.sqlite"); }
    fs::create_symlink(odd, dir / "link.sqlite");
    // An empty decoy: if the name were read as a URI and decoded, this file would be opened
    // instead, and neither the count of 3 nor the digest would match.
    write_text(dir / "expA.sqlite", "");  // what a mis-decoded name would open

    const FileState before = state_of(odd);
    auto first = verify_emergency_export(odd.string());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first.value().avaliacoes_locais, 3);
    EXPECT_EQ(first.value().sha256, sha256sum(odd));
    // Verification JSON has a fixed key order, and its digest equals the one from sha256sum.
    EXPECT_EQ(first.value().to_json().dump(), R"({"integrityCheck":"ok","foreignKeyCheck":"ok","sha256":")" +
                                                  sha256sum(odd) + R"(","avaliacoesLocais":3})");
    // Through the link the digest is the same, so the target's content is what gets hashed.
    auto again = verify_emergency_export((dir / "link.sqlite").string());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again.value().sha256, first.value().sha256);
    EXPECT_TRUE(state_of(odd) == before);

    // A database without grades counts 0 rather than failing.
    auto empty = verify_emergency_export((dir / "vazio.sqlite").string());
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty.value().avaliacoes_locais, 0);

    // A relative path is taken from the working directory, unchanged.
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    auto relative = verify_emergency_export("vazio.sqlite");
    // 17 bytes with a NUL after vazio.sqlite. The whole string is refused as not found, instead of
    // being cut at the NUL to the existing file.
    auto with_nul = verify_emergency_export(std::string("vazio.sqlite\0.txt", 17));
    // The working directory is restored before the assertions, so a failing assertion doesn't
    // leave it changed.
    fs::current_path(previous);
    ASSERT_TRUE(relative) << relative.error();
    EXPECT_EQ(relative.value().sha256, empty.value().sha256);
    ASSERT_FALSE(with_nul);
    EXPECT_EQ(with_nul.error(), "Arquivo SQLite exportado não encontrado.");
}

// ---------------------------------------------------------------------------
// Commands

TEST(EmergencyCommands, RunAsTasksThroughTheBridge) {
    // Both commands run in Task mode in the full table.
    const CommandTable full = build_command_table(false);
    for (const char* name : {"export_emergency_database", "verify_emergency_export"}) {
        ASSERT_NE(full.find(name), nullptr) << name;
        EXPECT_EQ(full.find(name)->mode, RunMode::Task);
    }

    ExportScene scene;
    make_export_station(scene.db, 2);
    CommandTable table;
    // A table holding just the emergency commands.
    register_emergency_commands(table);

    // Arguments are checked before any step runs: nothing is authorised.
    auto refused = call(table, scene.storage(), "export_emergency_database",
                        {{"destinationPath", (scene.media / "x").string()}, {"cpf", kTypedCpf}});
    ASSERT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("senha"), std::string::npos) << refused.error;
    // No audit file exists, so authorisation never ran.
    EXPECT_FALSE(fs::exists(scene.storage_dir / kAuditFile));

    auto exported =
        call(table, scene.storage(), "export_emergency_database",
             {{"destinationPath", (scene.media / "x").string()}, {"cpf", kTypedCpf}, {"senha", kPassword}});
    ASSERT_TRUE(exported.ok) << exported.error;
    const std::string output = exported.value["destinationPath"];

    auto verified = call(table, scene.storage(), "verify_emergency_export", {{"destinationPath", output}});
    ASSERT_TRUE(verified.ok) << verified.error;
    EXPECT_EQ(verified.value.dump(), R"({"integrityCheck":"ok","foreignKeyCheck":"ok","sha256":")" +
                                         exported.value["sha256"].get<std::string>() +
                                         R"(","avaliacoesLocais":2})");

    // A number where a string is expected is refused, and the error names the argument.
    auto ill_typed = call(table, scene.storage(), "verify_emergency_export", {{"destinationPath", 7}});
    ASSERT_FALSE(ill_typed.ok);
    EXPECT_NE(ill_typed.error.find("destinationPath"), std::string::npos) << ill_typed.error;
    auto missing =
        call(table, scene.storage(), "verify_emergency_export", {{"destinationPath", output + ".nada"}});
    ASSERT_FALSE(missing.ok);
    // A missing file reaches the caller with the verifier's own text, passed through the bridge.
    EXPECT_EQ(missing.error, "Arquivo SQLite exportado não encontrado.");
}
