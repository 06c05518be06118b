// Build-time tool: compresses every file of the built web client with Brotli and
// writes one blob plus a C++ table that the station links in.
//
//   embed_assets <dist folder> <output folder>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

static std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

static std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: embed_assets <dist> <out>\n";
        return 2;
    }
    fs::path dist = argv[1];
    fs::path out = argv[2];
    if (!fs::exists(dist / "index.html")) {
        std::cerr << "embed_assets: " << (dist / "index.html") << " is missing; build the web client first\n";
        return 1;
    }
    fs::create_directories(out);
    std::vector<fs::path> files;
    for (auto& e : fs::recursive_directory_iterator(dist)) {
        if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());

    std::string blob;
    std::ostringstream table;
    for (const auto& f : files) {
        std::string data = read_file(f);
        size_t max = BrotliEncoderMaxCompressedSize(data.size());
        if (max == 0) max = data.size() + 1024;
        std::string packed(max, '\0');
        size_t packed_size = max;
        if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                   data.size(), reinterpret_cast<const uint8_t*>(data.data()), &packed_size,
                                   reinterpret_cast<uint8_t*>(packed.data()))) {
            std::cerr << "embed_assets: compression failed for " << f << "\n";
            return 1;
        }
        std::string key = "/" + fs::relative(f, dist).generic_string();
        table << "    {\"" << escape(key) << "\", " << blob.size() << "u, " << packed_size << "u, "
              << data.size() << "u},\n";
        blob.append(packed.data(), packed_size);
    }

    fs::path blob_path = fs::absolute(out / "embedded_assets.blob");
    {
        std::ofstream b(blob_path, std::ios::binary);
        b.write(blob.data(), static_cast<std::streamsize>(blob.size()));
    }
    std::ofstream src(out / "embedded_assets.cpp");
    src << "// Generated at build time; do not edit.\n"
        << "#include \"platform/assets.hpp\"\n\n"
        << "__asm__(\".section .rodata\\n\"\n"
        << "        \".balign 16\\n\"\n"
        << "        \"mx_embedded_blob_start:\\n\"\n"
        << "        \".incbin \\\"" << escape(blob_path.string()) << "\\\"\\n\"\n"
        << "        \".byte 0\\n\"\n"
        << "        \".previous\\n\");\n"
        << "extern \"C\" const unsigned char mx_embedded_blob_start[] "
           "__asm__(\"mx_embedded_blob_start\");\n\n"
        << "namespace mx {\n"
        << "static const EmbeddedAsset kAssets[] = {\n"
        << table.str() << "};\n\n"
        << "AssetBundle embedded_asset_bundle() {\n"
        << "    return AssetBundle{kAssets, sizeof(kAssets) / sizeof(kAssets[0]), mx_embedded_blob_start};\n"
        << "}\n"
        << "}  // namespace mx\n";
    std::cout << "embedded " << files.size() << " files, " << blob.size() << " bytes compressed\n";
    return 0;
}
