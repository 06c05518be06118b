// The identity image reader and the command `load_theme_asset` on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/commands.hpp"
#include "storage.hpp"
#include "test_support.hpp"
#include "theme_assets.hpp"

namespace fs = std::filesystem;
using mx::testing::TempDir;
using mx::testing::write_text;

namespace {

// File contents handed to the reader; lengths are given explicitly because embedded NUL bytes
// would otherwise end the literal early, while kJpeg has none.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 29);
const std::string kJpeg = "\xFF\xD8\xFF\xE0 corpo \xFF\xD9";
const std::string kGif = std::string("GIF89a\x01\x00\x01\x00", 10);
const std::string kWebp = std::string("RIFF\x08\0\0\0WEBPVP8 ", 16);

// Expected refusals, compared in full against the reader's error text.
constexpr const char* kNotRelative = "Imagem deve ter caminho relativo ao diretório da configuração.";
constexpr const char* kBadType = "Imagem deve ser PNG, JPEG, GIF ou WebP.";
constexpr const char* kSymlink = "Imagens de identidade não aceitam links simbólicos.";
constexpr const char* kBadSize = "Imagem vazia, irregular ou maior que 5 MiB.";
constexpr const char* kMismatch = "Conteúdo não corresponde ao tipo da imagem.";

// A temporary folder holding a configuration file; every reference read through it is resolved
// against that file's folder.
struct ConfigFolder {
    TempDir dir;
    fs::path conf = dir / "mirtande.conf";
    ConfigFolder() { write_text(conf, "tema=classico\n"); }
    void put(const std::string& rel, const std::string& bytes) const {
        // Creating parent folders first lets nested references such as "marcas/logo.PNG" be
        // placed.
        fs::create_directories((dir / rel).parent_path());
        write_text(dir / rel, bytes);
    }
    mx::Result<std::string> read(const std::string& rel) const { return mx::read_theme_asset(conf, rel); }
};

// Gives one comparable string either way: an unexpected success becomes "(aceita) " plus the first
// 30 characters of the value, so it shows in the failure message instead of matching an error.
std::string error_of(const mx::Result<std::string>& r) {
    return r ? "(aceita) " + r.value().substr(0, 30) : r.error();
}

}  // namespace

TEST(ThemeAssets, ReferencesOutsideTheRuleAreRefusedBeforeAnyFileIsTouched) {
    // The configuration file does not even exist: the reference is judged first.
    const fs::path missing_conf = "/nao/existe/mirtande.conf";
    // Purely textual faults give kNotRelative; names that pass those checks but end in an unknown
    // extension give kBadType, and only the last extension counts, as "topo.png.txt" shows.
    const std::pair<std::string, const char*> cases[] = {
        {"", kNotRelative},
        {"../fora.png", kNotRelative},
        {"/etc/logo.png", kNotRelative},
        {"logos\\topo.png", kNotRelative},
        {"c:topo.png", kNotRelative},
        {"topo%2e.png", kNotRelative},
        {"topo.png?v=1", kNotRelative},
        {"topo.png#x", kNotRelative},
        {"logos//topo.png", kNotRelative},
        {"./topo.png", kNotRelative},
        {"logos/../topo.png", kNotRelative},
        {"logos/", kNotRelative},
        {"topo\x01.png", kNotRelative},
        {"topo\xC2\x85.png", kNotRelative},  // U+0085, a C1 control
        {"topo.bmp", kBadType},
        {"topo", kBadType},
        {"topo.png.txt", kBadType},
    };
    for (const auto& [reference, message] : cases) {
        // Streaming the reference labels whichever case fails.
        EXPECT_EQ(error_of(mx::read_theme_asset(missing_conf, reference)), message) << reference;
    }
}

TEST(ThemeAssets, KnownTypesAreReturnedAsDataUrlsWhenTheirBytesMatch) {
    ConfigFolder f;
    // The upper-case ".PNG" is accepted, so the extension is matched without regard to case.
    f.put("marcas/logo.PNG", kPng);
    f.put("foto.jpeg", kJpeg);
    f.put("a.gif", kGif);
    f.put("b.webp", kWebp);
    // Valid JPEG bytes under a .png name must be refused, so the bytes are checked against the
    // extension and not just against any known type.
    f.put("png-com-jpeg.png", kJpeg);
    // Dropping only the final byte is refused, so the reader checks how the file ends as well as
    // how it starts.
    f.put("jpeg-sem-fim.jpg", kJpeg.substr(0, kJpeg.size() - 1));
    // 23 of the 29 PNG bytes are refused, so more than the first 23 bytes are checked.
    f.put("curto.png", kPng.substr(0, 23));
    f.put("gif-errado.gif", "GIF90a1234");
    f.put("webp-errado.webp", std::string("RIFF\x08\0\0\0WEBXVP8 ", 16));

    auto png = f.read("marcas/logo.PNG");
    ASSERT_TRUE(png) << png.error();
    // rfind with position 0 is a prefix test: it returns 0 only when the value starts with the
    // given text.
    EXPECT_EQ(png.value().rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);
    // The whole value is compared because the 10-byte GIF encodes to a short, fixed base64 text.
    EXPECT_EQ(f.read("a.gif").value(), "data:image/gif;base64,R0lGODlhAQABAA==");
    EXPECT_EQ(f.read("foto.jpeg").value().rfind("data:image/jpeg;base64,/9j/", 0), 0u);
    EXPECT_EQ(f.read("b.webp").value().rfind("data:image/webp;base64,UklGR", 0), 0u);

    for (const char* rel :
         {"png-com-jpeg.png", "jpeg-sem-fim.jpg", "curto.png", "gif-errado.gif", "webp-errado.webp"}) {
        EXPECT_EQ(error_of(f.read(rel)), kMismatch) << rel;
    }
}

