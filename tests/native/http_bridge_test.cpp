#include "platform/http_bridge.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/commands.hpp"
#include "test_support.hpp"
#include "tls_test_server.hpp"

namespace {

mx::HttpBridgeOptions test_options() {
    mx::HttpBridgeOptions o;
    o.allow = {"https://127.0.0.1:47443/*", "https://Central.Example/*"};
    return o;
}

TEST(HttpScope, AdmitsOnlyTheListedHttpsOrigins) {
    mx::HttpScope scope(test_options().allow);
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://127.0.0.1:47443/api/health", true},
        {"https://127.0.0.1:47443", true},
        {"HTTPS://127.0.0.1:47443/x?y=1", true},
        {"https://central.example/api", true},
        {"https://central.example:443/api", true},
        {"http://127.0.0.1:47443/api", false},
        {"https://127.0.0.1:47444/api", false},
        {"https://localhost:47443/api", false},
        {"https://user@127.0.0.1:47443/api", false},
        {"https://127.0.0.1:47443@evil.test/api", false},
        {"https://central.example.evil.test/api", false},
        {"https://central.example:8443/api", false},
        {"ftp://127.0.0.1:47443/a", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(scope.allows(c.url), c.allowed) << c.url;
}

TEST(HttpScope, IgnoresPatternsThatAreNotWholeOrigins) {
    mx::HttpScope scope({"https://127.0.0.1:47443/api/*", "http://127.0.0.1:1/*", "*"});
    EXPECT_TRUE(scope.origins().empty());
    EXPECT_FALSE(scope.allows("https://127.0.0.1:47443/api/x"));
}

// A listening socket that counts the connections it is offered.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int port() const { return port_; }
    bool offered_connection(int wait_ms) const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, wait_ms) > 0;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

class HttpBridgeCommands : public ::testing::Test {
protected:
    void SetUp() override { mx::register_http_bridge(table_, test_options()); }

    mx::Outcome call(const std::string& name, const mx::Json& args) {
        const mx::Command* cmd = table_.find(name);
        EXPECT_NE(cmd, nullptr) << name;
        mx::CommandContext ctx(nullptr, "main", nullptr);
        try {
            return cmd->handler(args, ctx);
        } catch (const mx::BridgeRefusal& e) {
            return mx::Outcome::failure(std::string("refused: ") + e.what());
        }
    }

