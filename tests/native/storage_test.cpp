/*
 * Tests how storage is located and guarded. executable_directory picks the folder that counts as
 * the executable's medium, resolve_storage uses it to choose between portable storage beside the
 * executable and an installed folder given by the caller, and validate_runtime_path and
 * validate_database_paths then check later paths against the chosen Storage. Medium builds a
 * throwaway layout with a fake executable and passes home/app.id as the installed folder, so no
 * test touches real user folders. Each test or case builds its own Medium, so no filesystem state
 * is shared between them.
 */
#include "storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.hpp"

namespace fs = std::filesystem;
using mx::testing::TempDir;
using mx::testing::write_text;

namespace {

// A medium with the executable at <root>/bin/mirtandex.
struct Medium {
    // tmp is declared first so it exists before the paths below are built from it; moving it would
    // break their initialisation.
    TempDir tmp;
    fs::path exe_dir = tmp / "media";
    fs::path exe = exe_dir / "mirtandex";
    fs::path home = tmp / "home";
    Medium() {
        fs::create_directories(exe_dir);
        write_text(exe, "binary");
    }
    // The third argument is the installed-mode folder; passing home/app.id keeps the test inside
    // the temporary folder.
    mx::Result<mx::Storage> resolve(std::optional<std::string> appimage = std::nullopt) {
        return mx::resolve_storage(exe, appimage, home / "app.id");
    }
};

}  // namespace

TEST(ExecutableDirectory, ResolvesAppBundlesAppImageAndRefusals) {
    TempDir tmp;
    fs::create_directories(tmp / "Station.app/Contents/MacOS");
    write_text(tmp / "Station.app/Contents/MacOS/mirtandex", "x");
    fs::create_directories(tmp / "Upper.APP/Contents/MacOS");
    write_text(tmp / "Upper.APP/Contents/MacOS/mirtandex", "x");
    write_text(tmp / "image.AppImage", "x");

    auto bundled = mx::executable_directory(tmp / "Station.app/Contents/MacOS/mirtandex", std::nullopt);
    ASSERT_TRUE(bundled) << bundled.error();
    // Inside Name.app/Contents/MacOS the folder holding the .app is returned.
    EXPECT_EQ(bundled.value(), tmp.path());

    auto upper = mx::executable_directory(tmp / "Upper.APP/Contents/MacOS/mirtandex", std::nullopt);
    ASSERT_TRUE(upper);
    // The upper-case .APP suffix is not taken as a bundle, so the executable's own folder comes
    // back: the match is case-sensitive.
    EXPECT_EQ(upper.value(), tmp / "Upper.APP/Contents/MacOS");

    auto image = mx::executable_directory("/somewhere/else", (tmp / "image.AppImage").string());
    ASSERT_TRUE(image);
    // A given AppImage path wins: its parent folder is returned and the executable path is
    // ignored.
    EXPECT_EQ(image.value(), tmp.path());

    struct Case {
        std::string exe;
        std::optional<std::string> appimage;
        std::string message;
    } cases[] = {
        {"relative/mirtandex", std::nullopt, "Executável portátil precisa de caminho absoluto."},
        {"/x", std::string(""), "Executável portátil precisa de caminho absoluto."},
        {"/x", std::string("image.AppImage"), "Executável portátil precisa de caminho absoluto."},
        {(tmp / "missing").string(), std::nullopt, "Falha ao resolver executável: No such file or directory"},
        {"/", std::nullopt, "Executável sem diretório pai."},
    };
    for (const auto& c : cases) {
        auto r = mx::executable_directory(c.exe, c.appimage);
        ASSERT_FALSE(r) << c.exe;
        EXPECT_EQ(r.error(), c.message) << c.exe;
    }
}

TEST(ResolveStorage, InstalledModeUsesTheUserFolderWithPrivateModes) {
    Medium m;
    ::umask(022);
    auto r = m.resolve();
    ASSERT_TRUE(r) << r.error();
    const auto& s = r.value();
    EXPECT_FALSE(s.portable);
    EXPECT_EQ(s.directory, m.home / "app.id");
    EXPECT_EQ(s.databasePath, m.home / "app.id" / "mirtande.sqlite");
    EXPECT_EQ(s.executableDirectory, m.exe_dir);
    struct stat st;
    ASSERT_EQ(::stat(s.directory.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The dump is compared as one string, so key order directory, executableDirectory,
    // databasePath, portable is part of the rule.
    EXPECT_EQ(s.to_json().dump(), "{\"directory\":\"" + s.directory.string() +
                                      "\",\"executableDirectory\":\"" + m.exe_dir.string() +
                                      "\",\"databasePath\":\"" + s.databasePath.string() +
                                      "\",\"portable\":false}");
    // Installed mode holds nothing to the medium.
    EXPECT_TRUE(mx::validate_runtime_path(s, "/etc/passwd"));
}

// An empty file or folder is enough to act as a marker; its content is never needed.
TEST(ResolveStorage, PortableMarkers) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string expected_folder;  // relative to the executable folder
    } cases[] = {
        {"empty mirtande.conf", [](const fs::path& d) { write_text(d / "mirtande.conf", ""); }, ""},
        {"empty mirtande.sqlite", [](const fs::path& d) { write_text(d / "mirtande.sqlite", ""); }, ""},
        {"empty dados folder", [](const fs::path& d) { fs::create_directory(d / "dados"); }, "dados"},
        {"dados as plain file", [](const fs::path& d) { write_text(d / "dados", ""); }, ""},
        {"dangling conf link",
         [](const fs::path& d) { fs::create_symlink(d / "nowhere", d / "mirtande.conf"); }, ""},
    };
    for (const auto& c : cases) {
        Medium m;
        c.make(m.exe_dir);
        auto r = m.resolve();
        // The dangling link still counts as a marker, but resolution then fails, so this case
        // expects an error instead.
        if (std::string(c.name) == "dangling conf link") {
            // Portable mode, then the path rule cannot resolve the dangling link.
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), "Falha ao resolver caminho portátil: No such file or directory");
            continue;
        }
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_TRUE(r.value().portable) << c.name;
        fs::path expected =
            std::string(c.expected_folder).empty() ? m.exe_dir : m.exe_dir / c.expected_folder;
        EXPECT_EQ(r.value().directory, expected) << c.name;
    }
}

