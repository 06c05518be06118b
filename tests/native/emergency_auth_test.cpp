/*
 * Exercises the offline emergency authorisation. authorize checks a CPF and password against the
 * station's SQLite user rows and local settings. It keeps per-identity error counts and a time
 * watermark in a JSON ledger inside a control folder guarded by a lock file, and appends JSON
 * lines to an audit file. AuthFixture gives each test a fresh station and folder, and reads the
 * ledger and audit back. Further cases pin the strict ledger reader and the rules for the
 * configured server address.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <sstream>

#include "emergency_auth.hpp"
#include "fixtures/station_fixture.hpp"

namespace fs = std::filesystem;
using namespace mx;
using namespace mx::testing;

namespace {

// Error texts compared verbatim against authorize's results: kWrong is a counted wrong password,
// kLockOut the refusal once the count reaches five, and kClock a clock refusal.
constexpr const char* kWrong = "Credenciais inválidas.";
constexpr const char* kLockOut = "Cinco tentativas incorretas. Renove a autorização online para desbloquear.";
constexpr const char* kClock = "Relógio retrocedeu ou foi manipulado. Sincronize com o servidor central.";

// A station database with the operator and an empty ledger folder.
struct AuthFixture {
    TempDir dir;
    // The ledger folder is not created here. authorize creates it, since the first test finds the
    // lock and ledger there without making the folder. Tests that plant files beforehand call
    // create_directories themselves.
    fs::path folder = dir / "control";
    std::unique_ptr<Station> station;

    // with_operator false gives a station with no user row, for tests that add their own rows or
    // need an unknown identity.
    explicit AuthFixture(bool with_operator = true) {
        station = std::make_unique<Station>(dir / "station.sqlite");
        if (with_operator) station->add_operator();
    }
    sqlite3* db() const { return station->db(); }
    // Defaults to the digits-only CPF and the fixture's password, so f.run() is the correct login.
    // Every call uses the same folder, so counts and the watermark carry over between calls.
    Result<ExportIdentity> run(const std::string& cpf = kCpf, const std::string& senha = kPassword) const {
        return authorize(db(), folder, kServer, cpf, senha);
    }
    // A ledger that fails to parse is reported as a test failure and replaced by an empty Ledger,
    // so later checks see zero counts instead of crashing.
    Ledger ledger() const {
        auto l = parse_ledger(read_text(folder / kLedgerFile));
        EXPECT_TRUE(l) << l.error();
        return l ? l.value() : Ledger{};
    }
    std::vector<Json> audit_lines() const {
        std::vector<Json> out;
        std::istringstream in(read_text(folder / kAuditFile));
        // The audit file holds one JSON object per line, and each line is parsed on its own.
        for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
        return out;
    }
    // Counts are keyed by server and digits-only CPF. An identity with no entry reads as 0, the
    // same as one whose count was reset.
    std::uint32_t errors(const std::string& cpf_digits = kCpf) const {
        auto l = ledger();
        auto it = l.attempts.find(identity_key(kServer, cpf_digits));
        return it == l.attempts.end() ? 0 : it->second.errors;
    }
};

// Runs the passwords in order on one fixture, so wrong attempts accumulate. Each answer is "ok" or
// the refusal text.
std::vector<std::string> answers(const AuthFixture& f, const std::vector<std::string>& passwords) {
    std::vector<std::string> out;
    for (const auto& p : passwords) {
        auto r = f.run(kCpf, p);
        out.push_back(r ? "ok" : r.error());
    }
    return out;
}

}  // namespace

TEST(EmergencyAuth, FirstAuthorisationCreatesLedgerLockAndAuditLine) {
    AuthFixture f;
    // Wall clock in milliseconds since the epoch, the unit of the ledger watermark. It is taken
    // before the run, so the saved watermark must be at least this value.
    const double before = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
    // The punctuated CPF is accepted and stored as digits: login in the result is kCpf, and the
    // ledger key below is built from kCpf.
    auto r = f.run("529.982.247-25");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value(), (ExportIdentity{"u-1", kCpf, "Ana Operadora", "Administrador"}));
    EXPECT_EQ(identity_to_json(r.value()).dump(),
              R"({"id":"u-1","login":"52998224725","nome":"Ana Operadora","perfil":"Administrador"})");

    EXPECT_TRUE(fs::exists(f.folder / kLedgerLockFile));
    // The ledger must be private to its owner: mode 0600, with no group or other bits.
    EXPECT_EQ(fs::status(f.folder / kLedgerFile).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const std::string text = read_text(f.folder / kLedgerFile);
    const std::string key = identity_key(kServer, kCpf);
    // Checks the serialised text, not just the parsed value: clock_reference is written as null
    // before attempts, and the first field of an attempt entry is authorization.
    EXPECT_NE(text.find(R"(,"clock_reference":null,"attempts":{")" + key + R"(":{"authorization":")"),
              std::string::npos)
        << text;
    Ledger l = f.ledger();
    EXPECT_GE(l.watermark, before);
    EXPECT_EQ(l.attempts.at(key).errors, 0u);

    auto lines = f.audit_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["identity"], key);
    EXPECT_EQ(lines[0]["server"], kServer);
    EXPECT_EQ(lines[0]["outcome"], "authorized");
    std::vector<std::string> keys;
    for (auto it = lines[0].begin(); it != lines[0].end(); ++it) keys.push_back(it.key());
    // The audit line's field order is fixed: timestamp, identity, server, outcome.
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "identity", "server", "outcome"}));
}

TEST(EmergencyAuth, MalformedCpfOrEmptyPasswordIsDeniedAndRecorded) {
    // Ten digits, twelve digits and an empty password all get the same prompt. Each case uses a
    // new fixture, so audit lines don't add up across cases.
    for (const auto& [cpf, senha] : std::vector<std::pair<std::string, std::string>>{
             {"5299822472", kPassword}, {"529982247251", kPassword}, {kCpf, ""}}) {
        AuthFixture f;
        auto r = f.run(cpf, senha);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Informe CPF e senha de Administrador ou Suporte de Informática.");
        // The ledger is still written, since parsing it succeeds, but its watermark stays 0; a
        // malformed request doesn't move the clock mark.
        EXPECT_EQ(f.ledger().watermark, 0);
        ASSERT_EQ(f.audit_lines().size(), 1u);
        EXPECT_EQ(f.audit_lines()[0]["outcome"], "denied");
    }
}

TEST(EmergencyAuth, LockOutAfterFiveWrongPasswordsUntilRenewal) {
    AuthFixture f;
    // Each wrong password adds one and the fifth turns into the lockout. The right password
    // afterwards gets the same lockout text and does not raise the count past 5.
    EXPECT_EQ(answers(f, {"x", "x", "x", "x", "x", kPassword}),
              (std::vector<std::string>{kWrong, kWrong, kWrong, kWrong, kLockOut, kLockOut}));
    EXPECT_EQ(f.errors(), 5u);
    // A renewed offline authorisation changes the fingerprint and resets the count.
    f.station->exec("UPDATE usuarios SET autorizacao_offline_ate='" + iso_in(std::chrono::hours(48)) + "'");
    EXPECT_TRUE(f.run());
    EXPECT_EQ(f.errors(), 0u);
}

TEST(EmergencyAuth, SuccessDoesNotClearEarlierWrongAttempts) {
    AuthFixture f;
    // Four wrong, one right, one wrong: the success leaves the count at 4, so the next wrong
    // password makes 5 and answers with the lockout text.
    EXPECT_EQ(answers(f, {"x", "x", "x", "x", kPassword, "x"}),
              (std::vector<std::string>{kWrong, kWrong, kWrong, kWrong, "ok", kLockOut}));
}

TEST(EmergencyAuth, UnknownIdentityCountsThenResetsWhenFoundAndSaturates) {
    // No user row, so the identity is unknown.
    AuthFixture f(false);
    for (int i = 0; i < 3; ++i) {
        auto r = f.run();
        ASSERT_FALSE(r);
        // Unknown users get a different text from kWrong but still raise the count, to 3 after
        // three tries.
        EXPECT_EQ(r.error(), "Credenciais inválidas ou servidor divergente.");
    }
    EXPECT_EQ(f.errors(), 3u);
    f.station->add_operator();
    // Once the operator exists, a correct login resets the stored count of 3 to 0.
    EXPECT_TRUE(f.run());
    EXPECT_EQ(f.errors(), 0u);

    // The counter of an identity without a user stops at its maximum.
    Ledger l = f.ledger();
    // A second well-formed CPF with no user row.
    const std::string other = "11144477735";
    // Planted directly with an empty authorization and the largest uint32 count. A further failed
    // run for this CPF must leave the count there instead of wrapping to 0.
    l.attempts[identity_key(kServer, other)] = LedgerAttempt{"", 0xFFFFFFFFu};
    ASSERT_TRUE(save(f.folder, l));
    EXPECT_FALSE(f.run(other));
    EXPECT_EQ(f.errors(other), 0xFFFFFFFFu);
}

TEST(EmergencyAuth, OnlyTheActiveRowOfACpfIsConsidered) {
    AuthFixture f(false);
    // An inactive row with the same CPF and a different password, added before the active row.
    UserRow old;
    old.id = "u-old";
    old.cpf = "529.982.247-25";
    old.ativo = 0;
    old.senha_hash = bcrypt_hash("antiga");
    f.station->add_user(old);
    UserRow current;
    current.senha_hash = bcrypt_hash(kPassword);
    f.station->add_user(current);
    // The active row wins: its password works and its id is returned, not u-old.
    auto r = f.run();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value().id, "u-1");

    AuthFixture inactive(false);
    inactive.station->add_user(old);
    // With only the inactive row, even that row's own password gets the unknown-identity text.
    auto refused = inactive.run(kCpf, "antiga");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Credenciais inválidas ou servidor divergente.");
}

TEST(EmergencyAuth, UserRowRefusalsBeforeAnyPasswordWork) {
    struct Case {
        const char* name;
        std::string setup;
        std::string message;
    };
    // Each setup spoils one thing in the user row or local settings. The password "qualquer" is
    // wrong, so any error other than kWrong proves the refusal came before the password check.
    const std::vector<Case> cases = {
        {"profile", "UPDATE usuarios SET perfil='Corretor'",
         "Exportação exige Administrador (1) ou Suporte de Informática (5)."},
        {"profile stored as a number", "UPDATE usuarios SET perfil=x'41646d'", "Perfil nativo ausente"},
        {"id_tipo mismatch", "ALTER TABLE usuarios ADD COLUMN id_tipo INTEGER; UPDATE usuarios SET id_tipo=5",
         "Perfil e idTipo incoerentes."},
        {"no offline authorisation", "UPDATE usuarios SET autorizacao_offline_ate=NULL",
         "Autorização offline ausente"},
        {"unreadable date", "UPDATE usuarios SET autorizacao_offline_ate='amanhã'",
         "Autorização offline inválida ou expirada."},
        {"expired", "UPDATE usuarios SET autorizacao_offline_ate='2020-01-01T00:00:00Z'",
         "Autorização offline inválida ou expirada."},
        {"pending verification",
         "INSERT INTO configuracoes_locais VALUES('auth_verificacao_pendente:1','{\"cpf\":\"52998224725\","
         "\"serverUrl\":\"https://central.exemplo.br/api\"}','t')",
         "Autorização exige verificação online pendente."},
        {"pending verification not JSON",
         "INSERT INTO configuracoes_locais VALUES('auth_verificacao_pendente:2','{quebrado','t')",
         "Verificação de autorização inválida"},
        {"clock reference not an object",
         "INSERT INTO configuracoes_locais VALUES('referencia_relogio_central','[1,2]','t')",
         "Referência de relógio inválida"},
        {"last seen unparsable", "INSERT INTO configuracoes_locais VALUES('ultimo_instante_visto',' 12','t')",
         "Watermark inválido"},
        {"last seen infinite", "INSERT INTO configuracoes_locais VALUES('ultimo_instante_visto','inf','t')",
         kClock},
        {"last seen ahead", "INSERT INTO configuracoes_locais VALUES('ultimo_instante_visto','9e15','t')",
         kClock},
        {"settings unreadable", "DROP TABLE configuracoes_locais",
         "Metadados de autorização ausentes ou ilegíveis."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AuthFixture f;
        // setup may hold several statements, as in the id_tipo case.
        f.station->exec(c.setup);
        auto r = f.run(kCpf, "qualquer");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.message);
        // No attempt is counted for any of these refusals.
        EXPECT_EQ(f.errors(), 0u);
    }
}

TEST(EmergencyAuth, PendingVerificationForAnotherServerAndIdTipoMatchPass) {
    AuthFixture f;
    // Three things pass here: a pending verification for another server URL doesn't block, id_tipo
    // 1 agrees with the Administrador profile, and a fractional last-seen value below now is
    // accepted.
    f.station->exec(
        "INSERT INTO configuracoes_locais VALUES('auth_verificacao_pendente:1',"
        "'{\"cpf\":\"52998224725\",\"serverUrl\":\"https://outro/api\"}','t');"
        "ALTER TABLE usuarios ADD COLUMN id_tipo INTEGER; UPDATE usuarios SET id_tipo=1;"
        "INSERT INTO configuracoes_locais VALUES('ultimo_instante_visto','1000.5','t')");
    EXPECT_TRUE(f.run());
}

TEST(EmergencyAuth, PasswordFromSenhaCriptWinsOverSenhaHash) {
    AuthFixture f(false);
    UserRow u;
    u.senha_hash = bcrypt_hash("antiga");
    u.senha_cript = bcrypt_hash(kPassword);
    f.station->add_user(u);
    EXPECT_TRUE(f.run());
    // The senha_hash password no longer works once senha_cript is set.
    EXPECT_FALSE(f.run(kCpf, "antiga"));
    // A stored text that is not a bcrypt hash is a wrong password.
    f.station->exec("UPDATE usuarios SET senha_cript='', senha_hash='texto-claro'");
    auto r = f.run(kCpf, "texto-claro");
    ASSERT_FALSE(r);
    // A stored value that is not a bcrypt hash is treated as a mismatch and counted as kWrong, not
    // reported as a format error.
    EXPECT_EQ(r.error(), kWrong);
}

TEST(EmergencyAuth, WatermarkAheadIsAcceptedOnlyAfterANewClockReference) {
    AuthFixture f;
    ASSERT_TRUE(f.run());
    Ledger l = f.ledger();
    // One hour in milliseconds, 3600 * 1000 = 3 600 000 ms past the last run, so the next run
    // finds its clock behind the ledger.
    l.watermark += 3600 * 1000;
    ASSERT_TRUE(save(f.folder, l));
    auto r = f.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kClock);

    // A new central reference (central time == local time) lets the watermark go down.
    const double now = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
    f.station->set_config("referencia_relogio_central", R"({"central":)" + std::to_string(now) +
                                                            R"(,"local":)" + std::to_string(now) + "}");
    ASSERT_TRUE(f.run());
    Ledger after = f.ledger();
    // The saved watermark moves back to the current time, below the planted one an hour ahead, and
    // the reference is kept in the ledger.
    EXPECT_LT(after.watermark, l.watermark);
    ASSERT_TRUE(after.clock_reference.has_value());
}

TEST(EmergencyAuth, FileRefusals) {
    {
        // Another holder of the lock: refused at once, without a trace.
        AuthFixture f;
        fs::create_directories(f.folder);
        // The test process itself holds an exclusive flock on the lock file. LOCK_NB makes this
        // call fail instead of waiting if anything else holds the lock.
        int fd = ::open((f.folder / kLedgerLockFile).c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        // authorize runs while the lock is held; the descriptor is closed only afterwards.
        auto r = f.run();
        ::close(fd);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Outra autorização está em andamento.");
        EXPECT_FALSE(fs::exists(f.folder / kLedgerFile));
        EXPECT_FALSE(fs::exists(f.folder / kAuditFile));
    }
    {
        AuthFixture f;
        fs::create_directories(f.folder);
        write_text(f.dir / "elsewhere.json", "{}");
        // The ledger path is a link to a file elsewhere, and it is refused rather than followed.
        fs::create_symlink(f.dir / "elsewhere.json", f.folder / kLedgerFile);
        auto r = f.run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Controle de autorização não aceita symlink.");
    }
    {
        AuthFixture f;
        fs::create_directories(f.folder);
        // Two attempts keys make the file invalid, even though each is well-formed on its own.
        write_text(f.folder / kLedgerFile, R"({"watermark":0,"attempts":{},"attempts":{}})");
        auto r = f.run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Controle persistente inválido; contate a coordenação.");
    }
    {
        // A left-over temporary file of this process: the save fails, even for
        // the right password, and nothing is audited.
        AuthFixture f;
        fs::create_directories(f.folder);
        // The name authorize uses for its temporary ledger, built from this process's id. The
        // failed save reports the system error text.
        write_text(f.folder / ("emergency-auth-" + std::to_string(::getpid()) + ".tmp"), "");
        auto r = f.run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "File exists");
        EXPECT_FALSE(fs::exists(f.folder / kAuditFile));
    }
    {
        // The audit trail replaced by a link: refused after the ledger was saved.
        AuthFixture f;
        fs::create_directories(f.folder);
        // The link points at a file that doesn't exist, and the refusal must not create it through
        // the link.
        fs::create_symlink(f.dir / "outro.jsonl", f.folder / kAuditFile);
        auto r = f.run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Auditoria não aceita symlink.");
        // The ledger is already saved when the audit step fails, so the ledger is written first
        // and the audit second.
        EXPECT_TRUE(fs::exists(f.folder / kLedgerFile));
        EXPECT_FALSE(fs::exists(f.dir / "outro.jsonl"));
    }
}

TEST(EmergencyAuth, SeparateAuditFolderMustExist) {
    AuthFixture f;
    // The audit file goes to its own folder, which authorize_with_audit does not create. The
    // missing folder surfaces as the system error text.
    auto r = authorize_with_audit(f.db(), f.folder, f.dir / "sem-pasta", kServer, kCpf, kPassword);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory");
    fs::create_directories(f.dir / "auditoria");
    ASSERT_TRUE(authorize_with_audit(f.db(), f.folder, f.dir / "auditoria", kServer, kCpf, kPassword));
    EXPECT_TRUE(fs::exists(f.dir / "auditoria" / kAuditFile));
    // With a separate folder, nothing is written to an audit file in the ledger folder.
    EXPECT_FALSE(fs::exists(f.folder / kAuditFile));
}

TEST(Ledger, StrictReader) {
    // A 64-character key, accepted as an attempts key.
    const std::string key(64, 'a');
    struct Case {
        std::string text;
        bool valid;
    };
    // Accepted: extra fields at either level, a string or null clock_reference, counts up to
    // 4294967295, and trailing whitespace. Refused: duplicate keys at any level, counts that are
    // out of uint32 range or not integers, a missing authorization or watermark, a non-number
    // watermark, a number clock_reference, trailing text, and a non-object root.
    const std::vector<Case> cases = {
        {R"({"watermark":0.0,"clock_reference":null,"attempts":{}})", true},
        {R"({"watermark":5,"attempts":{},"extra":[1,2]})", true},
        {R"({"watermark":1.5e12,"clock_reference":"r","attempts":{")" + key +
             R"(":{"authorization":"","errors":4294967295,"x":1}}})",
         true},
        {R"({"watermark":0,"attempts":{}} )", true},
        {R"({"watermark":0,"watermark":1,"attempts":{}})", false},
        {R"({"watermark":0,"attempts":{"k":{"authorization":"","authorization":"","errors":0}}})", false},
        {R"({"watermark":0,"attempts":{"k":{"authorization":"","errors":4294967296}}})", false},
        {R"({"watermark":0,"attempts":{"k":{"authorization":"","errors":-1}}})", false},
        {R"({"watermark":0,"attempts":{"k":{"authorization":"","errors":1.5}}})", false},
        {R"({"watermark":0,"attempts":{"k":{"errors":1}}})", false},
        {R"({"watermark":"0","attempts":{}})", false},
        {R"({"watermark":0,"clock_reference":3,"attempts":{}})", false},
        {R"({"attempts":{}})", false},
        {R"({"watermark":0,"attempts":{}} x)", false},
        {R"([])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_ledger(c.text);
        EXPECT_EQ(static_cast<bool>(r), c.valid);
        if (r) {
            // Round trip: anything accepted must serialise back into text the reader accepts with
            // the same attempts. Only attempts are compared.
            auto again = parse_ledger(serialize_ledger(r.value()));
            ASSERT_TRUE(again);
            EXPECT_EQ(again.value().attempts, r.value().attempts);
        }
    }
}

TEST(ConfiguredServer, AddressRules) {
    // The built-in address returned for text that sets no server.
    const std::string fallback = default_server_address();
    struct Case {
        std::string text;
        std::string expected;  // the address, or "!" followed by the refusal
    };
    // Covers key=value text with comment lines, inline # and ; comments outside quotes, and three
    // key spellings with the last assignment winning. A JSON object is read only at its top level.
    // Plain HTTP is allowed only for local or private hosts, and 172.15 and 172.32 fall outside
    // the accepted 172.16 to 172.31 block.
    const std::vector<Case> cases = {
        {"", fallback},
        {" \n\t ", fallback},
        {"# comentário\n; outro\n// mais um\n", fallback},
        {"tema=escuro\ntimeoutSessaoMinutos=30\n", fallback},
        {"tema=escuro\nsem delimitador\n", "!Configuração sem delimitador"},
        {" = valor", "!Chave de configuração vazia"},
        {"tema=\"aberta", "!Configuração com aspas inválidas"},
        {"BASE_URL_SERVIDOR = \"https://a.example/api\" # produção", "https://a.example/api"},
        {"base-url-servidor='https://b.example/x;y' ; comentário", "https://b.example/x;y"},
        {"baseUrlServidor = https://c.example/api # comentário", "https://c.example/api"},
        {"baseUrlServidor = https://c.example/api; comentário", "https://c.example/api"},
        {"baseUrlServidor=", "!Servidor configurado inválido"},
        {"baseUrlServidor=https://um.example\r\nbaseUrlServidor=https://dois.example\r\n",
         "https://dois.example"},
        {std::string("baseUrlServidor=https://x\0y", 27), "!Configuração binária recusada."},
        {R"({"baseUrlServidor": 3})", "!Servidor inválido"},
        {R"({"outro": {"baseUrlServidor": "http://8.8.8.8"}})", fallback},
        {R"({"baseUrlServidor": "https://a.example", "BASE_URL_SERVIDOR": " https://b.example "})",
         "https://b.example"},
        {R"({"baseUrlServidor": "https://a.example"} lixo)", "!Configuração JSON inválida"},
        {"\xEF\xBB\xBF{\"baseUrlServidor\": \"https://a.example\"}", "!Configuração sem delimitador"},
        {"\xEF\xBB\xBF"
         "baseUrlServidor=http://8.8.8.8\n",
         fallback},
        {"baseUrlServidor=http://localhost:8080/api", "http://localhost:8080/api"},
        {"baseUrlServidor=http://127.0.0.1", "http://127.0.0.1"},
        {"baseUrlServidor=http://10.1.2.3", "http://10.1.2.3"},
        {"baseUrlServidor=http://192.168.0.10", "http://192.168.0.10"},
        {"baseUrlServidor=http://172.16.0.1", "http://172.16.0.1"},
        {"baseUrlServidor=http://172.31.255.255", "http://172.31.255.255"},
        {"baseUrlServidor=http://[::1]:9000", "http://[::1]:9000"},
        {"baseUrlServidor=http://0x7f.1/", "http://0x7f.1/"},
        {"baseUrlServidor=http://10.example.com", "http://10.example.com"},
        {"baseUrlServidor=http://172.32.0.1", "!Servidor remoto exige HTTPS"},
        {"baseUrlServidor=http://172.15.0.1", "!Servidor remoto exige HTTPS"},
        {"baseUrlServidor=HTTP://Central.Example/API/", "!Servidor remoto exige HTTPS"},
        {"baseUrlServidor=HTTPS://Central.Example/API/", "HTTPS://Central.Example/API/"},
        {"baseUrlServidor=https://user@central.example", "!Servidor configurado inválido"},
        {"baseUrlServidor=https://user:pw@central.example", "!Servidor configurado inválido"},
        {"baseUrlServidor=ftp://central.example", "!Servidor configurado inválido"},
        {"baseUrlServidor=central.example/api", "!Servidor configurado inválido"},
        {"baseUrlServidor=https://central.example:99999", "!Servidor configurado inválido"},
        {"baseUrlServidor=https://1.2.3.256", "!Servidor configurado inválido"},
        {"baseUrlServidor=https://[::1", "!Servidor configurado inválido"},
        {"baseUrlServidor=https://a b.example", "!Servidor configurado inválido"},
    };
    // With a leading UTF-8 byte-order mark, JSON text is not taken as JSON and fails as key=value.
    // In the key=value case the mark stays in the key, which then matches no server key, so the
    // fallback is used even for a public HTTP address.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = configured_server(c.text);
        // An expected value starting with "!" marks a refusal; the rest is the exact error text.
        if (c.expected.rfind('!', 0) == 0) {
            ASSERT_FALSE(r) << r.value();
            EXPECT_EQ(r.error(), c.expected.substr(1));
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r.value(), c.expected);
        }
    }
    // The fallback itself is an HTTPS address ending in /api.
    EXPECT_EQ(fallback.substr(fallback.size() - 4), "/api");
    EXPECT_EQ(fallback.rfind("https://", 0), 0u);
}
