/*
 * Gives the command table an HTTPS client confined to an allow-list of origins, driven in steps.
 * fetch checks a request and keeps it under a numeric id, send performs it, read_body hands back a
 * kept response in base64 chunks, and the two cancel commands drop either kind of entry. send runs
 * each hop through libcurl on a leased multi handle and follows redirects by hand, so every target
 * is checked against the scope and methods, bodies and credentials are stripped as the redirect
 * rules require. All easy handles use one libcurl share for cookies, DNS and TLS sessions; cookies
 * are read from a jar file on the first send and written back after replies that set one. Requests
 * and bodies sit in maps guarded by one mutex, while share data, the jar and the multi pool each
 * have their own locks.
 */
#include "platform/http_bridge.hpp"

#include <curl/curl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "build_settings.hpp"
#include "platform/commands.hpp"
#include "platform/diagnostics.hpp"
#include "platform/update_bridge.hpp"

namespace mx {

namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Cap on one hop's response body, 256 MiB; on_body stops the transfer once the next piece would
// pass it.
constexpr std::size_t kMaxResponseBytes = 256u * 1024u * 1024u;
// read_body hands back at most 4 MiB per call, so a 10 MiB body takes three reads of 4, 4 and 2
// MiB.
constexpr std::size_t kBodyChunkBytes = 4u * 1024u * 1024u;
// With inlineBody set, a body of up to 64 KiB comes back in the send answer itself instead of
// being kept for read_body.
constexpr std::size_t kInlineBodyBytes = 64u * 1024u;
constexpr const char* kUserAgent = "mirtandeapp";
// Requests made but never sent and bodies never read nor cancelled are
// dropped, oldest first, beyond these counts.
constexpr std::size_t kMaxKeptRequests = 256;
constexpr std::size_t kMaxKeptBodies = 256;

// Erases from the front of an ordered map, which for the id-keyed maps here means the smallest,
// hence oldest, ids first.
template <class Map>
void drop_oldest(Map& map, std::size_t keep) {
    while (map.size() > keep) map.erase(map.begin());
}

// ASCII lower-casing through unsigned char, so bytes above 127 never reach tolower as negative
// values.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// HTTP token characters: letters, digits and the listed punctuation; spaces, separators such as
// ':' and control bytes are excluded.
bool is_token_char(unsigned char c) {
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Method names and header names must be non-empty tokens; an empty name fails here.
bool is_token(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return c != 0 && is_token_char(c); });
}

// Refuses CR, LF and NUL in a header value, so a value cannot end the header line early and start
// another.
bool is_header_value(const std::string& s) {
    return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Strips spaces, tabs, CR and LF at both ends only; "  a b\r\n" becomes "a b".
std::string trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return s.substr(b, e - b);
}

