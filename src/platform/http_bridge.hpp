#pragma once
// The HTTP bridge: the web client's requests to the central grading service go
// through libcurl here, limited to an allow-list of HTTPS origins, with every
// redirect target checked against the same list before it is followed, a
// persistent cookie jar in the application's data folder and certificate verification
// always on.
//
// Commands (all under the main window's grant):
//   plugin:http|fetch            {method, url, headers: [[name, value]...], body: base64|null,
//                                 maxRedirections: int|null, connectTimeoutMs: int|null} -> {rid}
//   plugin:http|fetch_send       {rid, inlineBody: bool|null}
//                                -> {status, statusText, url, headers: [[name, value]...], rid}
//                                   with inlineBody and a body of at most 64 KiB:
//                                -> {status, statusText, url, headers, body: base64} (nothing to read)
//   plugin:http|fetch_read_body  {rid} -> {data: base64, done: bool}
//   plugin:http|fetch_cancel     {rid} -> null
//   plugin:http|fetch_cancel_body {rid} -> null
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mx {

class CommandTable;
class CommandContext;

inline constexpr const char* kHttpScopeRefusal = "url not allowed on the configured scope: ";
inline constexpr const char* kHttpCancelled = "Requisição HTTP cancelada.";
inline constexpr const char* kCookieJarFileName = "http-cookies.txt";

// "scheme://host:port" of an absolute https address with an explicit or default
// port, host in lower case; none for anything else (other schemes, user info,
// unparsable text).
std::optional<std::string> https_origin_of(const std::string& url);

// The allow-list: patterns of the form "<https origin>/*".
class HttpScope {
public:
    explicit HttpScope(const std::vector<std::string>& patterns);
    // True when the address is an https address on one of the allowed origins.
    bool allows(const std::string& url) const;
    const std::vector<std::string>& origins() const { return origins_; }

private:
    std::vector<std::string> origins_;
};

struct HttpBridgeOptions {
    std::vector<std::string> allow;  // URL patterns, origin + "/*"
    std::string ca_bundle;           // PEM file of trusted CAs; empty: the system's
    long connect_timeout_ms = 15000;
    int default_max_redirections = 10;
    // Folder of the cookie jar. Empty: the folder that `cookie_folder_for`
    // gives for the first call's context (the application's data folder);
    // neither, or a failure of it: cookies live in memory only.
    std::filesystem::path cookie_folder;
    std::function<std::filesystem::path(const CommandContext&)> cookie_folder_for;
};

// The built-in settings: the three service origins and the CA bundle of the build.
HttpBridgeOptions builtin_http_options();

void register_http_bridge(CommandTable& table, HttpBridgeOptions options);

}  // namespace mx
