// The alert preference writer: format-preserving rewrite, lock, revision
// checks and atomic replace on real files, and the command that picks the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alert_preferences.hpp"
#include "external_config.hpp"
#include "platform/commands.hpp"
#include "storage.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
namespace ap = mx::alert_preferences;
using mx::testing::read_text;
using mx::testing::TempDir;
using mx::testing::write_text;

namespace {

// The exact refusal texts save returns. The tests compare them in full, so any change in wording
// breaks them.
constexpr const char* kChangedWhileEditing =
    "A configuração mudou durante a edição. Recarregue e tente novamente.";
constexpr const char* kOnlySix = "Somente as seis preferências booleanas de avisos podem ser salvas.";
constexpr const char* kBusy = "Outra gravação de preferências está em andamento. Tente novamente.";

// The six preferences; `false_mask` bit i turns key i off.
mx::Json prefs(unsigned false_mask = 0) {
    mx::Json p = mx::Json::object();
    // Bit i of the mask sets kKeys[i] to false. Example: prefs(1) turns off only the first key,
    // which is written as preferenciasAlertasSom, and prefs(0b100000) turns off only the sixth.
    for (size_t i = 0; i < ap::kKeys.size(); ++i) p[ap::kKeys[i]] = ((false_mask >> i) & 1u) == 0;
    return p;
}

// The text merge produces from an empty input: the six keys in table order, each true, each ending
// in LF.
const std::string kSixLinesTrue =
    "preferenciasAlertasSom=true\npreferenciasAlertasVisuais=true\npreferenciasAlertasZeroDois=true\n"
    "preferenciasAlertasDiscrepancia=true\npreferenciasAlertasZero=true\npreferenciasAlertasMaxima=true\n";

std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        // rfind at position 0 is a prefix test. Any file with this prefix left after a save is a
        // temporary file that was not removed.
        if (name.rfind(".mirtande.conf.preferences-", 0) == 0) out.push_back(name);
    }
    return out;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Masked to the permission, setuid, setgid and sticky bits. The stat result is not checked, so
    // a missing file reads as mode 0.
    return st.st_mode & 07777;
}

}  // namespace