// Sizes the buffer with room to spare: 8 input characters give 8 / 4 * 3 + 3 = 9 bytes, though
// they decode to at most 6; len then trims it to the real length. Any character outside the
// standard alphabet, or bad padding, gives nullopt.
std::optional<std::string> decode_base64(const std::string& text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

// The encoded length libsodium reports counts a trailing NUL, so the string is cut back to strlen
// afterwards; 5 bytes need 8 characters plus the NUL.
std::string encode_base64(const char* data, std::size_t size) {
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data), size,
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Owns one libcurl URL handle for parsing; h is null when libcurl cannot make one, which
// https_origin_of checks.
struct CurlUrl {
    CURLU* h = curl_url();
    ~CurlUrl() { curl_url_cleanup(h); }
    // Returns one part of the parsed URL, or nullopt when the part is absent or unreadable; the
    // libcurl copy is freed after being moved into a std::string.
    std::optional<std::string> part(CURLUPart what, unsigned flags = 0) const {
        char* value = nullptr;
        if (curl_url_get(h, what, &value, flags) != CURLUE_OK || !value) return std::nullopt;
        std::string s(value);
        curl_free(value);
        return s;
    }
};

// One request checked by fetch and waiting for send, shared between the map and the send that runs
// it.
struct PendingRequest {
    std::string method;
    std::string url;
    HeaderList headers;
    std::string body;
    bool has_body = false;
    int max_redirections = 0;
    long connect_timeout_ms = 0;
    // Atomic because cancel sets it under mutex_ while perform reads it in its poll loop without
    // that lock.
    std::atomic<bool> cancelled{false};
    // Set under mutex_ once send claims the request; a second send of the same id is refused, and
    // eviction and cancel leave the entry in place.
    bool sending = false;
};

// A whole response body kept for read_body; offset is how far the chunked reads have got.
struct PendingBody {
    std::string data;
    std::size_t offset = 0;
};

// What one request–response exchange yielded; redirect_url is libcurl's resolved Location, empty
// when there is none.
struct Hop {
    long status = 0;
    std::string status_text;
    HeaderList headers;
    std::string body;
    std::string redirect_url;
    // True when the final response carried Set-Cookie, which is what makes perform write the jar.
    bool set_cookie = false;
};

class HttpBridge {
public:
    // Every easy handle set up here uses this share, so cookies, DNS answers and TLS sessions
    // persist across requests; the lock callbacks get this bridge as user data to find its
    // mutexes.
    explicit HttpBridge(HttpBridgeOptions options) : options_(std::move(options)), scope_(options_.allow) {
        share_ = curl_share_init();
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HttpBridge::lock_cb);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HttpBridge::unlock_cb);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~HttpBridge() {
        // Kept connections go before the share whose TLS sessions they use.
        for (CURLM* multi : idle_multis_) curl_multi_cleanup(multi);
        curl_share_cleanup(share_);
    }
    HttpBridge(const HttpBridge&) = delete;
    HttpBridge& operator=(const HttpBridge&) = delete;

    // Checks and stores a request without touching the network; the answer carries only the id a
    // later send, cancel or fetch_cancel uses.
    Outcome fetch(const Json& args) {
        static const std::string cmd = "plugin:http|fetch";
        auto req = std::make_shared<PendingRequest>();
        req->method = arg_string(args, cmd, "method");
        req->url = arg_string(args, cmd, "url");
        if (!is_token(req->method)) return Outcome::failure("Método HTTP inválido: " + req->method);
        // The seven standard methods are upper-cased, so "get" is kept as "GET"; any other token
        // is kept exactly as given.
        std::string upper = req->method;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return std::toupper(c); });
        if (upper == "GET" || upper == "HEAD" || upper == "POST" || upper == "PUT" || upper == "DELETE" ||
            upper == "OPTIONS" || upper == "PATCH") {
            req->method = upper;
        }
        if (req->method == "CONNECT" || req->method == "TRACE" || req->method == "TRACK") {
            return Outcome::failure("Método HTTP não permitido: " + req->method);
        }
        // The scope is checked before anything else touches the network.
        if (!scope_.allows(req->url)) return Outcome::failure(kHttpScopeRefusal + req->url);

        // A null headers argument counts as absent; otherwise it must be a list of two-string
        // pairs, and the first bad pair fails the whole fetch.
        if (const Json* headers = arg_opt_value(args, "headers"); headers && !headers->is_null()) {
            if (!headers->is_array())
                refuse_argument(cmd, "headers", "expected an array of [name, value] pairs");
            for (const Json& pair : *headers) {
                if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
                    refuse_argument(cmd, "headers", "expected an array of [name, value] pairs");
                }
                std::string name = pair[0].get<std::string>();
                // The value is trimmed before it is checked, so surrounding whitespace and a
                // trailing CRLF are tolerated; CR or LF inside it still fails.
                std::string value = trim(pair[1].get<std::string>());
                if (!is_token(name) || !is_header_value(value)) {
                    return Outcome::failure("Cabeçalho HTTP inválido: " + name);
                }
                req->headers.emplace_back(std::move(name), std::move(value));
            }
        }
        // The body arrives base64-encoded and is decoded before the method check, so a GET with a
        // malformed body reports the base64 error.
        if (auto body = arg_opt_string(args, cmd, "body")) {
            auto bytes = decode_base64(*body);
            if (!bytes) return Outcome::failure("Corpo da requisição HTTP inválido (base64).");
            req->body = std::move(*bytes);
            req->has_body = true;
            if (req->method == "GET" || req->method == "HEAD") {
                return Outcome::failure("Requisição " + req->method + " não pode ter corpo.");
            }
        }
        // A negative count is refused and a large one is capped at 50; when omitted, the bridge
        // default applies.
        auto max_redirections = arg_opt_int(args, cmd, "maxRedirections");
        if (max_redirections && *max_redirections < 0)
            refuse_argument(cmd, "maxRedirections", "must not be negative");
        req->max_redirections = max_redirections
                                    ? static_cast<int>(std::min<std::int64_t>(*max_redirections, 50))
                                    : options_.default_max_redirections;
        // Zero or negative is refused; when omitted, the bridge's connect timeout applies.
        auto connect_timeout = arg_opt_int(args, cmd, "connectTimeoutMs");
        if (connect_timeout && *connect_timeout <= 0)
            refuse_argument(cmd, "connectTimeoutMs", "must be positive");
        req->connect_timeout_ms =
            connect_timeout ? static_cast<long>(*connect_timeout) : options_.connect_timeout_ms;

        std::lock_guard<std::mutex> guard(mutex_);
        // Ids come from one counter shared with stored bodies, so a request id and a body id never
        // coincide.
        std::uint64_t rid = next_id_++;
        requests_[rid] = std::move(req);
        // Walks from the oldest entry while the map is over its limit, skipping requests already
        // being sent; it stops at the new id, the largest, so the new request itself is never
        // dropped. With 257 entries and the oldest idle, that one goes.
        for (auto it = requests_.begin(); requests_.size() > kMaxKeptRequests && it->first != rid;) {
            it = it->second->sending ? std::next(it) : requests_.erase(it);
        }
        return Outcome::success(Json{{"rid", rid}});
    }

    // Claims the request, runs it outside mutex_ so other commands keep working during the
    // transfer, then drops the entry whatever the outcome.
    Outcome send(const Json& args, CommandContext& ctx) {
        std::uint64_t rid = rid_arg(args, "plugin:http|fetch_send");
        bool inline_body = arg_opt_bool(args, "plugin:http|fetch_send", "inlineBody").value_or(false);
        std::shared_ptr<PendingRequest> req;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            auto it = requests_.find(rid);
            if (it == requests_.end() || it->second->sending)
                return Outcome::failure("Requisição HTTP desconhecida.");
            req = it->second;
            req->sending = true;
        }
        // Only the first send of the bridge's life reads the jar; later calls return at once.
        load_cookie_jar(ctx);
        // The lease is a temporary that lives until this statement ends, so its multi handle
        // returns to the pool as soon as run finishes.
        Outcome result = run(*req, MultiLease(*this), inline_body);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            requests_.erase(rid);
        }
        return result;
    }

    // Each call returns the next chunk and its done flag; the entry is erased with the last chunk,
    // so reading again after done fails as unknown. An empty body answers done at once with empty
    // data.
    Outcome read_body(const Json& args) {
        std::uint64_t rid = rid_arg(args, "plugin:http|fetch_read_body");
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = bodies_.find(rid);
        if (it == bodies_.end()) return Outcome::failure("Corpo de resposta HTTP desconhecido.");
        PendingBody& b = *it->second;
        std::size_t n = std::min(kBodyChunkBytes, b.data.size() - b.offset);
        Json answer{{"data", encode_base64(b.data.data() + b.offset, n)}, {"done", false}};
        b.offset += n;
        if (b.offset >= b.data.size()) {
            answer["done"] = true;
            bodies_.erase(it);
        }
        return Outcome::success(std::move(answer));
    }

    // Unknown ids succeed silently. An idle request is dropped now; one in flight is only flagged,
    // and its perform loop sees the flag and stops.
    Outcome cancel(const Json& args) {
        std::uint64_t rid = rid_arg(args, "plugin:http|fetch_cancel");
        std::lock_guard<std::mutex> guard(mutex_);
        if (auto it = requests_.find(rid); it != requests_.end()) {
            it->second->cancelled = true;
            if (!it->second->sending) requests_.erase(it);
        }
        return Outcome::success(nullptr);
    }

    // Erasing an absent id is harmless, so cancelling a finished or unknown body also succeeds.
    Outcome cancel_body(const Json& args) {
        std::uint64_t rid = rid_arg(args, "plugin:http|fetch_cancel_body");
        std::lock_guard<std::mutex> guard(mutex_);
        bodies_.erase(rid);
        return Outcome::success(nullptr);
    }

