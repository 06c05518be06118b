/*
 * Checks the compiled-in application configuration (a single main window, the content security
 * policy, the HTTP allow list and the signed-version updater flag) and the embedded asset bundle.
 * The bundle is checked on two counts: it decompresses pages on request, refusing a size mismatch,
 * and it maps file paths to MIME types. A real page is compressed with Brotli here, so the
 * bundle's decoder is exercised end to end.
 */
#include "builtin_config.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "platform/assets.hpp"

TEST(BuiltinConfig, OneMainWindowAndTheProductionPolicy) {
    auto cfg = mx::construct_builtin_config({});
    ASSERT_TRUE(cfg) << cfg.error();
    const auto& c = cfg.value();
    EXPECT_EQ(c.product_name, "mirtandeapp");
    EXPECT_EQ(c.version, mx::build::app_version);
    ASSERT_EQ(c.windows.size(), 1u);
    const auto& w = c.windows.front();
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Sistema de Correção Orvane");
    EXPECT_EQ(w.width, 1280);
    EXPECT_EQ(w.height, 800);
    EXPECT_EQ(w.min_width, 1280);
    EXPECT_EQ(w.min_height, 800);
    EXPECT_TRUE(w.center);
    EXPECT_TRUE(w.maximizable);
    EXPECT_TRUE(w.content_protected);
    // The three build origins, joined by spaces, are listed in connect-src after the ipc entries.
    std::string origins = std::string(mx::build::central_origin) + " " + mx::build::admissions_origin + " " +
                          mx::build::staging_origin;
    EXPECT_EQ(c.csp,
              "base-uri 'none'; connect-src 'self' ipc: http://ipc.localhost " + origins +
                  "; default-src 'self'; font-src 'self' data:; form-action 'none'; frame-ancestors 'none'; "
                  "img-src 'self' blob: data:; object-src 'none'; script-src 'self' 'wasm-unsafe-eval'; "
                  "style-src 'self' 'unsafe-inline'; worker-src 'self' blob:");
    ASSERT_EQ(c.http_allow.size(), 3u);
    EXPECT_EQ(c.http_allow[0], std::string(mx::build::central_origin) + "/*");
    EXPECT_TRUE(c.http_scope_redirects);
    EXPECT_EQ(c.updater.at("requireSignedVersion"), true);
}

TEST(EmbeddedAssets, DecompressesPerRequestWithMimeTypes) {
    std::string page = "<!doctype html><title>x</title>";
    // The buffer starts at the worst-case size. The encoder replaces size with the real compressed
    // length.
    std::string packed(BrotliEncoderMaxCompressedSize(page.size()), '\0');
    size_t size = packed.size();
    // Quality 11 and window log 22 in text mode. Any valid setting would do here, since only the
    // round trip is checked.
    ASSERT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_TEXT, page.size(),
                                      reinterpret_cast<const uint8_t*>(page.data()), &size,
                                      reinterpret_cast<uint8_t*>(packed.data())));
    // Both entries point at the same packed bytes. The second declares one byte more than the page
    // really has.
    mx::EmbeddedAsset table[] = {{"/index.html", 0, size, page.size()},
                                 {"/broken.js", 0, size, page.size() + 1}};
    mx::AssetBundle bundle{table, 2, reinterpret_cast<const unsigned char*>(packed.data())};
    EXPECT_EQ(bundle.load("/index.html"), page);
    EXPECT_FALSE(bundle.load("/missing.html").has_value());
    EXPECT_FALSE(bundle.load("/broken.js").has_value()) << "a size mismatch is damage, not a page";

    struct Case {
        const char* path;
        const char* mime;
    } cases[] = {
        {"/index.html", "text/html;charset=utf-8"},
        {"/assets/index-x.js", "text/javascript;charset=utf-8"},
        {"/assets/pdf.worker.min-x.mjs", "text/javascript;charset=utf-8"},
        {"/assets/index-x.css", "text/css;charset=utf-8"},
        {"/pdfjs/wasm/openjpeg.wasm", "application/wasm"},
        {"/fixture-prova.svg", "image/svg+xml;charset=utf-8"},
        {"/assets/vista2.jpg", "image/jpeg"},
        {"/assets/topo.PNG", "image/png"},
        {"/assets/font.ttf", "font/ttf"},
        {"/licenses/OFL.txt", "text/plain;charset=utf-8"},
        {"/unknown.bin", "application/octet-stream"},
    };
    // Judged by the extension without regard to case (.PNG matches png). .mjs is served as
    // JavaScript, and anything unknown falls back to application/octet-stream.
    for (const auto& c : cases) EXPECT_EQ(mx::mime_type_for(c.path), c.mime) << c.path;
}
