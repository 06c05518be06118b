#pragma once
// What the window framework is given when the application is built: its
// windows, its content security policy, the HTTP bridge's allow-list, the
// update bridge's settings and the embedded assets. The application fills it
// from its own configuration; the framework only reads it.
#include <string>
#include <vector>

#include "platform/assets.hpp"
#include "platform/json.hpp"

namespace mx {

// One window entry of the built-in configuration.
struct WindowConfig {
    std::string label;
    std::string url;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool center = true;
    bool resizable = true;
    bool maximizable = true;
    bool content_protected = false;
    bool incognito = false;
    bool visible = true;
    bool decorations = true;
    bool zoom_hotkeys = false;
};

// Everything handed to the window framework when the application is built,
// fixed at build time.
struct BuiltinConfig {
    Json document;  // the whole configuration as built
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::string csp;                      // the production content security policy, one header value
    std::vector<std::string> http_allow;  // URL patterns of the HTTP bridge
    bool http_scope_redirects = true;
    Json updater;  // the update bridge's settings
    AssetBundle assets;
};

}  // namespace mx