TEST(AlertPreferences, MergeRewritesOnlyTheSixKeysInEitherFormat) {
    // One merge case: its input text, the mask passed to prefs, and the exact bytes expected back.
    struct Case {
        const char* name;
        std::string input;
        unsigned false_mask;
        std::string expected;
    };
    // The cases show several rules. Spelling variants of a key (capitals, underscores, hyphens,
    // accents) are rewritten in place, and each occurrence is rewritten when a key appears twice.
    // Missing keys are appended in table order. In JSON, a leading byte-order mark is kept, CRLF
    // becomes LF, and other values are rewritten in standard form (1e3 becomes 1000.0), while the
    // largest unsigned 64-bit integer survives exactly. In line form, the space before a trailing
    // comment becomes one space.
    const Case cases[] = {
        {"no file: six exact lines in table order", "", 0, kSixLinesTrue},
        {"JSON: named key rewritten in place, the others appended, pretty form",
         R"({"tema": "revista", "preferencias_alertas_som": false})", 0,
         "{\n  \"tema\": \"revista\",\n  \"preferencias_alertas_som\": true,\n"
         "  \"preferenciasAlertasVisuais\": true,\n  \"preferenciasAlertasZeroDois\": true,\n"
         "  \"preferenciasAlertasDiscrepancia\": true,\n  \"preferenciasAlertasZero\": true,\n"
         "  \"preferenciasAlertasMaxima\": true\n}\n"},
        {"JSON: mark kept, CRLF becomes LF, other values in standard form, key named twice",
         "\xEF\xBB\xBF{\r\n\"n\": 1e3, \"vazio\": {}, \"lista\": [], \"s\": \"a\\u0001\\/b\",\r\n"
         "\"PreferenciasAlertasSom\": 1, \"preferências-alertas-som\": null, \"big\": "
         "18446744073709551615}\r\n",
         0b111111,
         "\xEF\xBB\xBF{\n  \"n\": 1000.0,\n  \"vazio\": {},\n  \"lista\": [],\n  \"s\": \"a\\u0001/b\",\n"
         "  \"PreferenciasAlertasSom\": false,\n  \"preferências-alertas-som\": false,\n"
         "  \"big\": 18446744073709551615,\n"
         "  \"preferenciasAlertasVisuais\": false,\n  \"preferenciasAlertasZeroDois\": false,\n"
         "  \"preferenciasAlertasDiscrepancia\": false,\n  \"preferenciasAlertasZero\": false,\n"
         "  \"preferenciasAlertasMaxima\": false\n}\n"},
        {"lines: value, spacing and comment rules",
         "  preferencias_alertas_som = 1   # "
         "ligado\npreferenciasAlertasZero=#x\nPREFERENCIASALERTASMAXIMA=sim\n"
         "preferenciasAlertasZeroDois=\"true\";nota\n",
         0b111111,
         "  preferencias_alertas_som = false # ligado\npreferenciasAlertasZero=false #x\n"
         "PREFERENCIASALERTASMAXIMA=false\npreferenciasAlertasZeroDois=false ;nota\n"
         "preferenciasAlertasVisuais=false\npreferenciasAlertasDiscrepancia=false\n"},
        {"lines: CRLF kept on every line, also the appended ones; last line gets its newline",
         "tema=revista\r\npreferenciasAlertasVisuais=true", 0b10,
         "tema=revista\r\npreferenciasAlertasVisuais=false\r\npreferenciasAlertasSom=true\r\n"
         "preferenciasAlertasZeroDois=true\r\npreferenciasAlertasDiscrepancia=true\r\n"
         "preferenciasAlertasZero=true\r\npreferenciasAlertasMaxima=true\r\n"},
        {"lines: comments, blanks and other keys byte for byte; a key named twice; accents in the name",
         "# topo \t\n\n  ; ponto\n\t// barra\ntema = classico # "
         "x\npreferênciasAlertasSom=0\nPREFERENCIAS-ALERTAS-SOM=0\n"
         "preferenciasAlertasZeroDois=1\npreferenciasAlertasDiscrepancia=1\npreferenciasAlertasZero=1\n"
         "preferenciasAlertasMaxima=1\npreferenciasAlertasVisuais=1\n",
         0,
         "# topo \t\n\n  ; ponto\n\t// barra\ntema = classico # "
         "x\npreferênciasAlertasSom=true\nPREFERENCIAS-ALERTAS-SOM=true\n"
         "preferenciasAlertasZeroDois=true\npreferenciasAlertasDiscrepancia=true\npreferenciasAlertasZero="
         "true\n"
         "preferenciasAlertasMaxima=true\npreferenciasAlertasVisuais=true\n"},
        {"whitespace only counts as an empty text in line form", " \n", 0, " \n" + kSixLinesTrue},
        // Told apart and read after the same trim as the web client's reader.
        {"JSON led by U+00A0 and followed by U+2028", "\xC2\xA0{\"tema\": \"revista\"}\xE2\x80\xA8", 0,
         "{\n  \"tema\": \"revista\",\n  \"preferenciasAlertasSom\": true,\n"
         "  \"preferenciasAlertasVisuais\": true,\n  \"preferenciasAlertasZeroDois\": true,\n"
         "  \"preferenciasAlertasDiscrepancia\": true,\n  \"preferenciasAlertasZero\": true,\n"
         "  \"preferenciasAlertasMaxima\": true\n}\n"},
        {"JSON led by U+2028, U+3000 and a tab, mark kept", "\xEF\xBB\xBF\xE2\x80\xA8\xE3\x80\x80\t{}",
         0b111111,
         "\xEF\xBB\xBF{\n  \"preferenciasAlertasSom\": false,\n"
         "  \"preferenciasAlertasVisuais\": false,\n  \"preferenciasAlertasZeroDois\": false,\n"
         "  \"preferenciasAlertasDiscrepancia\": false,\n  \"preferenciasAlertasZero\": false,\n"
         "  \"preferenciasAlertasMaxima\": false\n}\n"},
    };
    for (const Case& c : cases) {
        // merge gets the file text and the six-key object and returns either the new text or a
        // refusal message.
        auto merged = ap::merge(c.input, prefs(c.false_mask));
        ASSERT_TRUE(merged) << c.name << ": " << merged.error();
        EXPECT_EQ(merged.value(), c.expected) << c.name;
    }
}