private:
    // Requires an unsigned rid argument; a missing one is reported through refuse_argument.
    static std::uint64_t rid_arg(const Json& args, const std::string& cmd) {
        auto rid = arg_opt_uint(args, cmd, "rid");
        if (!rid) refuse_argument(cmd, "rid", "missing");
        return *rid;
    }

    // A multi handle keeps the connections its transfers leave open. Each send
    // holds one for all its hops, alone, and hands it back for the next send:
    // libcurl reuses a kept connection only for the same scheme, host, port and
    // TLS settings, and every handle of this bridge has the same CA bundle and
    // verification, so reuse skips the handshake and nothing else. The allow-list
    // and the redirect checks run before each hop as ever.
    class MultiLease {
    public:
        // Takes the most recently returned idle handle if any; otherwise the handle is made lazily
        // by get.
        explicit MultiLease(HttpBridge& bridge) : bridge_(bridge) {
            std::lock_guard<std::mutex> guard(bridge_.pool_mutex_);
            if (!bridge_.idle_multis_.empty()) {
                multi_ = bridge_.idle_multis_.back();
                bridge_.idle_multis_.pop_back();
            }
        }
        // Up to kMaxIdleMultis handles are kept with their open connections for the next send;
        // beyond that the handle and its connections are closed.
        ~MultiLease() {
            if (!multi_) return;
            std::lock_guard<std::mutex> guard(bridge_.pool_mutex_);
            if (bridge_.idle_multis_.size() < kMaxIdleMultis) {
                bridge_.idle_multis_.push_back(multi_);
            } else {
                curl_multi_cleanup(multi_);
            }
        }
        MultiLease(const MultiLease&) = delete;
        MultiLease& operator=(const MultiLease&) = delete;
        // The leased handle, made on first use; null when libcurl cannot make one.
        CURLM* get() {
            if (!multi_) {
                multi_ = curl_multi_init();
                if (multi_) curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxConnectionsPerMulti);
            }
            return multi_;
        }

    private:
        HttpBridge& bridge_;
        CURLM* multi_ = nullptr;
    };

    // Works on copies of the method, URL, headers and body, because a redirect may rewrite them
    // while the stored request keeps the originals for the error text. Each loop turn is one hop:
    // check scope, perform, then either follow a redirect or build the answer.
    Outcome run(PendingRequest& req, MultiLease&& lease, bool inline_body) {
        std::string method = req.method;
        std::string url = req.url;
        HeaderList headers = req.headers;
        std::string body = req.body;
        bool has_body = req.has_body;
        for (int followed = 0;; ++followed) {
            // Checked again before every hop, though fetch checked the first URL.
            if (!scope_.allows(url)) return Outcome::failure(kHttpScopeRefusal + url);
            Result<Hop> hop = perform(lease.get(), req, method, url, headers, body, has_body);
            if (!hop) return Outcome::failure(hop.error());
            Hop& h = hop.value();
            // Only these five codes with a Location count as redirects; a 3xx without one is
            // returned as the final response.
            bool redirect = (h.status == 301 || h.status == 302 || h.status == 303 || h.status == 307 ||
                             h.status == 308) &&
                            !h.redirect_url.empty();
            // With a limit of zero, a redirect is not followed and the 3xx response itself is
            // returned to the caller.
            if (redirect && req.max_redirections > 0) {
                if (!scope_.allows(h.redirect_url))
                    return Outcome::failure(kHttpScopeRefusal + h.redirect_url);
                // followed counts the redirects taken so far; with a limit of 3, redirects are
                // followed at 0, 1 and 2, and a fourth redirect fails here.
                if (followed >= req.max_redirections) {
                    return Outcome::failure("Redirecionamentos HTTP em excesso a partir de " + req.url);
                }
                // A 303 turns any method but HEAD into a bodiless GET; 301 and 302 do so only for
                // POST; 307 and 308 keep method and body. The headers that describe the dropped
                // body go with it.
                if (h.status == 303 ? method != "HEAD"
                                    : ((h.status == 301 || h.status == 302) && method == "POST")) {
                    method = "GET";
                    has_body = false;
                    body.clear();
                    std::erase_if(headers, [](const auto& p) {
                        std::string n = lower(p.first);
                        return n == "content-type" || n == "content-length" || n == "content-encoding" ||
                               n == "content-language" || n == "content-location";
                    });
                }
                // Credentials never travel to another origin.
                if (https_origin_of(h.redirect_url) != https_origin_of(url)) {
                    std::erase_if(headers, [](const auto& p) {
                        std::string n = lower(p.first);
                        return n == "authorization" || n == "cookie" || n == "proxy-authorization";
                    });
                }
                url = h.redirect_url;
                continue;
            }
            // Headers are sent back as a list of [name, value] pairs in the order received, so
            // repeated names survive.
            Json header_list = Json::array();
            for (auto& [name, value] : h.headers) header_list.push_back(Json::array({name, value}));
            if (inline_body && h.body.size() <= kInlineBodyBytes) {
                // A small body rides along with the answer: no call to read it.
                return Outcome::success(Json{{"status", h.status},
                                             {"statusText", h.status_text},
                                             {"url", url},
                                             {"headers", std::move(header_list)},
                                             {"body", encode_base64(h.body.data(), h.body.size())}});
            }
            // Larger bodies, or any body when inlineBody is off, are kept under a fresh id and
            // read in chunks with read_body; the oldest kept bodies go beyond kMaxKeptBodies.
            auto stored = std::make_shared<PendingBody>();
            stored->data = std::move(h.body);
            std::lock_guard<std::mutex> guard(mutex_);
            std::uint64_t body_rid = next_id_++;
            bodies_[body_rid] = std::move(stored);
            drop_oldest(bodies_, kMaxKeptBodies);
            return Outcome::success(Json{{"status", h.status},
                                         {"statusText", h.status_text},
                                         {"url", url},
                                         {"headers", std::move(header_list)},
                                         {"rid", body_rid}});
        }
    }

    // State shared by one easy handle's callbacks through their user-data pointer; it lives on
    // perform's stack for the whole transfer.
    struct Transfer {
        PendingRequest* req;
        Hop* hop;
        bool too_large = false;
        bool may_resend = true;
        int starts = 0;
        bool resend_refused = false;
    };

    // libcurl sends a request again, by itself, when a kept connection closes
    // before any byte of the reply. The server may have handled it already, so
    // a request that is not idempotent is never sent twice this way: it fails
    // as it would have on a new connection.
    static int on_request_start(void* user, char*, char*, int, int) {
        // starts counts how many times libcurl is about to send this request; the second and later
        // ones come from its own retry on a closed connection.
        auto* t = static_cast<Transfer*>(user);
        if (++t->starts > 1 && !t->may_resend) {
            t->resend_refused = true;
            return CURL_PREREQFUNC_ABORT;
        }
        return CURL_PREREQFUNC_OK;
    }

    // Returning fewer bytes than given makes libcurl stop the transfer with an error; too_large
    // lets perform report the real reason instead.
    static size_t on_body(char* data, size_t size, size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        std::size_t len = size * n;
        if (t->hop->body.size() + len > kMaxResponseBytes) {
            t->too_large = true;
            return 0;
        }
        t->hop->body.append(data, len);
        return len;
    }

    // Called once per header line, the status line and the final empty line included.
    static size_t on_header(char* data, size_t size, size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        std::size_t len = size * n;
        std::string line(data, len);
        if (line.rfind("HTTP/", 0) == 0) {
            // A new response starts (after an interim 1xx one): keep only the last.
            t->hop->headers.clear();
            t->hop->set_cookie = false;
            std::string status_line = trim(line);
            std::size_t sp1 = status_line.find(' ');
            std::size_t sp2 = sp1 == std::string::npos ? std::string::npos : status_line.find(' ', sp1 + 1);
            t->hop->status_text = sp2 == std::string::npos ? std::string() : status_line.substr(sp2 + 1);
            return len;
        }
        // Lines with no colon, such as the empty line ending the headers, and lines starting with
        // a colon, are passed over but still acknowledged in full.
        std::size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) return len;
        std::string name = line.substr(0, colon);
        std::string value = trim(line.substr(colon + 1));
        if (lower(name) == "set-cookie") t->hop->set_cookie = true;
        t->hop->headers.emplace_back(std::move(name), std::move(value));
        return len;
    }

    // Runs one hop on a fresh easy handle inside the leased multi handle and waits for it by
    // polling, so cancellation is noticed between polls. Failures come back as text; on success
    // the Hop holds status, headers, body and any redirect target.
    Result<Hop> perform(CURLM* multi, PendingRequest& req, const std::string& method, const std::string& url,
                        const HeaderList& headers, const std::string& body, bool has_body) {
        Hop hop;
        Transfer transfer{&req, &hop};
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
        if (!easy || !multi) return Result<Hop>::err("Falha ao preparar a requisição HTTP.");
        CURL* h = easy.get();
        char errbuf[CURL_ERROR_SIZE] = {0};

        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_SHARE, share_);
        // An empty file name turns on libcurl's cookie engine, in the shared store, without
        // reading any file.
        curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
        // Only HTTPS is allowed, and libcurl never follows a Location itself: run decides every
        // redirect after its own checks.
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!options_.ca_bundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_bundle.c_str());
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, req.connect_timeout_ms);
        // Keeps libcurl from using signals, which it needs when transfers run on several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // An empty string offers every encoding libcurl supports and decodes the reply, so the
        // body kept is already decoded.
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpBridge::on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HttpBridge::on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
        // Only the idempotent methods may be resent by libcurl; POST, PATCH and any other method
        // fail instead of being sent twice.
        transfer.may_resend = method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PUT" ||
                              method == "DELETE";
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &HttpBridge::on_request_start);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
        // A request that may not be resent only takes a connection that was busy
        // moments ago, well inside any server's keep-alive time.
        if (!transfer.may_resend) curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kMaxIdleSecondsWithoutResend);

        if (method == "GET") {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD") {
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
            // POST, PUT and PATCH always send a body length, zero when there is none; an explicit
            // size lets the body hold NUL bytes.
            if (has_body || method == "POST" || method == "PUT" || method == "PATCH") {
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
                curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
            }
        }

        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, &curl_slist_free_all);
        // curl_slist_append returns the new head, or null on failure; on success the old head is
        // released and the new one owned, so the list is freed once at the end. A line that could
        // not be added is dropped.
        auto add = [&list](const std::string& line) {
            curl_slist* next = curl_slist_append(list.get(), line.c_str());
            if (next) {
                (void)list.release();
                list.reset(next);
            }
        };
        bool has_type = false, has_agent = false;
        for (const auto& [name, value] : headers) {
            std::string n = lower(name);
            // libcurl sets these itself from the request and connection, so caller values for them
            // are ignored.
            if (n == "content-length" || n == "host" || n == "transfer-encoding" || n == "connection")
                continue;
            if (n == "content-type") has_type = true;
            if (n == "user-agent") has_agent = true;
            // libcurl sends "Name;" as a header with an empty value, whereas "Name:" with nothing
            // after it would remove the header.
            add(value.empty() ? name + ";" : name + ": " + value);
        }
        if (!has_type) add("Content-Type:");  // no form type made up by libcurl
        // Removes the Expect: 100-continue header libcurl may add to bodies, so the body goes
        // without waiting for the server's go-ahead.
        add("Expect:");
        if (!has_agent) add(std::string("User-Agent: ") + kUserAgent + "/" + build::app_version);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

        curl_multi_add_handle(multi, h);
        CURLcode code = CURLE_OK;
        bool cancelled = false;
        // Each turn drives the transfer, then waits up to 50 ms for activity, so a cancel is seen
        // within about that time.
        for (;;) {
            int running = 0;
            CURLMcode mc = curl_multi_perform(multi, &running);
            if (mc != CURLM_OK) {
                curl_multi_remove_handle(multi, h);
                return Result<Hop>::err(std::string("Falha na requisição HTTP para ") + url + ": " +
                                        curl_multi_strerror(mc));
            }
            if (running == 0) break;
            if (req.cancelled) {
                cancelled = true;
                break;
            }
            curl_multi_poll(multi, nullptr, 0, 50, nullptr);
        }
        if (!cancelled) {
            int left = 0;
            // Drains every finished-transfer message but keeps only the result for this hop's
            // handle.
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
            }
        }
        // Checks the flag once more, so a cancel that came after the last poll still ends the hop
        // as cancelled.
        if (cancelled || req.cancelled) {
            curl_multi_remove_handle(multi, h);
            return Result<Hop>::err(kHttpCancelled);
        }
        // These checks come before the libcurl code, which also reports a failure for each of
        // these cases but without the reason.
        if (transfer.too_large) {
            curl_multi_remove_handle(multi, h);
            return Result<Hop>::err("Resposta HTTP grande demais: " + url);
        }
        if (transfer.resend_refused) {
            curl_multi_remove_handle(multi, h);
            return Result<Hop>::err("Falha na requisição HTTP para " + url +
                                    ": a conexão foi encerrada sem resposta; a requisição não foi repetida.");
        }
        if (code != CURLE_OK) {
            curl_multi_remove_handle(multi, h);
            std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
            return Result<Hop>::err("Falha na requisição HTTP para " + url + ": " + detail);
        }
        // The status is of the last response, which is also the one whose headers on_header kept.
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &hop.status);
        char* location = nullptr;
        // libcurl works out the absolute redirect target even though it does not follow it;
        // relative Locations arrive here resolved.
        if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
            hop.redirect_url = location;
        // The jar is written only when this response set a cookie, and before the handle leaves
        // the multi.
        if (hop.set_cookie) save_cookie_jar(h);
        curl_multi_remove_handle(multi, h);
        return Result<Hop>::ok(std::move(hop));
    }

    // ---- cookie jar ----

    void load_cookie_jar(CommandContext& ctx) {
        // jar_ready_ is set before any step can fail, so a missing folder or file is not looked
        // for again on later sends.
        std::lock_guard<std::mutex> guard(jar_mutex_);
        if (jar_ready_) return;
        jar_ready_ = true;
        std::filesystem::path folder = options_.cookie_folder;
        // An explicit cookie folder wins; otherwise the callback is asked, and a throwing callback
        // leaves cookies in memory only.
        if (folder.empty() && options_.cookie_folder_for) {
            try {
                folder = options_.cookie_folder_for(ctx);
            } catch (const std::exception&) {
                return;  // no data folder: cookies live in memory only
            }
        }
        if (folder.empty()) return;
        jar_path_ = folder / kCookieJarFileName;
        struct stat st {};
        // lstat does not follow links, so a link, directory or special file at the jar path is
        // left unread.
        if (::lstat(jar_path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;  // a link is never read
        // A jar readable or writable by group or others is narrowed to owner-only before use.
        if ((st.st_mode & 077) != 0) ::chmod(jar_path_.c_str(), 0600);
        CURL* h = curl_easy_init();
        if (!h) return;
        curl_easy_setopt(h, CURLOPT_SHARE, share_);
        curl_easy_setopt(h, CURLOPT_COOKIEFILE, jar_path_.c_str());
        // RELOAD loads the jar file into the shared cookie store, where every later handle sees
        // it.
        curl_easy_setopt(h, CURLOPT_COOKIELIST, "RELOAD");
        curl_easy_cleanup(h);
    }

    // Serialises every cookie in the shared store in the Netscape file format and replaces the
    // jar, skipping the write when the text matches what was last saved.
    void save_cookie_jar(CURL* h) {
        curl_slist* cookies = nullptr;
        if (curl_easy_getinfo(h, CURLINFO_COOKIELIST, &cookies) != CURLE_OK) return;
        std::string text = "# Netscape HTTP Cookie File\n";
        for (curl_slist* c = cookies; c; c = c->next) text += std::string(c->data) + "\n";
        curl_slist_free_all(cookies);
        std::lock_guard<std::mutex> guard(jar_mutex_);
        if (jar_path_.empty() || text == jar_saved_) return;
        std::filesystem::path temp = jar_path_;
        // The process id in the temporary name keeps two processes writing the same jar from
        // sharing one temporary file.
        temp += ".tmp-" + std::to_string(::getpid());
        if (auto saved = replace_file_atomically(jar_path_, temp, text, 0600); saved) {
            jar_saved_ = text;
        } else {
            log_error("Falha ao gravar os cookies HTTP: " + saved.error());
        }
    }

    // ---- share locks ----

    static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        // One mutex per kind of shared data, so cookie and DNS access do not wait on each other;
        // the modulo only keeps the index in range.
        static_cast<HttpBridge*>(user)->share_locks_[static_cast<std::size_t>(data) % kLocks].lock();
    }
    static void unlock_cb(CURL*, curl_lock_data data, void* user) {
        static_cast<HttpBridge*>(user)->share_locks_[static_cast<std::size_t>(data) % kLocks].unlock();
    }

    // One more than the highest lock-data value, so every kind has its own mutex.
    static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST + 1;
    static constexpr std::size_t kMaxIdleMultis = 4;
    static constexpr long kMaxConnectionsPerMulti = 4;
    // Seconds an idle kept connection may be reused by a request that libcurl must not resend.
    static constexpr long kMaxIdleSecondsWithoutResend = 2;
    HttpBridgeOptions options_;
    HttpScope scope_;
    CURLSH* share_ = nullptr;
    std::array<std::mutex, kLocks> share_locks_;
    std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, std::shared_ptr<PendingRequest>> requests_;
    std::map<std::uint64_t, std::shared_ptr<PendingBody>> bodies_;
    std::mutex jar_mutex_;
    // Guarded by jar_mutex_ together with jar_path_ and jar_saved_; jar_path_ stays empty when no
    // folder was found, which turns saving off.
    bool jar_ready_ = false;
    std::filesystem::path jar_path_;
    std::string jar_saved_;
    std::mutex pool_mutex_;
    // Idle multi handles kept with their connections; guarded by pool_mutex_ and closed in the
    // destructor before the share.
    std::vector<CURLM*> idle_multis_;
};

