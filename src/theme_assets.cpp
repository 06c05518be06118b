/*
 * Loads a theme image named in the configuration and answers it as a base64 data URL.
 * read_theme_asset accepts only a plain relative reference and takes the image type from its
 * extension. It walks each segment under the configuration file's canonical folder, refusing
 * links, and checks containment and size. It then reads the file with a bounded reader and
 * verifies its leading bytes against the type. The load_theme_asset command finds the
 * configuration through the storage and passes the configuration file's path here.
 */
#include "theme_assets.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "external_config.hpp"
#include "platform/commands.hpp"
#include "storage.hpp"

namespace mx {
namespace {

namespace fs = std::filesystem;

// read_theme_asset answers only these fixed texts, never a path or a system error text.
constexpr const char* kNotRelative = "Imagem deve ter caminho relativo ao diretório da configuração.";
constexpr const char* kBadType = "Imagem deve ser PNG, JPEG, GIF ou WebP.";
constexpr const char* kNoConfig = "Arquivo de configuração indisponível.";
constexpr const char* kBadConfigDir = "Diretório de configuração inválido.";
constexpr const char* kConfigDirUnavailable = "Diretório de configuração indisponível.";
constexpr const char* kUnavailable = "Imagem indisponível.";
constexpr const char* kSymlink = "Imagens de identidade não aceitam links simbólicos.";
constexpr const char* kOutside = "Imagem fora do diretório da configuração.";
constexpr const char* kUnreadable = "Imagem ilegível.";
constexpr const char* kBadSize = "Imagem vazia, irregular ou maior que 5 MiB.";
constexpr const char* kTooLarge = "Imagem maior que 5 MiB.";
constexpr const char* kMismatch = "Conteúdo não corresponde ao tipo da imagem.";

// Rejects C0 controls, DEL and, in UTF-8, the C1 range; every other byte passes, including invalid
// UTF-8.
bool has_control_character(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return true;
        // U+0080..U+009F are written as C2 80..C2 9F.
        if (c == 0xc2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

// Refuses anything but a plain relative path: empty text, control characters, backslash, colon,
// percent, ?, #, a leading slash, and empty, "." or ".." segments. So "img/logo.png" gives [img,
// logo.png], while "img//logo.png" and "img/" give none.
std::optional<std::vector<std::string>> relative_segments(const std::string& reference) {
    if (reference.empty() || has_control_character(reference)) return std::nullopt;
    if (reference.find_first_of("\\:%?#") != std::string::npos) return std::nullopt;
    if (reference.front() == '/') return std::nullopt;
    std::vector<std::string> segments;
    size_t start = 0;
    for (;;) {
        size_t slash = reference.find('/', start);
        std::string segment =
            reference.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
        segments.push_back(std::move(segment));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return segments;
}

const char* mime_type_for(const std::string& name) {
    // The type comes from the text after the last dot, with ASCII letters lowercased: "Logo.JPEG"
    // gives image/jpeg, while "logo" and "logo." give none.
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) return nullptr;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    return nullptr;
}

// Accepts only regular files from 1 byte up to kMaxThemeImageBytes.
bool acceptable_size(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_size >= 1 &&
           static_cast<std::uintmax_t>(st.st_size) <= kMaxThemeImageBytes;
}

// Each size check comes before the substrings it guards. JPEG is also checked at its last two
// bytes.
bool content_matches(std::string_view type, std::string_view b) {
    auto at = [&](size_t offset, std::string_view expected) {
        return b.substr(offset, expected.size()) == expected;
    };
    if (type == "image/png") {
        return b.size() >= 24 && at(0, std::string_view("\x89PNG\r\n\x1a\n", 8)) && at(12, "IHDR");
    }
    if (type == "image/gif") return b.size() >= 10 && (at(0, "GIF87a") || at(0, "GIF89a"));
    if (type == "image/jpeg") {
        return b.size() >= 3 && at(0, "\xff\xd8\xff") && b.substr(b.size() - 2) == "\xff\xd9";
    }
    if (type == "image/webp") return b.size() >= 16 && at(0, "RIFF") && at(8, "WEBP");
    return false;
}

std::string base64(std::string_view bytes) {
    // Base64 takes 4 characters per started 3-byte group, so 5 bytes give 4*((5+2)/3) = 8
    // characters. The result is trimmed to the count EVP_EncodeBlock returns.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(written));
    return out;
}

}  // namespace

Result<std::string> read_theme_asset(const fs::path& config_path, const std::string& reference) {
    using R = Result<std::string>;

    auto segments = relative_segments(reference);
    if (!segments) return R::err(kNotRelative);
    // The type is taken from the file name alone; the content is matched against it after reading.
    const char* type = mime_type_for(segments->back());
    if (type == nullptr) return R::err(kBadType);

    std::error_code ec;
    // The configuration must be an existing regular file. Its folder is canonicalized so that
    // containment compares resolved forms.
    if (!fs::is_regular_file(config_path, ec)) return R::err(kNoConfig);
    if (!config_path.has_parent_path()) return R::err(kBadConfigDir);
    fs::path folder = fs::canonical(config_path.parent_path(), ec);
    if (ec) return R::err(kConfigDirUnavailable);

    fs::path walked = folder;
    // Each prefix is lstat'ed, so a link at any level, or a missing entry, stops the load before
    // canonical can resolve through it.
    for (const auto& segment : *segments) {
        walked /= segment;
        struct stat st {};
        if (::lstat(walked.c_str(), &st) != 0) return R::err(kUnavailable);
        if (S_ISLNK(st.st_mode)) return R::err(kSymlink);
    }

    fs::path full = fs::canonical(walked, ec);
    if (ec) return R::err(kUnavailable);
    // Backs up the per-segment link checks with a containment test on the resolved path.
    if (!starts_with_components(full, folder)) return R::err(kOutside);

    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) return R::err(kUnreadable);
    if (!acceptable_size(st)) return R::err(kBadSize);

    // No link may be swapped in after the checks, a special file put in its
    // place must not block the open, and never more than the limit is read,
    // even if the file grew meanwhile.
    auto read = read_regular_file(full, kMaxThemeImageBytes, Links::Refuse);
    switch (read.failure) {
        case RegularFileRead::Failure::None:
            break;
        case RegularFileRead::Failure::NotRegular:
            return R::err(kBadSize);
        case RegularFileRead::Failure::TooLarge:
            return R::err(kTooLarge);
        default:
            return R::err(kUnreadable);
    }
    const std::string& bytes = read.bytes;
    // A file emptied between the stat and the read is refused here.
    if (bytes.empty()) return R::err(kBadSize);

    if (!content_matches(type, bytes)) return R::err(kMismatch);
    // A PNG reference, for example, gives data:image/png;base64,... with the encoded bytes.
    return R::ok(std::string("data:") + type + ";base64," + base64(bytes));
}

void register_theme_assets_commands(CommandTable& table) {
    table.add(Command{"load_theme_asset", RunMode::Quick, [](const Json& args, CommandContext& ctx) {
                          std::string reference = arg_string(args, "load_theme_asset", "reference");
                          auto found = load_storage_config(ctx.storage());
                          if (!found) return Outcome::failure(found.error());
                          // A successful lookup may still find no configuration file, and that is
                          // reported with the same text as a missing file.
                          if (!found.value()) return Outcome::failure(kNoConfig);
                          auto image = read_theme_asset(found.value()->file, reference);
                          if (!image) return Outcome::failure(image.error());
                          return Outcome::success(Json(image.value()));
                      }});
}

}  // namespace mx