TEST(AlertPreferences, MergeRefusesTextsItCannotRewrite) {
    // A top-level array is judged in line form and refused there. Nesting of 300 levels is refused
    // even when balanced. An unclosed run of 100000 brackets is caught by the same depth limit.
    const std::pair<std::string, const char*> cases[] = {
        {"{\"a\": 1} lixo", "Configuração JSON inválida; nenhum dado foi gravado."},
        {"{\"a\": ", "Configuração JSON inválida; nenhum dado foi gravado."},
        {"[1, 2]", "Configuração KEY=VALUE inválida; nenhum dado foi gravado."},
        // Refused before parsing: re-indenting it would grow as the square of the depth.
        {"{\"a\": " + std::string(300, '[') + std::string(300, ']') + "}",
         "Configuração JSON aninhada além do limite; nenhum dado foi gravado."},
        {"{\"a\": " + std::string(100000, '['),
         "Configuração JSON aninhada além do limite; nenhum dado foi gravado."},
        {"tema=revista\n[secao]\n", "Configuração KEY=VALUE inválida; nenhum dado foi gravado."},
    };
    for (const auto& [text, message] : cases) {
        auto merged = ap::merge(text, prefs());
        ASSERT_FALSE(merged) << text;
        EXPECT_EQ(merged.error(), message) << text;
    }
}

TEST(AlertPreferences, SaveCreatesTheFileThenDemandsItsRevision) {
    TempDir dir;
    const fs::path target = dir / "novo" / "mirtande.conf";

    // Passing nullopt as the revision states that no file existed. save creates the missing parent
    // folder, writes mode 0600 and leaves the lock file in place beside the target.
    auto first = ap::save(target, std::nullopt, prefs());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(read_text(target), kSixLinesTrue);
    EXPECT_EQ(first.value().text, kSixLinesTrue);
    EXPECT_EQ(first.value().revision, mx::config_revision(kSixLinesTrue));
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_TRUE(fs::exists(dir / "novo" / "mirtande.conf.preferences.lock"));

    // Now that the file exists, a save that still claims no file was read is refused.
    auto again = ap::save(target, std::nullopt, prefs(1));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), kChangedWhileEditing);

    auto with_revision = ap::save(target, first.value().revision, prefs(1));
    ASSERT_TRUE(with_revision) << with_revision.error();
    // 29 is the length of "preferenciasAlertasSom=false\n" (22 for the key, 6 for "=false", 1 for
    // the newline). prefs(1) turned off only this first key.
    EXPECT_EQ(read_text(target).substr(0, 29), "preferenciasAlertasSom=false\n");
    EXPECT_TRUE(leftovers(dir / "novo").empty());
}

