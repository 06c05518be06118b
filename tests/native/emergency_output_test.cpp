#include <gtest/gtest.h>
#include <sys/stat.h>

#include "emergency.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace mx;
using namespace mx::testing;

namespace {

const std::string kBase = "mirtande-emergencia-resgate-42";

fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

}  // namespace

TEST(ReserveExport, TakesTheFirstFreeNameExclusively) {
    TempDir dir;
    auto first = reserve_export(dir.path(), "resgate", 42);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first.value().path(), dir / (kBase + ".sqlite"));
    EXPECT_EQ(fs::file_size(first.value().path()), 0u);
    EXPECT_EQ(mode_of(first.value().path()), fs::perms::owner_read | fs::perms::owner_write);

    // Taken names may be files or folders.
    fs::create_directory(dir / (kBase + "-1.sqlite"));
    write_text(dir / (kBase + "-2.sqlite"), "");
    fs::create_symlink(dir / "nowhere", dir / (kBase + "-3.sqlite"));
    auto fifth = reserve_export(dir.path(), "resgate", 42);
    ASSERT_TRUE(fifth) << fifth.error();
    EXPECT_EQ(fifth.value().path(), dir / (kBase + "-4.sqlite"));
    EXPECT_EQ(receipt_path_for(fifth.value().path()), dir / (kBase + "-4.receipt.json"));
}

TEST(ReserveExport, AllNamesTakenOrFolderUnusable) {
    TempDir dir;
    for (int i = 0; i <= 999; ++i)
        write_text(dir / (kBase + (i ? "-" + std::to_string(i) : "") + ".sqlite"), "");
    auto full = reserve_export(dir.path(), "resgate", 42);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "Não foi possível reservar destino exclusivo de emergência.");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1000);

    auto missing = reserve_export(dir / "sem-pasta", "resgate", 42);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(ReserveExport, NanosecondsAreWrittenInFull) {
    EXPECT_EQ(to_decimal(0), "0");
    unsigned __int128 big = static_cast<unsigned __int128>(1) << 100;
    EXPECT_EQ(to_decimal(big), "1267650600228229401496703205376");
}

TEST(Receipt, IndentedPrivateAndExclusive) {
    TempDir dir;
    PartialExport partial{dir / "x.sqlite", dir / "x.receipt.json", false};
    Json receipt = Json::object();
    receipt["success"] = true;
    receipt["supervisor"] = identity_to_json({"7", "52998224725", "Ana", "Administrador"});
    ASSERT_TRUE(write_receipt(partial, receipt));
    EXPECT_TRUE(partial.receipt_written);
    EXPECT_EQ(
        read_text(partial.receipt),
        "{\n  \"success\": true,\n  \"supervisor\": {\n    \"id\": \"7\",\n    \"login\": \"52998224725\",\n"
        "    \"nome\": \"Ana\",\n    \"perfil\": \"Administrador\"\n  }\n}");
    EXPECT_EQ(mode_of(partial.receipt), fs::perms::owner_read | fs::perms::owner_write);

    PartialExport again{dir / "x.sqlite", dir / "x.receipt.json", false};
    auto refused = write_receipt(again, receipt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "File exists");
    EXPECT_FALSE(again.receipt_written);
}

TEST(Cleanup, RemovesOutputAndCompanionsButNotAForeignReceipt) {
    TempDir dir;
    const fs::path out = dir / "o.sqlite";
    for (const char* suffix : {"", "-wal", "-journal"}) write_text(out.native() + suffix, "x");
    write_text(dir / "o.receipt.json", "de outro");
    EXPECT_TRUE(cleanup(PartialExport{out, dir / "o.receipt.json", false}));
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out.native() + "-wal"));
    EXPECT_FALSE(fs::exists(out.native() + "-journal"));
    EXPECT_TRUE(fs::exists(dir / "o.receipt.json"));

    // Everything already gone: nothing to report.
    EXPECT_TRUE(cleanup(PartialExport{out, dir / "o.receipt.json", true}));
    EXPECT_FALSE(fs::exists(dir / "o.receipt.json"));
}

TEST(Cleanup, ReportsWhatCouldNotBeRemovedAndGoesOn) {
    TempDir dir;
    const fs::path out = dir / "o.sqlite";
    fs::create_directories(out / "dentro");  // a folder cannot be unlinked
    write_text(out.native() + "-shm", "x");
    auto r = cleanup(PartialExport{out, dir / "o.receipt.json", false});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Falha ao limpar exportação parcial: " + out.string() + ": Is a directory");
    EXPECT_FALSE(fs::exists(out.native() + "-shm"));
}

TEST(AddFailure, KeepsTheFirstFailureFirst) {
    auto from_success = add_failure(Result<Json>::ok(Json::object()), "M");
    ASSERT_FALSE(from_success);
    EXPECT_EQ(from_success.error(), "M");
    auto from_error = add_failure(Result<Json>::err("E"), "M");
    ASSERT_FALSE(from_error);
    EXPECT_EQ(from_error.error(), "E; M");
}

TEST(SeparatedRescueDirectory, NormalisesCreatesAndRefuses) {
    TempDir dir;
    const fs::path source = dir / "origem";
    fs::create_directories(source / "sub");
    fs::create_directories(dir / "x" / "y");
    fs::create_directories(dir / "a" / "b");
    fs::create_directory_symlink(dir / "x" / "y", dir / "l");
    fs::create_directory_symlink(source, dir / "alias");

    struct Case {
        fs::path folder;
        std::string expected;  // the resulting folder, or "!" and the refusal
    };
    const std::vector<Case> cases = {
        {dir / "a" / "b" / ".." / "c", (dir / "a" / "c").string()},
        {dir / "l" / ".." / "c", (dir / "x" / "c").string()},
        {dir / "a" / "." / "b" / "", (dir / "a" / "b").string()},
        {"/..", "!Diretório de resgate inválido"},
        {dir / "alias", "!Destino de resgate exige diretório separado da origem."},
        {dir / "alias" / "novo", "!Destino de resgate exige diretório separado da origem."},
        {source / "sub", "!Destino de resgate exige diretório separado da origem."},
        {source / "nova" / "pasta", "!Destino de resgate exige diretório separado da origem."},
        {source, "!Destino de resgate exige diretório separado da origem."},
        {dir.path(), dir.path().string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string());
        auto r = separated_rescue_directory(c.folder, source, "Destino");
        if (c.expected.rfind('!', 0) == 0) {
            ASSERT_FALSE(r) << r.value();
            EXPECT_EQ(r.error(), c.expected.substr(1));
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r.value(), fs::path(c.expected));
            EXPECT_TRUE(fs::is_directory(r.value()));
        }
    }
    EXPECT_FALSE(fs::exists(source / "nova"));
}
