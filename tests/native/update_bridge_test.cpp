// The update bridge against a real HTTPS update server on 127.0.0.1 with a
// certificate authority and signing keys made here.
#include "platform/update_bridge.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

#include "test_support.hpp"

// POSIX declares environ without a header; it passes this process's environment to the spawned
// server.
extern char** environ;

namespace fs = std::filesystem;
using mx::testing::read_text;
using mx::testing::TempDir;
using mx::testing::write_text;

namespace {

fs::path source_dir() {
    const char* dir = std::getenv("MX_SOURCE_DIR");
    return dir ? fs::path(dir) : fs::path(__FILE__).parent_path().parent_path().parent_path();
}

// Output is discarded; the raw status from std::system is returned, and it is 0 only when the
// shell command exits with 0.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// node e2e/update/update-server.mjs, stopped at the end of the suite.
class UpdateServer {
public:
    // Spawns node with its standard output on a pipe and reads the first line as a JSON object
    // carrying "port"; if spawning, reading or parsing fails, port_ stays 0, which SetUpTestSuite
    // checks.
    UpdateServer(const fs::path& root, const fs::path& certs) {
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // In the child, standard output becomes the pipe's write end and the read end is closed.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string script = (source_dir() / "e2e/update/update-server.mjs").string();
        std::string root_s = root.string(), cert = (certs / "server.pem").string(),
                    key = (certs / "server.key").string();
        std::vector<char*> argv = {const_cast<char*>("node"),
                                   script.data(),
                                   const_cast<char*>("--root"),
                                   root_s.data(),
                                   const_cast<char*>("--cert"),
                                   cert.data(),
                                   const_cast<char*>("--key"),
                                   key.data(),
                                   nullptr};
        // posix_spawnp searches PATH for node; on failure pid_ is set to -1 so the destructor
        // sends no signal.
        if (posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        FILE* f = ::fdopen(out[0], "r");
        char line[256] = {0};
        if (f && std::fgets(line, sizeof line, f)) {
            // With exceptions turned off by the third argument, a line that is not JSON yields a
            // value that is not an object, leaving port_ at 0.
            auto j = mx::Json::parse(line, nullptr, false);
            if (j.is_object()) port_ = j.value("port", 0);
        }
        if (f) std::fclose(f);
    }
    ~UpdateServer() {
        // SIGTERM, then waitpid to reap the child so it does not linger past the suite.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

struct Events {
    // Every listener call in arrival order, as event name and data.
    std::vector<std::pair<std::string, mx::Json>> list;
    mx::DownloadListener listener() {
        return [this](const std::string& e, const mx::Json& d) { list.emplace_back(e, d); };
    }
};

class UpdateBridgeTest : public ::testing::Test {
protected:
    // One folder and one server shared by the whole suite; SetUp resets the files each test
    // depends on.
    static inline std::unique_ptr<TempDir> dir;
    static inline std::unique_ptr<UpdateServer> server;

    static void SetUpTestSuite() {
        dir = std::make_unique<TempDir>();
        auto d = dir->path().string();
        auto make_certs = (source_dir() / "tools/dev-certs/make-certs.sh").string();
        // Two separate certificate sets: the server uses "certs", and "other-ca" is a trust bundle
        // that does not cover it.
        ASSERT_EQ(run("bash " + make_certs + " " + d + "/certs"), 0);
        ASSERT_EQ(run("bash " + make_certs + " " + d + "/other-ca"), 0);
        // Two minisign key pairs made without a password: "trusted" matches the configured key and
        // "wrong" does not.
        ASSERT_EQ(run("minisign -G -W -p " + d + "/trusted.pub -s " + d + "/trusted.key"), 0);
        ASSERT_EQ(run("minisign -G -W -p " + d + "/wrong.pub -s " + d + "/wrong.key"), 0);
        fs::create_directories(dir->path() / "srv/packages");
        server = std::make_unique<UpdateServer>(dir->path() / "srv", dir->path() / "certs");
        ASSERT_GT(server->port(), 0) << "update server did not start";
    }
    static void TearDownTestSuite() {
        server.reset();
        dir.reset();
    }

    void SetUp() override {
        // With no manifest the server reports no update, and removing the log means requests()
        // sees only this test's requests.
        fs::remove(srv() / "manifest.json");
        fs::remove(srv() / "requests.log");
        fs::create_directories(dir->path() / "app");
        // Each test starts from a known executable with mode 0755, which later checks compare
        // against.
        write_text(installed(), "old executable");
        fs::permissions(installed(), fs::perms(0755));
    }

    static fs::path srv() { return dir->path() / "srv"; }
    static fs::path installed() { return dir->path() / "app/mirtandex"; }
    static std::string origin() { return "https://127.0.0.1:" + std::to_string(server->port()); }

    static mx::UpdateBridgeConfig config() {
        mx::UpdateBridgeConfig c;
        // {{target}}, {{arch}} and {{current_version}} are filled in by the bridge; without an
        // explicit target it uses "linux", as the first test shows.
        c.endpoint = origin() + "/releases/mirtandeapp/{{target}}/{{arch}}/{{current_version}}";
        // The key text itself is passed, not its path.
        c.pubkey = read_text(dir->path() / "trusted.pub");
        c.ca_bundle = (dir->path() / "certs/ca.pem").string();
        c.current_version = "0.9.11";
        c.arch = "x86_64";
        c.install_target = installed();
        return c;
    }

    // Publishes `package` as `version`, signed by `signer` with `comment`.
    static void publish(const std::string& version, const std::string& package, const std::string& signer,
                        const std::string& comment, const std::string& query = "") {
        // Each publish gets a fresh package name, so a later test never picks up an earlier test's
        // file.
        static int n = 0;
        std::string name = "pkg-" + std::to_string(++n);
        auto file = srv() / "packages" / name;
        write_text(file, package);
        auto d = dir->path().string();
        // -x writes the signature to d/sig and -t sets its trusted comment, which the version
        // checks below read.
        ASSERT_EQ(run("minisign -S -s " + d + "/" + signer + ".key -m " + file.string() + " -x " + d +
                      "/sig -t '" + comment + "'"),
                  0);
        mx::Json manifest = {{"version", version},
                             {"notes", "Correções."},
                             {"pub_date", "2025-03-01T12:00:00Z"},
                             {"url", origin() + "/packages/" + name + query},
                             {"signature", read_text(dir->path() / "sig")}};
        write_text(srv() / "manifest.json", manifest.dump());
    }

    static std::string package_bytes(std::size_t size = 300000) {
        std::string s(size, '\0');
        // A fixed seed of 11 gives the same 300000 pseudo-random bytes on every run.
        std::mt19937 rng(11);
        for (auto& c : s) c = static_cast<char>(rng());
        return s;
    }

    static std::vector<std::string> requests() {
        std::vector<std::string> out;
        // A missing log reads as empty text, so requests() then returns no lines.
        std::stringstream ss(read_text(srv() / "requests.log"));
        for (std::string l; std::getline(ss, l);) out.push_back(l);
        return out;
    }
};

TEST_F(UpdateBridgeTest, NoManifestMeansNoUpdateAndFillsTheEndpoint) {
    mx::UpdateBridge bridge(config());
    // No manifest is published, so success carries a null value.
    auto none = bridge.check(std::nullopt, "main");
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none.value().is_null());
    auto custom = bridge.check(std::string("linux-appimage"), "main");
    ASSERT_TRUE(custom) << custom.error();
    // Both requests are logged in order, with the default target "linux" and then the given one
    // filled into the endpoint.
    EXPECT_EQ(requests(),
              (std::vector<std::string>{"GET /releases/mirtandeapp/linux/x86_64/0.9.11",
                                        "GET /releases/mirtandeapp/linux-appimage/x86_64/0.9.11"}));
}

TEST_F(UpdateBridgeTest, DownloadsVerifiesAndInstallsASignedRelease) {
    auto package = package_bytes();
    // Runs once with a plain response and once with "?chunked=1", where the server gives no length
    // and the Started event carries a null contentLength.
    for (const std::string query : {"", "?chunked=1"}) {
        write_text(installed(), "old executable");
        publish("0.9.12", package, "trusted", "timestamp:1740830400\tversion:0.9.12", query);
        mx::UpdateBridge bridge(config());
        auto meta = bridge.check(std::nullopt, "main");
        ASSERT_TRUE(meta) << meta.error();
        const auto& m = meta.value();
        std::vector<std::string> keys;
        for (auto& [k, _] : m.items()) keys.push_back(k);
        // The metadata must have exactly these keys, in this order.
        EXPECT_EQ(keys,
                  (std::vector<std::string>{"version", "currentVersion", "date", "body", "rawJson", "rid"}));
        EXPECT_EQ(m["version"], "0.9.12");
        EXPECT_EQ(m["currentVersion"], "0.9.11");
        EXPECT_EQ(m["date"], "2025-03-01T12:00:00Z");
        EXPECT_EQ(m["body"], "Correções.");
        EXPECT_EQ(m["rawJson"], mx::Json::parse(read_text(srv() / "manifest.json")));
        // This handle ties the later download, install and release calls to this check.
        auto rid = m["rid"].get<std::uint64_t>();

        Events events;
        auto downloaded = bridge.download(rid, "main", events.listener());
        ASSERT_TRUE(downloaded) << downloaded.error();
        ASSERT_GE(events.list.size(), 3u);
        EXPECT_EQ(events.list.front().first, "Started");
        EXPECT_EQ(events.list.front().second["contentLength"],
                  query.empty() ? mx::Json(package.size()) : mx::Json(nullptr));
        EXPECT_EQ(events.list.back().first, "Finished");
        std::size_t received = 0;
        for (auto& [e, d] : events.list)
            if (e == "Progress") received += d["chunkLength"].get<std::size_t>();
        // The chunkLength values of all Progress events must add up to the package size.
        EXPECT_EQ(received, package.size());
        EXPECT_EQ(read_text(installed()), "old executable") << "download alone must not install";

        auto done = bridge.install(rid, "main");
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(read_text(installed()), package);
        EXPECT_EQ(fs::status(installed()).permissions() & fs::perms::all, fs::perms(0755));
        // After install the folder holds only the executable, so no temporary file remains.
        for (auto& entry : fs::directory_iterator(installed().parent_path()))
            EXPECT_EQ(entry.path(), installed()) << "temporary file left behind";
        EXPECT_TRUE(bridge.release(rid, "main"));
        // After release the handle is gone, so a second install is refused.
        EXPECT_FALSE(bridge.install(rid, "main"));
    }
}

TEST_F(UpdateBridgeTest, RefusesBadPackagesAndLeavesTheExecutableAlone) {
    auto package = package_bytes();
    struct Case {
        const char* name;
        const char* signer;
        const char* comment;
        bool flip;
        const char* error;
    };
    for (const auto& c : std::vector<Case>{
             {"flipped byte", "trusted", "version:0.9.12", true,
              "Assinatura do pacote de atualização inválida."},
             {"wrong key", "wrong", "version:0.9.12", false, "Assinatura do pacote feita com outra chave"},
             {"no version", "trusted", "timestamp:1740830400\tfile:pkg", false,
              "A assinatura do pacote não declara a versão 0.9.12."},
             {"other version", "trusted", "version:0.9.13", false,
              "A assinatura do pacote não declara a versão 0.9.12."},
         }) {
        publish("0.9.12", package, c.signer, c.comment);
        if (c.flip) {
            auto j = mx::Json::parse(read_text(srv() / "manifest.json"));
            auto file = srv() / "packages" / fs::path(j["url"].get<std::string>()).filename();
            auto bytes = read_text(file);
            // XORing 0x20 into the byte a third of the way in, after signing, breaks the signature
            // while keeping the size.
            bytes[bytes.size() / 3] ^= 0x20;
            write_text(file, bytes);
        }
        mx::UpdateBridge bridge(config());
        auto meta = bridge.check(std::nullopt, "main");
        ASSERT_TRUE(meta) << c.name << ": " << meta.error();
        auto rid = meta.value()["rid"].get<std::uint64_t>();
        Events events;
        auto downloaded = bridge.download(rid, "main", events.listener());
        ASSERT_FALSE(downloaded) << c.name;
        // Compared as a prefix because some refusals, such as the one for the wrong key, continue
        // with more text.
        EXPECT_EQ(downloaded.error().rfind(c.error, 0), 0u) << c.name << ": " << downloaded.error();
        EXPECT_NE(events.list.back().first, "Finished") << c.name;
        // The combined path refuses the same package, and no later install can use the failed
        // download.
        auto installed_now = bridge.download_and_install(rid, "main", events.listener());
        EXPECT_FALSE(installed_now) << c.name;
        EXPECT_FALSE(bridge.install(rid, "main")) << c.name;
        EXPECT_EQ(read_text(installed()), "old executable") << c.name;
    }
}

TEST_F(UpdateBridgeTest, RefusesInvalidTargetsBeforeAnyRequest) {
    mx::UpdateBridge bridge(config());
    // Each target breaks the allowed form; std::string(65, 'a') is one character over the limit,
    // since 64 'a' characters are accepted at the end.
    for (const std::string& target :
         std::vector<std::string>{"", "a/b", "../linux", "linux x", "linux%2f", std::string(65, 'a'), "ação",
                                  // dot segments that URL normalisation removes
                                  ".", "..", "..."}) {
        auto r = bridge.check(target, "main");
        ASSERT_FALSE(r) << target;
        EXPECT_EQ(r.error(), "Alvo de atualização inválido.");
    }
    // No request reached the server, so targets are checked before anything is sent.
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(bridge.check(std::string(64, 'a'), "main"));
}

// The window's toolkit adopts the user's locale; in a single-byte locale some
// bytes of a UTF-8 text count as letters for the C library.
TEST_F(UpdateBridgeTest, TargetIsAsciiOnlyWhateverTheLocale) {
    auto locales = dir->path() / "locales";
    fs::create_directories(locales);
    // Builds a Latin-1 pt_BR locale into a private folder; LOCPATH makes setlocale look there.
    if (run("localedef -i pt_BR -f ISO-8859-1 " + (locales / "pt_BR.ISO-8859-1").string()) != 0) {
        GTEST_SKIP() << "localedef cannot build a Latin-1 locale here";
    }
    const char* old_locpath = std::getenv("LOCPATH");
    std::string saved_locpath = old_locpath ? old_locpath : "";
    // Locale and LOCPATH are saved so they can be restored before any assertion or skip, keeping
    // later tests in the process's normal locale.
    std::string saved_locale = std::setlocale(LC_ALL, nullptr);
    ::setenv("LOCPATH", locales.c_str(), 1);
    bool switched = std::setlocale(LC_ALL, "pt_BR.ISO-8859-1") != nullptr;

    mx::UpdateBridge bridge(config());
    // Two bytes that are letters in Latin-1 must still be refused as a target.
    auto r = bridge.check(std::string("linux\xc3\xaa"), "main");  // "linuxê"

    std::setlocale(LC_ALL, saved_locale.c_str());
    if (old_locpath)
        ::setenv("LOCPATH", saved_locpath.c_str(), 1);
    else
        ::unsetenv("LOCPATH");
    if (!switched) GTEST_SKIP() << "the Latin-1 locale could not be selected";
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Alvo de atualização inválido.");
    EXPECT_TRUE(requests().empty());
}

TEST_F(UpdateBridgeTest, RefusesBadAnswersAndUntrustedServers) {
    struct Case {
        const char* manifest;
        const char* error;
    };
    // Every manifest problem is reported by check; errors are compared as prefixes because the
    // reader may add detail.
    for (
        const auto& c : std::vector<Case>{
            {"not json", "Manifesto de atualização inválido"},
            {R"({"version":"0.9.12","signature":"x"})", "Manifesto de atualização inválido: campo \"url\""},
            {R"({"version":"0.9.12","url":"http://127.0.0.1/p","signature":"x"})",
             "Manifesto de atualização inválido: campo \"url\""},
            {R"({"version":"0.9.12","url":"https://127.0.0.1/p","signature":"x","pub_date":"ontem"})",
             "Data de publicação inválida no manifesto de atualização: ontem"},
            {R"({"version":"0.9.12","url":"https://127.0.0.1/p","signature":"x","pub_date":"2025-13-01T00:00:00Z"})",
             "Data de publicação inválida no manifesto de atualização: 2025-13-01T00:00:00Z"},
        }) {
        write_text(srv() / "manifest.json", c.manifest);
        mx::UpdateBridge bridge(config());
        auto r = bridge.check(std::nullopt, "main");
        ASSERT_FALSE(r) << c.manifest;
        EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    }

    auto untrusted = config();
    // Trusts only the other certificate set, so the TLS check of the server fails and a
    // communication error comes back.
    untrusted.ca_bundle = (dir->path() / "other-ca/ca.pem").string();
    auto r = mx::UpdateBridge(untrusted).check(std::nullopt, "main");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Falha na comunicação com o servidor de atualização: ", 0), 0u) << r.error();

    auto plain = config();
    // A plain-http endpoint is refused; the server only speaks TLS anyway.
    plain.endpoint = "http://127.0.0.1:" + std::to_string(server->port()) + "/releases/{{target}}";
    EXPECT_FALSE(mx::UpdateBridge(plain).check(std::nullopt, "main"));
}

TEST_F(UpdateBridgeTest, HandlesBelongToTheirWindow) {
    publish("0.9.12", package_bytes(1000), "trusted", "version:0.9.12");
    mx::UpdateBridge bridge(config());
    auto meta = bridge.check(std::nullopt, "main");
    ASSERT_TRUE(meta) << meta.error();
    auto rid = meta.value()["rid"].get<std::uint64_t>();
    Events events;
    // A handle made for window "main" is refused for window "other", and no listener event is
    // sent.
    EXPECT_FALSE(bridge.download(rid, "other", events.listener()));
    EXPECT_FALSE(bridge.release(rid, "other"));
    EXPECT_TRUE(events.list.empty());
    // The refused calls did not use up the handle, so its own window can still download.
    EXPECT_TRUE(bridge.download(rid, "main", events.listener()));
}

TEST(ReplaceFileAtomically, KeepsTheTargetWhenTheTemporaryFileCannotBeMade) {
    TempDir dir;
    write_text(dir / "target", "before");
    write_text(dir / "taken", "someone else's");
    // The third argument becomes the target's content and the fourth its mode; here the temporary
    // path already exists, so the call fails and both files stay as they were.
    auto r = mx::replace_file_atomically(dir / "target", dir / "taken", "after", 0600);
    ASSERT_FALSE(r);
    EXPECT_EQ(read_text(dir / "target"), "before");
    EXPECT_EQ(read_text(dir / "taken"), "someone else's");

    // With a free temporary path the target gets the new content and mode 0600, and the temporary
    // name no longer exists afterwards.
    ASSERT_TRUE(mx::replace_file_atomically(dir / "target", dir / "tmp", "after", 0600));
    EXPECT_EQ(read_text(dir / "target"), "after");
    EXPECT_EQ(fs::status(dir / "target").permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_FALSE(fs::exists(dir / "tmp"));
}

}  // namespace
