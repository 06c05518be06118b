#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mx {

// One file of the web client, stored Brotli-compressed inside the executable.
struct EmbeddedAsset {
    const char* path;  // with a leading slash
    std::size_t offset;
    std::size_t size;
    std::size_t original_size;
};

struct AssetBundle {
    const EmbeddedAsset* assets = nullptr;
    std::size_t count = 0;
    const unsigned char* blob = nullptr;

    const EmbeddedAsset* find(std::string_view path) const;
    // Decompresses one file; nullopt when the path is unknown or the data is damaged.
    std::optional<std::string> load(std::string_view path) const;
};

// Linked into the station's executable from the table generated at build time.
AssetBundle embedded_asset_bundle();

// MIME type by file extension.
std::string mime_type_for(std::string_view path);

}  // namespace mx
