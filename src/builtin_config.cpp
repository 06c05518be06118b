/*
 * Reads the configuration text generated at build time into a BuiltinConfig for the window
 * framework, turning every parse or shape error into an error result.
 */
#include "builtin_config.hpp"

#include "builtin_config_text.hpp"

namespace mx {

// Directives are joined in the order the Json object iterates them:
// {"default-src":"'self'","img-src":"data:"} gives "default-src 'self'; img-src data:".
std::string csp_header(const Json& directives) {
    std::string out;
    for (auto it = directives.begin(); it != directives.end(); ++it) {
        if (!out.empty()) out += "; ";
        out += it.key();
        out += ' ';
        out += it.value().get<std::string>();
    }
    return out;
}

Result<BuiltinConfig> construct_builtin_config(AssetBundle assets) {
    using R = Result<BuiltinConfig>;
    try {
        BuiltinConfig cfg;
        // at() throws on a missing member and get<> on a wrong type; the catch below turns either
        // into an error.
        cfg.document = Json::parse(build::builtin_config_json);
        const Json& doc = cfg.document;
        cfg.product_name = doc.at("productName").get<std::string>();
        cfg.version = doc.at("version").get<std::string>();
        cfg.identifier = doc.at("identifier").get<std::string>();
        for (const Json& w : doc.at("app").at("windows")) {
            WindowConfig wc;
            wc.label = w.at("label").get<std::string>();
            wc.url = w.at("url").get<std::string>();
            wc.title = w.at("title").get<std::string>();
            wc.width = w.at("width").get<int>();
            wc.height = w.at("height").get<int>();
            // value() supplies the default when the window omits the member; only label, url,
            // title, width and height are required.
            wc.min_width = w.value("minWidth", 0);
            wc.min_height = w.value("minHeight", 0);
            wc.center = w.value("center", true);
            wc.resizable = w.value("resizable", true);
            wc.maximizable = w.value("maximizable", true);
            wc.content_protected = w.value("contentProtected", false);
            wc.incognito = w.value("incognito", false);
            wc.visible = w.value("visible", true);
            wc.decorations = w.value("decorations", true);
            wc.zoom_hotkeys = w.value("zoomHotkeysEnabled", false);
            cfg.windows.push_back(wc);
        }
        cfg.csp = csp_header(doc.at("app").at("security").at("csp"));
        for (const Json& p : doc.at("permissions").at("http").at("allow"))
            cfg.http_allow.push_back(p.get<std::string>());
        // scopeRedirects defaults to true when the HTTP plugin omits it.
        cfg.http_scope_redirects = doc.at("plugins").at("http").value("scopeRedirects", true);
        cfg.updater = doc.at("plugins").at("updater");
        cfg.assets = assets;
        return R::ok(std::move(cfg));
    } catch (const std::exception& e) {
        // Any exception, from parsing or from a missing or mistyped member, becomes one error
        // prefixed with the built-in configuration text.
        return R::err(std::string("configuração embutida inválida: ") + e.what());
    }
}

}  // namespace mx
