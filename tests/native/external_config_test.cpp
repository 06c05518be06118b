// The configuration search, the candidate reader and the command
// `load_external_config`, on real files in installed and portable layouts.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "build_settings.hpp"
#include "external_config.hpp"
#include "platform/commands.hpp"
#include "storage.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using mx::testing::TempDir;
using mx::testing::write_text;

namespace {

// The per-user data folder is read once by GLib; point it at a folder of our
// own before anything asks for it.
const fs::path& user_data_home() {
    static const TempDir home;
    static const bool set = ::setenv("XDG_DATA_HOME", home.path().c_str(), 1) == 0;
    (void)set;
    return home.path();
}
[[maybe_unused]] const fs::path& kUserDataHome = user_data_home();

struct Layout {
    TempDir root;
    fs::path exe_dir = root / "midia";
    fs::path installed = root / "config" / "br.org.orvane.mirtande";

    explicit Layout(bool portable, bool data_folder = false) {
        fs::create_directories(exe_dir);
        write_text(exe_dir / "mirtandex", "");
        if (portable) fs::create_directories(data_folder ? exe_dir / "dados" : exe_dir);
        if (portable && !data_folder) write_text(exe_dir / "mirtande.sqlite", "");
    }
    mx::Storage storage() const {
        auto s = mx::resolve_storage(exe_dir / "mirtandex", std::nullopt, installed);
        EXPECT_TRUE(s) << s.error();
        return s.value();
    }
};

fs::path user_config_file() { return kUserDataHome / mx::build::app_identifier / "mirtande.conf"; }

mx::Outcome run(const mx::Storage& storage, const char* name, const mx::Json& args) {
    mx::CommandTable table;
    mx::register_external_config_commands(table);
    mx::CommandContext ctx(std::make_shared<const mx::Storage>(storage), "main", nullptr);
    return table.find(name)->handler(args, ctx);
}

}  // namespace

TEST(ExternalConfig, RevisionIsLowercaseSha256OfExactBytes) {
    EXPECT_EQ(mx::config_revision("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(mx::config_revision(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ExternalConfig, InstalledSearchPrefersStorageFolderThenUserDataFolder) {
    Layout layout(false);
    mx::Storage storage = layout.storage();
    fs::remove_all(user_config_file().parent_path());

    auto none = mx::load_storage_config(storage);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none.value().has_value());
    EXPECT_TRUE(run(storage, "load_external_config", mx::Json::object()).value.is_null());

    fs::create_directories(user_config_file().parent_path());
    write_text(user_config_file(), "tema=revista\n");
    auto from_user = mx::load_storage_config(storage);
    ASSERT_TRUE(from_user && from_user.value());
    EXPECT_EQ(from_user.value()->source, "mirtande.conf (appdata)");
    EXPECT_EQ(from_user.value()->path, user_config_file().string());

    // A byte-order mark is part of the content and of the revision.
    const std::string bom_text = "\xEF\xBB\xBFtema=classico\n";
    write_text(storage.directory / "mirtande.conf", bom_text);
    mx::Outcome out = run(storage, "load_external_config", mx::Json::object());
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.value.dump(), mx::Json({{"content", bom_text},
                                          {"source", "mirtande.conf (appdata)"},
                                          {"path", (storage.directory / "mirtande.conf").string()},
                                          {"revision", mx::config_revision(bom_text)}})
                                    .dump());
    fs::remove_all(user_config_file().parent_path());
}

