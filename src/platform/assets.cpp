/*
 * Serves the embedded web client's files. find scans the bundle's table for an exact path. load
 * decompresses that entry's Brotli bytes from the shared blob into a string of the recorded
 * original size. mime_type_for picks a content type from the path's last extension.
 */
#include "platform/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace mx {

// This is a linear scan over count entries, and the first entry whose path matches exactly wins.
// The match includes case and the leading slash, so a duplicated path hides every later entry with
// that path.
const EmbeddedAsset* AssetBundle::find(std::string_view path) const {
    for (std::size_t i = 0; i < count; ++i) {
        if (path == assets[i].path) return &assets[i];
    }
    return nullptr;
}

std::optional<std::string> AssetBundle::load(std::string_view path) const {
    const EmbeddedAsset* a = find(path);
    if (!a) return std::nullopt;
    // The output is preallocated at original_size, so data that would expand beyond it makes
    // decoding fail instead of growing the string.
    std::string out(a->original_size, '\0');
    size_t decoded = out.size();
    // A decoded length shorter than original_size also counts as damaged, so a truncated stream
    // never yields a partial file.
    if (BrotliDecoderDecompress(a->size, blob + a->offset, &decoded,
                                reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != a->original_size) {
        return std::nullopt;
    }
    return out;
}

std::string mime_type_for(std::string_view path) {
    auto dot = path.rfind('.');
    // Only the text after the last dot counts: "a.min.JS" becomes "js" after lowering. A path
    // without a dot gives an empty extension, which matches no row.
    std::string ext = dot == std::string_view::npos ? "" : std::string(path.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    static const std::pair<const char*, const char*> table[] = {
        {"html", "text/html"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"json", "application/json"},
        {"wasm", "application/wasm"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"ttf", "font/ttf"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"otf", "font/otf"},
        {"txt", "text/plain"},
        {"map", "application/json"},
        {"pdf", "application/pdf"},
        {"bcmap", "application/octet-stream"},
        {"pfb", "application/octet-stream"},
    };
    for (const auto& [e, m] : table) {
        if (ext == e) {
            std::string mime = m;
            // Text types, JSON and SVG get a UTF-8 charset parameter, so "css" returns
            // "text/css;charset=utf-8". Binary types stay bare.
            if (mime.rfind("text/", 0) == 0 || mime == "application/json" || mime == "image/svg+xml")
                mime += ";charset=utf-8";
            return mime;
        }
    }
    return "application/octet-stream";
}

}  // namespace mx
