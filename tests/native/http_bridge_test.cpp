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

}  // namespace