    mx::CommandTable table_;
};

TEST_F(HttpBridgeCommands, RefusesOutsideAddressesBeforeConnecting) {
    Listener listener;
    const std::string port = std::to_string(listener.port());
    for (const std::string url :
         {"https://127.0.0.1:" + port + "/api/health", "http://127.0.0.1:" + port + "/"}) {
        mx::Outcome o =
            call("plugin:http|fetch", {{"method", "GET"}, {"url", url}, {"headers", mx::Json::array()}});
        ASSERT_FALSE(o.ok);
        EXPECT_EQ(o.error, "url not allowed on the configured scope: " + url);
    }
    EXPECT_FALSE(listener.offered_connection(200));
}

TEST_F(HttpBridgeCommands, RefusesMalformedRequests) {
    const std::string url = "https://127.0.0.1:47443/api";
    struct Case {
        mx::Json args;
        const char* starts;
    } cases[] = {
        {{{"method", "GET"},
          {"url", url},
          {"headers", mx::Json::array({mx::Json::array({"X-A", "a\r\nInjected: 1"})})}},
         "Cabeçalho HTTP inválido"},
        {{{"method", "GET"},
          {"url", url},
          {"headers", mx::Json::array({mx::Json::array({"Bad Name", "x"})})}},
         "Cabeçalho HTTP inválido"},
        {{{"method", "GET"}, {"url", url}, {"headers", mx::Json::array({"X-A"})}}, "refused: "},
        {{{"method", "POST"}, {"url", url}, {"body", "***"}}, "Corpo da requisição HTTP inválido"},
        {{{"method", "GET"}, {"url", url}, {"body", "YWJj"}}, "Requisição GET não pode ter corpo."},
        {{{"method", "GE T"}, {"url", url}}, "Método HTTP inválido"},
        {{{"method", "CONNECT"}, {"url", url}}, "Método HTTP não permitido"},
        {{{"url", url}}, "refused: "},
    };
    for (const auto& c : cases) {
        mx::Outcome o = call("plugin:http|fetch", c.args);
        ASSERT_FALSE(o.ok) << c.args.dump();
        EXPECT_EQ(o.error.rfind(c.starts, 0), 0u) << o.error;
    }
}

TEST_F(HttpBridgeCommands, CancelledRequestIsNeverSent) {
    Listener listener;
    mx::Outcome made = call("plugin:http|fetch", {{"method", "GET"}, {"url", "https://127.0.0.1:47443/x"}});
    ASSERT_TRUE(made.ok) << made.error;
    mx::Json rid = made.value["rid"];
    EXPECT_TRUE(call("plugin:http|fetch_cancel", {{"rid", rid}}).ok);
    mx::Outcome sent = call("plugin:http|fetch_send", {{"rid", rid}});
    ASSERT_FALSE(sent.ok);
    EXPECT_EQ(sent.error, "Requisição HTTP desconhecida.");
    EXPECT_FALSE(call("plugin:http|fetch_read_body", {{"rid", 999999}}).ok);
    EXPECT_TRUE(call("plugin:http|fetch_cancel_body", {{"rid", 999999}}).ok);
}

TEST_F(HttpBridgeCommands, ForgetsTheOldestUnsentRequestsBeyondTheLimit) {
    std::vector<mx::Json> rids;
    for (int i = 0; i < 300; ++i) {
        mx::Outcome made =
            call("plugin:http|fetch", {{"method", "GET"}, {"url", "https://127.0.0.1:47443/x"}});
        ASSERT_TRUE(made.ok) << made.error;
        rids.push_back(made.value["rid"]);
    }
    EXPECT_EQ(call("plugin:http|fetch_send", {{"rid", rids.front()}}).error, "Requisição HTTP desconhecida.");
}

// Requests to a local HTTPS server whose certificate the bridge trusts through
// its CA bundle; the server counts the connections it is offered.
class HttpBridgeConnections : public ::testing::Test {
protected:
    void SetUp() override {
        mx::testing::write_text(ca_file_, cert_.cert_pem);
        register_bridge(table_, ca_file_);
    }

    void register_bridge(mx::CommandTable& table, const std::filesystem::path& ca) {
        mx::HttpBridgeOptions o;
        o.allow = {server_.origin() + "/*", "https://localhost:" + std::to_string(server_.port()) + "/*"};
        o.ca_bundle = ca.string();
        mx::register_http_bridge(table, o);
    }

    // Makes and sends one request; answers the status, or the failure text.
    static std::string request(mx::CommandTable& table, const std::string& method, const std::string& url) {
        mx::CommandContext ctx(nullptr, "main", nullptr);
        mx::Json args{{"method", method}, {"url", url}, {"maxRedirections", 5}};
        if (method == "POST") args["body"] = "eyJhIjoxfQ==";
        mx::Outcome made = table.find("plugin:http|fetch")->handler(args, ctx);
        if (!made.ok) return made.error;
        mx::Outcome sent = table.find("plugin:http|fetch_send")->handler({{"rid", made.value["rid"]}}, ctx);
        if (!sent.ok) return sent.error;
        mx::Outcome body =
            table.find("plugin:http|fetch_read_body")->handler({{"rid", sent.value["rid"]}}, ctx);
        EXPECT_TRUE(body.ok) << body.error;
        return std::to_string(sent.value["status"].get<int>());
    }
    std::string request(const std::string& method, const std::string& url) {
        return request(table_, method, url);
    }