// libcurl and libsodium each start once per process, whichever entry point is called first; a
// libsodium failure is logged, not raised.
void init_libraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        if (sodium_init() < 0) log_error("libsodium não pôde ser iniciada.");
    });
}

}  // namespace

std::optional<std::string> https_origin_of(const std::string& url) {
    init_libraries();
    CurlUrl u;
    if (!u.h || curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto scheme = u.part(CURLUPART_SCHEME);
    if (!scheme || lower(*scheme) != "https") return std::nullopt;
    if (u.part(CURLUPART_USER) || u.part(CURLUPART_PASSWORD)) return std::nullopt;
    auto host = u.part(CURLUPART_HOST);
    auto port = u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!host || host->empty() || !port) return std::nullopt;
    return "https://" + lower(*host) + ":" + *port;
}

HttpScope::HttpScope(const std::vector<std::string>& patterns) {
    for (const std::string& p : patterns) {
        // Only "<origin>/*" patterns are meaningful here; anything else admits nothing.
        if (p.size() < 3 || p.compare(p.size() - 2, 2, "/*") != 0) continue;
        std::string origin = p.substr(0, p.size() - 2);
        auto normalized = https_origin_of(origin + "/");
        if (normalized && origin.find('/', std::strlen("https://")) == std::string::npos) {
            origins_.push_back(*normalized);
        }
    }
}