TEST(ThemeAssets, SizeLimitIsFiveMebibytesInclusive) {
    ConfigFolder f;
    // 5 × 1024 × 1024 = 5242880 bytes; a file of exactly this size is accepted and one of 5242881
    // is refused.
    const size_t limit = 5u * 1024u * 1024u;
    // Zero-filled buffer with the same first three and last two bytes as kJpeg, so only the size
    // differs between the two files.
    auto jpeg_of = [](size_t size) {
        std::string bytes(size, '\0');
        bytes.replace(0, 3, "\xFF\xD8\xFF");
        bytes.replace(size - 2, 2, "\xFF\xD9");
        return bytes;
    };
    f.put("exato.jpg", jpeg_of(limit));
    f.put("grande.jpg", jpeg_of(limit + 1));
    // An empty file gets the size refusal, not the content mismatch.
    f.put("vazia.png", "");

    EXPECT_TRUE(f.read("exato.jpg"));
    EXPECT_EQ(error_of(f.read("grande.jpg")), kBadSize);
    EXPECT_EQ(error_of(f.read("vazia.png")), kBadSize);
}

TEST(ThemeAssets, LinksMissingFilesAndSpecialFilesAreRefused) {
    ConfigFolder f;
    f.put("real/logo.png", kPng);
    fs::create_symlink(f.dir / "real" / "logo.png", f.dir / "link.png");
    // A linked folder used as a path component is refused just like a linked file.
    fs::create_directory_symlink(f.dir / "real", f.dir / "pasta-link");
    // A folder with an image name passes every name check and is refused as an irregular file.
    fs::create_directory(f.dir / "pasta.png");
    // A FIFO named like an image; opening it for reading would normally wait for a writer.
    ASSERT_EQ(::mkfifo((f.dir / "fila.png").c_str(), 0600), 0);

    EXPECT_TRUE(f.read("real/logo.png"));
    EXPECT_EQ(error_of(f.read("link.png")), kSymlink);
    EXPECT_EQ(error_of(f.read("pasta-link/logo.png")), kSymlink);
    EXPECT_EQ(error_of(f.read("nada.png")), "Imagem indisponível.");
    // A missing parent folder gives the same refusal as a missing file.
    EXPECT_EQ(error_of(f.read("nada/logo.png")), "Imagem indisponível.");
    EXPECT_EQ(error_of(f.read("pasta.png")), kBadSize);
    EXPECT_EQ(error_of(f.read("fila.png")), kBadSize);  // and the read does not block

    // The configuration file itself is missing while the image beside it exists.
    EXPECT_EQ(error_of(mx::read_theme_asset(f.dir / "outra.conf", "real/logo.png")),
              "Arquivo de configuração indisponível.");
}

TEST(ThemeAssets, CommandReadsRelativeToTheConfigurationThatTheSearchFinds) {
    TempDir root;
    const fs::path exe_dir = root / "midia";
    fs::create_directories(exe_dir / "dados");
    write_text(exe_dir / "mirtandex", "");
    // Storage is resolved from an executable path inside the temporary tree, so the configuration
    // search looks beside that executable.
    auto storage = mx::resolve_storage(exe_dir / "mirtandex", std::nullopt, root / "instalado");
    ASSERT_TRUE(storage) << storage.error();

    mx::CommandTable table;
    mx::register_theme_assets_commands(table);
    mx::CommandContext ctx(std::make_shared<const mx::Storage>(storage.value()), "main", nullptr);
    // Each call looks the handler up by name and runs it with the same context.
    auto call = [&](const mx::Json& args) { return table.find("load_theme_asset")->handler(args, ctx); };

    // Portable placeholder: there is no configuration file to read beside.
    mx::Outcome none = call({{"reference", "logo.gif"}});
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.error, "Arquivo de configuração indisponível.");

    // The file found beside the executable decides the folder.
    write_text(exe_dir / "mirtande.conf", "aparencia.logos.cabecalho=marca/logo.gif\n");
    fs::create_directories(exe_dir / "marca");
    write_text(exe_dir / "marca" / "logo.gif", kGif);
    mx::Outcome found = call({{"reference", "marca/logo.gif"}});
    ASSERT_TRUE(found.ok) << found.error;
    EXPECT_EQ(found.value, "data:image/gif;base64,R0lGODlhAQABAA==");

    // A reference that is not a string throws BridgeRefusal instead of returning a failed Outcome.
    EXPECT_THROW(call({{"reference", 3}}), mx::BridgeRefusal);
}