    mx::testing::TestCertificate cert_ = mx::testing::TestCertificate::make("127.0.0.1");
    mx::testing::TlsTestServer server_{cert_};
    mx::testing::TempDir dir_;
    std::filesystem::path ca_file_ = dir_ / "ca.pem";
    mx::CommandTable table_;
};

TEST_F(HttpBridgeConnections, SuccessiveRequestsShareOneConnection) {
    const std::string base = server_.origin();
    for (const char* method : {"GET", "POST", "POST", "GET", "POST"})
        EXPECT_EQ(request(method, base + "/a"), "200");
    EXPECT_EQ(server_.requests(), 5);
    EXPECT_EQ(server_.connections(), 1);
    EXPECT_EQ(server_.handshakes(), 1);

    // The server drops the kept connection: the next request opens a new one. (A GET:
    // sent before the client has seen the drop, it goes out once more on a new
    // connection; a POST would fail there instead, which the next test covers.)
    EXPECT_EQ(request("GET", base + "/close"), "200");
    EXPECT_EQ(request("GET", base + "/b"), "200");
    EXPECT_EQ(server_.connections(), 2);
    EXPECT_EQ(server_.requests(), 7);
}

TEST_F(HttpBridgeConnections, ASmallBodyComesWithTheAnswerWhenAskedFor) {
    mx::CommandContext ctx(nullptr, "main", nullptr);
    auto send = [&](const mx::Json& extra) {
        mx::Outcome made = table_.find("plugin:http|fetch")
                               ->handler({{"method", "GET"}, {"url", server_.origin() + "/a"}}, ctx);
        mx::Json args = extra;
        args["rid"] = made.value["rid"];
        return table_.find("plugin:http|fetch_send")->handler(args, ctx);
    };
    mx::Outcome inline_answer = send({{"inlineBody", true}});
    ASSERT_TRUE(inline_answer.ok) << inline_answer.error;
    EXPECT_EQ(inline_answer.value["body"], "b2s=");
    EXPECT_FALSE(inline_answer.value.contains("rid"));

    mx::Outcome chunked = send(mx::Json::object());
    ASSERT_TRUE(chunked.ok) << chunked.error;
    EXPECT_FALSE(chunked.value.contains("body"));
    mx::Outcome read =
        table_.find("plugin:http|fetch_read_body")->handler({{"rid", chunked.value["rid"]}}, ctx);
    EXPECT_EQ(read.value, (mx::Json{{"data", "b2s="}, {"done", true}}));
}

TEST_F(HttpBridgeConnections, OnlyIdempotentRequestsAreResentWhenAKeptConnectionDropsThem) {
    const std::string base = server_.origin();
    struct Case {
        const char* method;
        int deliveries;  // what the server sees of the one request
        std::string error;
    } cases[] = {
        {"POST", 1,
         "Falha na requisição HTTP para " + base +
             "/drop: a conexão foi encerrada sem resposta; a requisição não foi repetida."},
        {"GET", 2, "Falha na requisição HTTP para " + base + "/drop: "},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(request("GET", base + "/a"), "200");
        int before = server_.requests();
        std::string failed = request(c.method, base + "/drop");
        EXPECT_EQ(failed.rfind(c.error, 0), 0u) << c.method << ": " << failed;
        EXPECT_EQ(server_.requests() - before, c.deliveries) << c.method;
    }
}

TEST_F(HttpBridgeConnections, KeptConnectionsLeaveEveryCheckInPlace) {
    const std::string base = server_.origin();
    const std::string port = std::to_string(server_.port());
    ASSERT_EQ(request("GET", base + "/a"), "200");

    // Same address, another host name: the certificate names only 127.0.0.1.
    std::string other_name = request("GET", "https://localhost:" + port + "/a");
    EXPECT_EQ(other_name.rfind("Falha na requisição HTTP para https://localhost:" + port + "/a: ", 0), 0u)
        << other_name;

    // A redirect off the allow-list is refused before anything follows it.
    const std::string outside = "https://127.0.0.1:1/x";
    EXPECT_EQ(request("GET", base + "/redirect?to=" + outside),
              "url not allowed on the configured scope: " + outside);

    // Another bridge trusting another CA never gets through to this server.
    mx::testing::TestCertificate stranger = mx::testing::TestCertificate::make("127.0.0.1");
    std::filesystem::path stranger_ca = dir_ / "other-ca.pem";
    mx::testing::write_text(stranger_ca, stranger.cert_pem);
    mx::CommandTable other;
    register_bridge(other, stranger_ca);
    for (int i = 0; i < 2; ++i) {
        std::string refused = request(other, "GET", base + "/a");
        EXPECT_EQ(refused.rfind("Falha na requisição HTTP para " + base + "/a: ", 0), 0u) << refused;
    }

    // This bridge still goes on over its first connection.
    int before = server_.connections();
    EXPECT_EQ(request("POST", base + "/b"), "200");
    EXPECT_EQ(server_.connections(), before);
}

}  // namespace
