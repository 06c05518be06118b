/*
 * Tests the native updater's on-disk records and its update check. record_native_app_version reads
 * the version file, returns the current and previous versions as JSON, and rewrites the file as a
 * JSON string with mode 0600. append_updater_log adds one compact JSON record per call. Both
 * refuse links, folders and portable paths outside the medium. check_native_update must not
 * contact the update bridge in portable mode, and in installed mode it uses the process-wide
 * bridge set by set_update_bridge.
 */
#include "native_updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "platform/commands.hpp"
#include "platform/update_bridge.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using mx::Json;
using mx::testing::read_text;
using mx::testing::TempDir;
using mx::testing::write_text;

namespace {

// An installed, non-portable layout where the data folder and the executable's folder are the same
// temporary folder.
mx::Storage installed_storage(const fs::path& dir) {
    mx::Storage s;
    s.directory = dir;
    s.executableDirectory = dir;
    s.databasePath = dir / mx::kDatabaseFileName;
    s.portable = false;
    return s;
}

TEST(VersionRecord, PreviousVersionFromWhatTheFileHolds) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
        Json previous;
    };
    // Only a file holding a valid JSON string gives a previous version; a missing, empty, bare,
    // object or badly encoded file gives null, and the recording still succeeds.
    for (const auto& c : std::vector<Case>{
             {"first run", std::nullopt, nullptr},
             {"after an update", std::string("\"0.9.10\""), "0.9.10"},
             {"blanks around", std::string("  \"0.9.10\"\n"), "0.9.10"},
             {"bare text", std::string("0.9.10"), nullptr},
             {"object", std::string("{\"v\":\"0.9.10\"}"), nullptr},
             {"bad bytes", std::string("\"\xff\xfe\""), nullptr},
             {"empty", std::string(), nullptr},
         }) {
        TempDir dir;
        auto storage = installed_storage(dir.path());
        auto file = dir / mx::kUpdaterVersionFileName;
        if (c.content) write_text(file, *c.content);

        // The recording must succeed whatever the old file held, since an unreadable history only
        // loses the previous version.
        auto r = mx::record_native_app_version(storage, "0.9.11");
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(r.value().dump(),
                  Json({{"currentVersion", "0.9.11"}, {"previousVersion", c.previous}}).dump())
            << c.name;
        // The file is rewritten as a JSON string, without a trailing newline, readable by its
        // owner only.
        EXPECT_EQ(read_text(file), "\"0.9.11\"") << c.name;
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600)) << c.name;

        // A second recording in the same run names the same version.
        auto again = mx::record_native_app_version(storage, "0.9.11");
        // The first call has already rewritten the file, so the second call reads 0.9.11 back as
        // the previous version.
        ASSERT_TRUE(again);
        EXPECT_EQ(again.value()["previousVersion"], "0.9.11");
        // Exactly one entry, the version file, must remain in the folder after both writes.
        std::size_t entries = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
        EXPECT_EQ(entries, 1u) << c.name << ": temporary file left behind";
    }
}

// Each refusal must leave existing files as they were and create none.
TEST(VersionRecord, RefusesLinksDirectoriesAndPathsOffTheMedium) {
    TempDir dir;
    auto storage = installed_storage(dir.path());
    auto file = dir / mx::kUpdaterVersionFileName;
    write_text(dir / "elsewhere.json", "\"0.9.10\"");
    fs::create_symlink(dir / "elsewhere.json", file);
    auto linked = mx::record_native_app_version(storage, "0.9.11");
    ASSERT_FALSE(linked);
    // The link is refused, and the file it points to still holds the old version.
    EXPECT_EQ(linked.error(), "Histórico de versão não aceita symlink.");
    EXPECT_EQ(read_text(dir / "elsewhere.json"), "\"0.9.10\"");
    fs::remove(file);

    fs::create_directory(file);
    auto folder = mx::record_native_app_version(storage, "0.9.11");
    ASSERT_FALSE(folder);
    // A folder under the file's name is refused with the shared not-a-regular-file message.
    EXPECT_EQ(folder.error(), mx::kNotRegularFileText);
    fs::remove(file);

    TempDir medium;
    auto portable = installed_storage(dir.path());
    // In portable mode the data folder must lie inside the executable's folder; here they are two
    // unrelated temporary folders.
    portable.portable = true;
    portable.executableDirectory = medium.path();
    auto outside = mx::record_native_app_version(portable, "0.9.11");
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), "Caminho portátil fora da mídia.");
    // The log append applies the same medium check and fails with the same message.
    auto log = mx::append_updater_log(portable, "check", "x");
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error(), "Caminho portátil fora da mídia.");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(dir / mx::kUpdaterLogFileName));
}

// Each record is one line of compact JSON with its keys in a fixed order.
TEST(UpdaterLog, AppendsOneCompactRecordPerLine) {
    TempDir dir;
    auto storage = installed_storage(dir.path());
    // Seconds since the epoch, taken before writing, as a lower bound for the logged timestamp.
    auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    ASSERT_TRUE(mx::append_updater_log(storage, "download", "Assinatura do pacote de atualização inválida."));
    // A message containing a newline must still produce a single line, so the newline is escaped
    // inside the JSON string.
    ASSERT_TRUE(mx::append_updater_log(storage, "install", "linha 1\nlinha 2"));

    std::stringstream ss(read_text(dir / mx::kUpdaterLogFileName));
    std::vector<Json> records;
    for (std::string line; std::getline(ss, line);) {
        // Compact output has no blank after a colon, so ": " appears only when the writer indents.
        EXPECT_EQ(line.find(": "), std::string::npos) << "not compact: " << line;
        records.push_back(Json::parse(line));
    }
    ASSERT_EQ(records.size(), 2u);
    std::vector<std::string> keys;
    for (auto& [k, _] : records[0].items()) keys.push_back(k);
    // The keys are compared in order, so the writer must keep insertion order.
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "stage", "message"}));
    EXPECT_TRUE(records[0]["timestamp"].is_number_integer());
    EXPECT_GE(records[0]["timestamp"].get<std::int64_t>(), before);
    EXPECT_EQ(records[1]["stage"], "install");
    EXPECT_EQ(records[1]["message"], "linha 1\nlinha 2");
}

// Portable mode returns a null result without a request; installed mode with an unreachable bridge
// must fail.
TEST(UpdateCheck, PortableModeSendsNothing) {
    TempDir dir;
    auto storage = installed_storage(dir.path());
    storage.portable = true;
    // A bridge whose server does not exist: any request would fail.
    mx::UpdateBridgeConfig unreachable;
    unreachable.endpoint = "https://127.0.0.1:1/releases/{{target}}";
    // The bridge is process-wide, so it is set here and cleared at the end of the test.
    mx::set_update_bridge(std::make_shared<mx::UpdateBridge>(unreachable));
    mx::CommandContext ctx(std::make_shared<const mx::Storage>(storage), "main", nullptr);
    auto portable = mx::check_native_update(ctx, std::nullopt);
    ASSERT_TRUE(portable) << portable.error();
    EXPECT_TRUE(portable.value().is_null());

    storage.portable = false;
    mx::CommandContext installed(std::make_shared<const mx::Storage>(storage), "main", nullptr);
    // Failing here shows that a request was attempted in installed mode.
    EXPECT_FALSE(mx::check_native_update(installed, std::nullopt)) << "installed mode must ask the server";
    mx::set_update_bridge(nullptr);
}

}  // namespace
