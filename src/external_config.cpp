/*
 * Finds and reads the external configuration file for the web client, which does the parsing.
 * load_storage_config tries candidate paths in a fixed order, and read_config_candidate turns the
 * first existing one into a payload holding the raw bytes, their SHA-256 revision and a UTF-8 path
 * text. The text helpers decode UTF-8 by hand to trim white space and to canonicalise keys. The
 * registered command returns the payload as JSON, or null when no file was found.
 */
#include "external_config.hpp"

#include <cerrno>

#include <glib.h>

#include "build_settings.hpp"
#include "platform/commands.hpp"
#include "platform/files.hpp"

namespace mx {

// Only the four text fields are emitted; the native path in `file` stays on the native side.
Json ExternalConfigPayload::to_json() const {
    Json out = Json::object();
    out["content"] = content;
    out["source"] = source;
    out["path"] = path;
    out["revision"] = revision;
    return out;
}

std::string config_revision(std::string_view bytes) { return sha256_hex(bytes); }

std::string path_text(const std::filesystem::path& path) {
    const std::string& raw = path.native();
    // The explicit length lets the whole native path be checked; the returned copy must be
    // released with g_free, hence the copy into out first.
    gchar* valid = g_utf8_make_valid(raw.data(), static_cast<gssize>(raw.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}

RegularFileRead read_config_bytes(const std::filesystem::path& path) {
    return read_regular_file(path, kMaxConfigBytes, Links::Follow);
}

bool is_config_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0a:
        case 0x0b:
        case 0x0c:
        case 0x0d:
        case 0x20:
        case 0xa0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202f:
        case 0x205f:
        case 0x3000:
        case 0xfeff:
            return true;
        default:
            // The range U+2000..U+200A covers the remaining space characters not listed as cases.
            return c >= 0x2000 && c <= 0x200a;
    }
}

namespace {

// Decodes one code point of valid UTF-8 at text[i]; returns its length.
size_t decode_at(std::string_view text, size_t i, char32_t& cp) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte fixes the length, e.g. 0xC3 matches 110xxxxx, so len is 2 and cp starts as
    // 0x03.
    size_t len = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : 4;
    cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    // With continuation byte 0xA9, cp becomes (0x03 << 6) | 0x29 = 0xE9, "é". The size check stops
    // at the end of truncated text, though len still reports the full length.
    for (size_t k = 1; k < len && i + k < text.size(); ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    }
    return len;
}

}  // namespace

std::string_view trim_spaces(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        char32_t cp;
        size_t len = decode_at(text, begin, cp);
        if (!is_config_space(cp)) break;
        begin += len;
    }
    size_t end = text.size();
    while (end > begin) {
        // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last code point,
        // never past begin.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
        char32_t cp;
        decode_at(text, start, cp);
        if (!is_config_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string canonical_config_key(std::string_view key) {
    // Returns null for text that is not valid UTF-8, so such a key canonicalises to an empty
    // string.
    gchar* decomposed = g_utf8_normalize(key.data(), static_cast<gssize>(key.size()), G_NORMALIZE_NFD);
    if (decomposed == nullptr) return {};
    std::string stripped;
    std::string_view view(decomposed);
    for (size_t i = 0; i < view.size();) {
        char32_t cp;
        size_t len = decode_at(view, i, cp);
        // NFD splits "ç" into "c" plus U+0327, so "Endereço" becomes "Endereco"; "
        // _Servidor-Central " ends as "servidorcentral", since trimming follows the stripping.
        bool drop = (cp >= 0x300 && cp <= 0x36f) || cp == U'_' || cp == U'-';
        if (!drop) stripped.append(view.substr(i, len));
        i += len;
    }
    g_free(decomposed);
    std::string_view trimmed = trim_spaces(stripped);
    gchar* lower = g_utf8_strdown(trimmed.data(), static_cast<gssize>(trimmed.size()));
    std::string out(lower);
    g_free(lower);
    return out;
}

Result<std::optional<ExternalConfigPayload>> read_config_candidate(const std::filesystem::path& path,
                                                                   const std::string& label) {
    using R = Result<std::optional<ExternalConfigPayload>>;
    auto failure = [&](const std::string& why) {
        return R::err("Erro ao ler " + path_text(path) + ": " + why);
    };

    RegularFileRead file = read_config_bytes(path);
    if (!file) {
        // A missing file is not an error: the empty result lets the caller try the next candidate.
        if (file.failure == RegularFileRead::Failure::Missing) return R::ok(std::nullopt);
        return failure(file.error_text());
    }
    if (!is_valid_utf8(file.bytes)) return failure(kInvalidUtf8Text);

    ExternalConfigPayload payload;
    // The revision is taken before the bytes are moved into content.
    payload.revision = config_revision(file.bytes);
    payload.content = std::move(file.bytes);
    payload.source = label;
    payload.path = path_text(path);
    payload.file = path;
    return R::ok(std::move(payload));
}

std::optional<std::filesystem::path> user_data_config_path() {
    const gchar* data_home = g_get_user_data_dir();
    if (data_home == nullptr || *data_home == '\0') return std::nullopt;
    return std::filesystem::path(data_home) / build::app_identifier / kConfigFileName;
}

Result<std::optional<ExternalConfigPayload>> load_storage_config(const Storage& storage) {
    using R = Result<std::optional<ExternalConfigPayload>>;

    auto validated = [&](const std::filesystem::path& candidate, const std::string& label) -> R {
        if (auto ok = validate_runtime_path(storage, candidate); !ok) return R::err(ok.error());
        return read_config_candidate(candidate, label);
    };

    const std::string first_label = storage.portable ? kSourcePortable : kSourceAppdata;
    auto first = validated(storage.directory / kConfigFileName, first_label);
    // The search stops on an error or a found file; only absence moves on to the next place.
    if (!first || first.value()) return first;

    if (storage.portable) {
        auto beside = validated(storage.executableDirectory / kConfigFileName, kSourcePortable);
        if (!beside || beside.value()) return beside;
        // With no file in either portable place, the result is a payload with no content or
        // revision that names the storage directory.
        ExternalConfigPayload placeholder;
        placeholder.source = kSourcePortablePlaceholder;
        placeholder.path = path_text(storage.directory);
        return R::ok(std::move(placeholder));
    }

    // In installed mode the user data directory is the last place, read without
    // validate_runtime_path.
    auto user_path = user_data_config_path();
    if (!user_path) return R::ok(std::nullopt);
    return read_config_candidate(*user_path, kSourceAppdata);
}

void register_external_config_commands(CommandTable& table) {
    table.add(Command{"load_external_config", RunMode::Quick, [](const Json&, CommandContext& ctx) {
                          auto found = load_storage_config(ctx.storage());
                          if (!found) return Outcome::failure(found.error());
                          if (!found.value()) return Outcome::success(Json(nullptr));
                          return Outcome::success(found.value()->to_json());
                      }});
}

}  // namespace mx