TEST(ExternalConfig, PortableSearchLooksBesideTheExecutableThenGivesPlaceholder) {
    Layout layout(true, /*data_folder=*/true);
    write_text(layout.exe_dir / "mirtande.conf", "tema=revista\n");  // also the portable marker
    mx::Storage storage = layout.storage();
    ASSERT_TRUE(storage.portable);
    ASSERT_EQ(storage.directory, layout.exe_dir / "dados");

    auto beside = mx::load_storage_config(storage);
    ASSERT_TRUE(beside && beside.value());
    EXPECT_EQ(beside.value()->source, "mirtande.conf (portátil)");
    EXPECT_EQ(beside.value()->file, layout.exe_dir / "mirtande.conf");

    write_text(storage.directory / "mirtande.conf", "tema=orvane\n");
    auto in_storage = mx::load_storage_config(storage);
    ASSERT_TRUE(in_storage && in_storage.value());
    EXPECT_EQ(in_storage.value()->content, "tema=orvane\n");
    EXPECT_EQ(in_storage.value()->source, "mirtande.conf (portátil)");

    fs::remove(storage.directory / "mirtande.conf");
    fs::remove(layout.exe_dir / "mirtande.conf");
    mx::Outcome out = run(storage, "load_external_config", mx::Json::object());
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.value.dump(), mx::Json({{"content", ""},
                                          {"source", "armazenamento (portátil)"},
                                          {"path", storage.directory.string()},
                                          {"revision", ""}})
                                    .dump());
}

TEST(ExternalConfig, PortableSymlinkedFileIsRefusedByThePathRule) {
    Layout layout(true);
    mx::Storage storage = layout.storage();
    write_text(layout.exe_dir / "outro.conf", "tema=revista\n");
    fs::create_symlink(layout.exe_dir / "outro.conf", storage.directory / "mirtande.conf");

    mx::Outcome out = run(storage, "load_external_config", mx::Json::object());
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error,
              "Caminho portátil não aceita symlink: " + (storage.directory / "mirtande.conf").string());
}

TEST(ExternalConfig, UnreadableOrNonUtf8FileIsAnErrorNamingThePath) {
    TempDir dir;
    const fs::path file = dir / "mirtande.conf";
    struct Case {
        const char* name;
        std::string bytes;  // empty: a folder stands where the file should be
        std::string expected_reason;
    };
    const Case cases[] = {
        {"overlong encoding", std::string("tema=\xC0\xAF\n"), mx::kInvalidUtf8Text},
        {"lone continuation byte", std::string("tema=\x80\n"), mx::kInvalidUtf8Text},
        {"surrogate", std::string("tema=\xED\xA0\x80\n"), mx::kInvalidUtf8Text},
        {"truncated sequence", std::string("tema=\xE2\x82"), mx::kInvalidUtf8Text},
        {"a folder", "", mx::kNotRegularFileText},
    };
    for (const Case& c : cases) {
        fs::remove_all(file);
        if (c.bytes.empty())
            fs::create_directory(file);
        else
            write_text(file, c.bytes);
        auto r = mx::read_config_candidate(file, "x");
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), "Erro ao ler " + file.string() + ": " + c.expected_reason) << c.name;
    }

    // NUL bytes are valid UTF-8: the web client refuses them with its own message.
    fs::remove_all(file);
    write_text(file, std::string("tema=a\0b\n", 9));
    EXPECT_TRUE(mx::read_config_candidate(file, "x"));
    fs::remove_all(file);
    EXPECT_FALSE(mx::read_config_candidate(file, "x").value().has_value());
}

TEST(ExternalConfig, PathThatIsNotUtf8IsWrittenWithReplacementCharacter) {
    TempDir dir;
    const fs::path folder = dir / std::string("pasta-\xFF");
    fs::create_directory(folder);
    write_text(folder / "mirtande.conf", "tema=orvane\n");
    auto r = mx::read_config_candidate(folder / "mirtande.conf", "x");
    ASSERT_TRUE(r && r.value());
    EXPECT_EQ(r.value()->path, (dir / "pasta-\xEF\xBF\xBD" / "mirtande.conf").string());
    EXPECT_EQ(r.value()->file, folder / "mirtande.conf");
}

TEST(ExternalConfig, CanonicalKeyMatchesTheWebClientRule) {
    const std::pair<const char*, const char*> cases[] = {
        {"Exigir-Anuência-Supervisor-Nota-Zero", "exigiranuenciasupervisornotazero"},
        {"  base_url_servidor\t", "baseurlservidor"},
        {"\xEF\xBB\xBFTEMA", "tema"},
        {"PREFERÊNCIAS_ALERTAS_SOM", "preferenciasalertassom"},
        {"exibir barra cota", "exibir barra cota"},
    };
    for (const auto& [key, canonical] : cases) EXPECT_EQ(mx::canonical_config_key(key), canonical) << key;
}