// A URL passes only when its normalised origin equals a kept one exactly: same host and same port,
// with no path matching.
bool HttpScope::allows(const std::string& url) const {
    auto origin = https_origin_of(url);
    return origin && std::find(origins_.begin(), origins_.end(), *origin) != origins_.end();
}

HttpBridgeOptions builtin_http_options() {
    HttpBridgeOptions o;
    for (const char* origin : {build::central_origin, build::admissions_origin, build::staging_origin}) {
        if (origin && *origin) o.allow.push_back(std::string(origin) + "/*");
    }
    o.ca_bundle = build::ca_bundle;
    return o;
}

// One bridge is shared by all five commands through their closures and lives as long as any of
// them; fetch and both cancels are registered Quick, send and read_body Task.
void register_http_bridge(CommandTable& table, HttpBridgeOptions options) {
    init_libraries();
    auto bridge = std::make_shared<HttpBridge>(std::move(options));
    table.add({"plugin:http|fetch", RunMode::Quick,
               [bridge](const Json& args, CommandContext&) { return bridge->fetch(args); }});
    table.add({"plugin:http|fetch_send", RunMode::Task,
               [bridge](const Json& args, CommandContext& ctx) { return bridge->send(args, ctx); }});
    table.add({"plugin:http|fetch_read_body", RunMode::Task,
               [bridge](const Json& args, CommandContext&) { return bridge->read_body(args); }});
    table.add({"plugin:http|fetch_cancel", RunMode::Quick,
               [bridge](const Json& args, CommandContext&) { return bridge->cancel(args); }});
    table.add({"plugin:http|fetch_cancel_body", RunMode::Quick,
               [bridge](const Json& args, CommandContext&) { return bridge->cancel_body(args); }});
}

}  // namespace mx