TEST(ResolveStorage, Refusals) {
    {
        Medium m;
        fs::create_directories(m.tmp / "elsewhere");
        // A dados link is refused even though its target is a real folder.
        fs::create_directory_symlink(m.tmp / "elsewhere", m.exe_dir / "dados");
        auto r = m.resolve();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Dados portáteis não aceitam symlink.");
    }
    {
        Medium m;
        fs::create_directories(m.home / "app.id");
        // In installed mode, a link in place of the lock file or database is refused, naming the
        // full path of the link.
        fs::create_symlink(m.tmp / "x", m.home / "app.id" / "mirtande.instance.lock");
        auto r = m.resolve();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(),
                  "Armazenamento não aceita symlink: " + (m.home / "app.id/mirtande.instance.lock").string());
    }
    {
        Medium m;
        fs::create_directories(m.home / "app.id");
        fs::create_symlink(m.tmp / "x", m.home / "app.id" / "mirtande.sqlite");
        auto r = m.resolve();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(),
                  "Armazenamento não aceita symlink: " + (m.home / "app.id/mirtande.sqlite").string());
    }
    {
        Medium m;
        write_text(m.tmp / "blocker", "");
        // The installed folder lies below a plain file, so it cannot be created and there is no
        // fallback.
        auto r = mx::resolve_storage(m.exe, std::nullopt, m.tmp / "blocker" / "sub");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind("Armazenamento indisponível (sem fallback): ", 0), 0u) << r.error();
    }
    {
        Medium m;
        fs::create_directory(m.exe_dir / "dados");
        fs::create_directories(m.exe_dir / "dados" / "WebView" / "Local");
        fs::create_directories(m.exe_dir / "dados" / "real");
        // A link nested deep inside dados is found and refused, so the check walks the folder's
        // whole tree.
        fs::create_symlink(m.exe_dir / "dados" / "real", m.exe_dir / "dados" / "WebView" / "Local" / "link");
        auto r = m.resolve();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Caminho portátil não aceita symlink: " +
                                 (m.exe_dir / "dados/WebView/Local/link").string());
    }
}

TEST(PortablePathRule, TableOfPaths) {
    Medium m;
    // An empty conf marker makes storage portable, with the executable folder as storage folder.
    write_text(m.exe_dir / "mirtande.conf", "");
    auto r = m.resolve();
    ASSERT_TRUE(r) << r.error();
    const mx::Storage& s = r.value();
    fs::create_directories(m.tmp / "outside");
    fs::create_directory_symlink(m.tmp / "outside", m.exe_dir / "out-link");
    fs::create_directories(m.exe_dir / "real");
    fs::create_directory_symlink(m.exe_dir / "real", m.exe_dir / "in-link");

    struct Case {
        fs::path path;
        std::string message;  // empty: accepted
    } cases[] = {
        {m.exe_dir / "new/folder/file.txt", ""},
        {m.exe_dir / "mirtande.conf", ""},
        {m.tmp / "outside/file", "Caminho portátil fora da mídia."},
        {m.exe_dir / ".." / "outside" / "x", "Caminho portátil resolve para fora da mídia."},
        {m.exe_dir / "out-link" / "x", "Caminho portátil resolve para fora da mídia."},
        {m.exe_dir / "in-link" / "x",
         "Caminho portátil não aceita symlink: " + (m.exe_dir / "in-link").string()},
        {m.exe_dir / "in-link", "Caminho portátil não aceita symlink: " + (m.exe_dir / "in-link").string()},
    };
    for (const auto& c : cases) {
        auto st = mx::validate_runtime_path(s, c.path);
        if (c.message.empty()) {
            EXPECT_TRUE(st) << c.path << ": " << st.error();
        } else {
            ASSERT_FALSE(st) << c.path;
            EXPECT_EQ(st.error(), c.message) << c.path;
        }
    }
    // Companion files are checked even when they do not exist; a link among them is refused.
    EXPECT_TRUE(mx::validate_database_paths(s));
    fs::create_symlink(m.tmp / "outside", s.directory / "mirtande.sqlite-wal");
    auto companions = mx::validate_database_paths(s);
    ASSERT_FALSE(companions);
    EXPECT_EQ(companions.error(), "Caminho portátil resolve para fora da mídia.");
}