TEST(AlertPreferences, RefusedSavesLeaveTheFileUntouchedByteForByte) {
    TempDir dir;
    const fs::path target = dir / "mirtande.conf";
    const std::string original = "tema=revista\r\npreferenciasAlertasSom = 0 ; desligado\r\n";
    write_text(target, original);
    ::chmod(target.c_str(), 0640);
    const std::string rev = mx::config_revision(original);
    std::string upper = rev;
    // The revision is compared as exact text, so this upper-cased copy is expected to be refused.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    mx::Json seventh = prefs();
    // Each of these three objects breaks the six-keys-with-boolean-values rule in its own way.
    // Note that save refuses a differently capitalized key in its argument, while merge accepts
    // such spellings inside the file.
    seventh["tema"] = true;
    mx::Json as_text = prefs();
    as_text["preferenciasAlertasZero"] = "true";
    mx::Json capital = prefs();
    capital.erase("preferenciasAlertasSom");
    capital["PreferenciasAlertasSom"] = true;

    struct Case {
        const char* name;
        std::optional<std::string> expected;
        mx::Json preferences;
        const char* message;
    };
    // The fourth case pairs a stale revision with a bad object and expects the revision refusal,
    // which shows the revision is checked first.
    const Case cases[] = {
        {"no revision for an existing file", std::nullopt, prefs(), kChangedWhileEditing},
        {"upper-case revision", upper, prefs(), kChangedWhileEditing},
        {"stale revision", mx::config_revision("outro"), prefs(), kChangedWhileEditing},
        {"revision checked before the preferences", mx::config_revision("outro"), seventh,
         kChangedWhileEditing},
        {"a seventh key", rev, seventh, kOnlySix},
        {"a text instead of a boolean", rev, as_text, kOnlySix},
        {"a key spelled differently", rev, capital, kOnlySix},
        {"not an object", rev, mx::Json::array(), kOnlySix},
    };
    for (const Case& c : cases) {
        auto saved = ap::save(target, c.expected, c.preferences);
        ASSERT_FALSE(saved) << c.name;
        EXPECT_EQ(saved.error(), c.message) << c.name;
        // Each refused save must leave the file's bytes exactly as they were.
        EXPECT_EQ(read_text(target), original) << c.name;
    }
    EXPECT_TRUE(leftovers(dir.path()).empty());

    // The accepted save keeps the file's permission bits.
    auto saved = ap::save(target, rev, prefs());
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(mode_of(target), 0640u);
    // rfind at 0 checks a prefix: CRLF, the spaces around '=' and the comment are kept, and only 0
    // becomes true.
    EXPECT_EQ(read_text(target).rfind("tema=revista\r\npreferenciasAlertasSom = true ; desligado\r\n", 0),
              0u);
}

TEST(AlertPreferences, UnusableFilesAreRefusedWithoutWriting) {
    TempDir dir;
    const fs::path target = dir / "mirtande.conf";
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;
    };
    // The length 8 is passed because the literal holds an embedded NUL, which the plain C-string
    // constructor would stop at.
    const Case cases[] = {
        {"NUL byte", std::string("tema=a\0\n", 8), "Configuração contém bytes inválidos."},
        {"broken JSON", "{\"tema\": }", "Configuração JSON inválida; nenhum dado foi gravado."},
        {"not UTF-8", "tema=\xFF\n",
         std::string("Não foi possível ler a configuração: ") + mx::kInvalidUtf8Text},
    };
    for (const Case& c : cases) {
        write_text(target, c.bytes);
        // The correct revision of the bad bytes is sent, so each refusal comes from the content,
        // not from the revision check.
        auto saved = ap::save(target, mx::config_revision(c.bytes), prefs());
        ASSERT_FALSE(saved) << c.name;
        EXPECT_EQ(saved.error(), c.message) << c.name;
        EXPECT_EQ(read_text(target), c.bytes) << c.name;
    }
    // A zero-byte file has a revision of its own, which the caller must send.
    write_text(target, "");
    // An empty file still exists, so nullopt, which claims no file, is refused. Only the revision
    // of "" is accepted.
    EXPECT_EQ(ap::save(target, std::nullopt, prefs()).error(), kChangedWhileEditing);
    EXPECT_TRUE(ap::save(target, mx::config_revision(""), prefs()));
    EXPECT_EQ(read_text(target), kSixLinesTrue);
}

TEST(AlertPreferences, SymlinkedTargetOrLockIsRefused) {
    TempDir dir;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    write_text(dir / "real.conf", "tema=revista\n");
    fs::create_symlink(dir / "real.conf", dir / "a" / "mirtande.conf");
    write_text(dir / "lock", "");
    fs::create_symlink(dir / "lock", dir / "b" / "mirtande.conf.preferences.lock");

    // Both a symlinked target and a symlinked lock are refused. The file behind the link keeps its
    // text, and no target is created in b.
    for (const fs::path& target : {dir / "a" / "mirtande.conf", dir / "b" / "mirtande.conf"}) {
        auto saved = ap::save(target, mx::config_revision("tema=revista\n"), prefs());
        ASSERT_FALSE(saved) << target;
        EXPECT_EQ(saved.error(), "Configuração e lock não aceitam symlink.") << target;
    }
    EXPECT_EQ(read_text(dir / "real.conf"), "tema=revista\n");
    EXPECT_FALSE(fs::exists(dir / "b" / "mirtande.conf"));
}

TEST(AlertPreferences, OneWriterAtATime) {
    TempDir dir;
    const fs::path target = dir / "mirtande.conf";
    write_text(target, "tema=revista\n");
    const std::string rev = mx::config_revision("tema=revista\n");

    // Another process holding the lock: refused at once.
    int held = ::open((dir / "mirtande.conf.preferences.lock").c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    // save does not wait for the lock; it refuses straight away with kBusy.
    EXPECT_EQ(ap::save(target, rev, prefs()).error(), kBusy);
    ::close(held);

    // Writers racing with the same revision: exactly one wins, the others are
    // refused as busy or as having read a file that changed, and the file is the winner's.
    constexpr int kWriters = 8;
    // All threads spin on this flag, so their saves start as close together as possible.
    std::atomic<bool> go{false};
    // Each result starts as an error, so a writer that never ran cannot count as a winner.
    std::vector<mx::Result<ap::Saved>> results(kWriters, mx::Result<ap::Saved>::err("não executado"));
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            // Masks differ per writer (i % 6), so the winner's text can be told apart from most of
            // the others.
            results[i] = ap::save(target, rev, prefs(1u << (i % 6)));
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    int winners = 0;
    for (const auto& r : results) {
        if (r) {
            ++winners;
            EXPECT_EQ(read_text(target), r.value().text);
        } else {
            // A loser either finds the lock taken, or gets it after the winner and finds the
            // revision changed.
            EXPECT_TRUE(r.error() == kBusy || r.error() == kChangedWhileEditing) << r.error();
        }
    }
    EXPECT_EQ(winners, 1);
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(AlertPreferences, FileChangedWhileTheLockIsHeldIsNotReplaced) {
    // A program that ignores the lock changes the file after the locked read,
    // while the temporary file is being written.
    TempDir dir;
    const fs::path target = dir / "mirtande.conf";
    const std::string first = "tema=revista\n";
    const std::string second = "tema=classico\n";
    write_text(target, first);

    int calls = 0;
    // The fourth argument is a hook that save calls once while its temporary file exists, before
    // the replace. Here it changes the target behind the lock.
    auto saved = ap::save(target, mx::config_revision(first), prefs(), [&] {
        ++calls;
        EXPECT_EQ(leftovers(dir.path()).size(), 1u);  // the temporary file is there
        write_text(target, second);
    });

    EXPECT_EQ(calls, 1);
    ASSERT_FALSE(saved);
    // save sees the change, drops its temporary file and leaves the other writer's bytes in place.
    EXPECT_EQ(saved.error(), "A configuração mudou durante a gravação. Recarregue e tente novamente.");
    EXPECT_EQ(read_text(target), second);
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(AlertPreferences, TemporaryFileGoesWhenTheSaveEndsByAnException) {
    TempDir dir;
    const fs::path target = dir / "mirtande.conf";
    write_text(target, "tema=revista\n");
    // An exception from the hook leaves save uncaught, yet the temporary file is still removed and
    // the target is untouched.
    EXPECT_THROW(ap::save(target, mx::config_revision("tema=revista\n"), prefs(),
                          [] { throw std::runtime_error("interrompido"); }),
                 std::runtime_error);
    EXPECT_TRUE(leftovers(dir.path()).empty());
    EXPECT_EQ(read_text(target), "tema=revista\n");
}

TEST(AlertPreferences, CommandPicksTheFileTheSearchFinds) {
    TempDir root;
    const fs::path exe_dir = root / "midia";
    fs::create_directories(exe_dir);
    write_text(exe_dir / "mirtandex", "");

    // The handler is called directly rather than through dispatch, so a refusal is thrown as
    // BridgeRefusal instead of coming back in an Outcome.
    auto call = [](const mx::Storage& storage, const mx::Json& args) {
        mx::CommandTable table;
        mx::register_alert_preferences_commands(table);
        mx::CommandContext ctx(std::make_shared<const mx::Storage>(storage), "main", nullptr);
        return table.find("save_alert_preferences")->handler(args, ctx);
    };

    // Installed mode, no file: created in the storage folder.
    auto installed = mx::resolve_storage(exe_dir / "mirtandex", std::nullopt, root / "config" / "app");
    ASSERT_TRUE(installed) << installed.error();
    // A null expectedRevision plays the same part as nullopt for save: no file was read.
    mx::Outcome created = call(installed.value(), {{"preferences", prefs()}, {"expectedRevision", nullptr}});
    ASSERT_TRUE(created.ok) << created.error;
    const fs::path installed_conf = installed.value().directory / "mirtande.conf";
    // Comparing the dumps checks the exact set of keys as well as each value.
    EXPECT_EQ(created.value.dump(), mx::Json({{"content", kSixLinesTrue},
                                              {"source", "mirtande.conf (appdata)"},
                                              {"path", installed_conf.string()},
                                              {"revision", mx::config_revision(kSixLinesTrue)}})
                                        .dump());
    // An empty expected revision means that no file was read.
    mx::Outcome stale = call(installed.value(), {{"preferences", prefs()}, {"expectedRevision", ""}});
    EXPECT_EQ(stale.error, kChangedWhileEditing);
    // The revision from the previous answer is the one the next save must send.
    mx::Outcome next = call(installed.value(), {{"preferences", prefs(0b100000)},
                                                {"expectedRevision", created.value["revision"]}});
    ASSERT_TRUE(next.ok) << next.error;
    EXPECT_EQ(read_text(installed_conf), next.value["content"].get<std::string>());

    // Portable mode with the file beside the executable: rewritten where it was found.
    fs::create_directories(exe_dir / "dados");
    write_text(exe_dir / "mirtande.conf", "tema=revista\n");
    auto portable = mx::resolve_storage(exe_dir / "mirtandex", std::nullopt, root / "config" / "app");
    // With the data folder and a file beside the executable now present, resolution gives portable
    // mode.
    ASSERT_TRUE(portable && portable.value().portable);
    mx::Outcome beside =
        call(portable.value(),
             {{"preferences", prefs()}, {"expectedRevision", mx::config_revision("tema=revista\n")}});
    ASSERT_TRUE(beside.ok) << beside.error;
    EXPECT_EQ(beside.value["source"], "mirtande.conf (portátil)");
    EXPECT_EQ(beside.value["path"], (exe_dir / "mirtande.conf").string());
    // The existing line stays first, and the six keys are appended after it.
    EXPECT_EQ(read_text(exe_dir / "mirtande.conf"), "tema=revista\n" + kSixLinesTrue);

    // Portable mode without any file: the placeholder's empty revision is sent
    // back, and the new file goes to the storage folder.
    fs::remove(exe_dir / "mirtande.conf");
    mx::Outcome fresh = call(portable.value(), {{"preferences", prefs()}, {"expectedRevision", ""}});
    ASSERT_TRUE(fresh.ok) << fresh.error;
    EXPECT_EQ(fresh.value["source"], "mirtande.conf (portátil)");
    // With no file beside the executable, the new file goes into the data folder, yet the source
    // label still says portable.
    EXPECT_EQ(fresh.value["path"], (exe_dir / "dados" / "mirtande.conf").string());

    // A link on the way is refused by the portable path rule before any write.
    fs::remove(exe_dir / "dados" / "mirtande.conf");
    write_text(exe_dir / "outra.conf", "x=1\n");
    fs::create_symlink(exe_dir / "outra.conf", exe_dir / "dados" / "mirtande.conf");
    mx::Outcome linked = call(portable.value(), {{"preferences", prefs()}});
    EXPECT_EQ(linked.error,
              "Caminho portátil não aceita symlink: " + (exe_dir / "dados" / "mirtande.conf").string());
    // The file the link points at keeps its text.
    EXPECT_EQ(read_text(exe_dir / "outra.conf"), "x=1\n");

    // A text in place of the preferences object is refused by throwing.
    EXPECT_THROW(call(portable.value(), {{"preferences", "todas"}}), mx::BridgeRefusal);
}
