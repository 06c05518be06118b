/*
 * Runs a threaded TLS server so the HTTP bridge can be tested over real connections.
 * TestCertificate::make builds a self-signed CA certificate and key, which TlsTestServer loads
 * into its SSL context. The constructor binds a kernel-chosen loopback port and starts an accept
 * thread, and that thread starts one serving thread per connection, kept in threads_ under mutex_.
 * Every loop polls with a 50 ms timeout so it notices stop_, which lets the destructor set the
 * flag and join all threads. The counters are atomic, so tests can read them while connections are
 * still being served.
 */
#pragma once
// A small HTTPS server on 127.0.0.1 for the HTTP bridge's tests: a certificate
// of its own (self-signed, for IP 127.0.0.1 only) written to a PEM file the
// bridge can take as its CA bundle, HTTP/1.1 with kept connections, and a count
// of the TCP connections and TLS handshakes it accepted.
//
// Paths it answers:
//   /close      200, then closes the connection without saying so
//   /drop       closes the connection without any reply
//   /redirect   302 to the address in the query ("?to=...")
//   anything    200 "ok"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mx::testing {

// A self-signed certificate and its key, both PEM.
struct TestCertificate {
    std::string cert_pem;
    std::string key_pem;

    static TestCertificate make(const std::string& common_name) {
        // A fresh P-256 EC key for each certificate; the unique_ptr deleters free the key and
        // certificate on every exit path, including throws.
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
        std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), &X509_free);
        if (!key || !x) throw std::runtime_error("cannot make a test certificate");
        // Shared across calls, so each certificate made in the process gets a distinct serial,
        // starting at 1000.
        static std::atomic<long> serial{1000};
        // Version values are zero-based, so 2 marks an X.509 v3 certificate, which the extensions
        // below require.
        X509_set_version(x.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
        // Valid from an hour before now until a day after now, so it is already valid even if
        // clocks differ slightly.
        X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
        X509_set_pubkey(x.get(), key.get());
        X509_NAME* name = X509_get_subject_name(x.get());
        // Length -1 takes the string up to its NUL, and location -1 appends the entry.
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
        // Issuer equal to subject, and below a signature by its own key, makes the certificate
        // self-signed.
        X509_set_issuer_name(x.get(), name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // Issuer and subject are both this certificate, so the "hash" subject key identifier is
        // computed from its own key.
        X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
        const std::pair<int, const char*> extensions[] = {
            {NID_basic_constraints, "critical,CA:TRUE"},
            {NID_key_usage, "critical,keyCertSign,digitalSignature"},
            {NID_subject_key_identifier, "hash"},
            {NID_subject_alt_name, "IP:127.0.0.1"},
        };
        for (const auto& [nid, value] : extensions) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            if (!ext) throw std::runtime_error("cannot make a test certificate extension");
            X509_add_ext(x.get(), ext, -1);
            // X509_add_ext stores its own copy, so this one is freed on each pass.
            X509_EXTENSION_free(ext);
        }
        if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) throw std::runtime_error("cannot sign");
        TestCertificate out;
        out.cert_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, x.get()); });
        out.key_pem = to_pem([&](BIO* b) {
            return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        });
        return out;
    }

private:
    template <class Write>
    static std::string to_pem(Write write) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
        if (!bio || write(bio.get()) != 1) throw std::runtime_error("cannot write PEM");
        char* data = nullptr;
        long len = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(len));
    }
};

class TlsTestServer {
public:
    explicit TlsTestServer(const TestCertificate& cert) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        // Length -1 makes OpenSSL take the PEM text up to its terminating NUL.
        std::unique_ptr<BIO, decltype(&BIO_free)> cbio(BIO_new_mem_buf(cert.cert_pem.data(), -1), &BIO_free);
        std::unique_ptr<BIO, decltype(&BIO_free)> kbio(BIO_new_mem_buf(cert.key_pem.data(), -1), &BIO_free);
        X509* x = PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr);
        EVP_PKEY* k = PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr);
        if (!ctx_ || !x || !k || SSL_CTX_use_certificate(ctx_, x) != 1 ||
            SSL_CTX_use_PrivateKey(ctx_, k) != 1)
            throw std::runtime_error("cannot set up the test TLS server");
        // The context keeps its own references to the certificate and key, so the ones parsed here
        // are released.
        X509_free(x);
        EVP_PKEY_free(k);
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // sin_port stays 0 from the value initialisation, so the kernel picks a free port, which
        // getsockname then reads back into port_.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, after port_ is set and the socket is listening.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~TlsTestServer() {
        // Setting stop_ first makes every poll loop give up within about 50 ms.
        stop_ = true;
        // The acceptor is joined before threads_ is swapped out, so no new serving thread can be
        // added after the swap.
        acceptor_.join();
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            threads.swap(threads_);
        }
        // Workers are joined outside the lock; the listening socket and context are freed only
        // once no thread uses them.
        for (auto& t : threads) t.join();
        ::close(fd_);
        SSL_CTX_free(ctx_);
    }
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    int port() const { return port_; }
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_; }
    int handshakes() const { return handshakes_; }
    int requests() const { return requests_; }

private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) continue;
            // Counts every TCP accept, including connections whose TLS handshake later fails.
            ++connections_;
            std::lock_guard<std::mutex> guard(mutex_);
            threads_.emplace_back([this, client] { serve(client); });
        }
    }

    // Waits until the socket has bytes or the server stops.
    bool readable(int fd, SSL* ssl) const {
        while (!stop_) {
            // OpenSSL may already hold decrypted bytes that poll on the raw socket cannot see, so
            // these are checked first.
            if (SSL_pending(ssl) > 0) return true;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }

    void serve(int client) {
        // A client that hangs up mid-reply makes the write fail here, not end the tests.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        // Blocks SIGPIPE only in this serving thread, through the thread's signal mask.
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, client);
        if (SSL_accept(ssl) == 1) {
            // Only completed handshakes are counted, so a client that rejects the certificate
            // raises connections but not handshakes.
            ++handshakes_;
            std::string in;
            bool open = true;
            // Bytes pile up in `in` across reads; the inner loop takes out each complete request,
            // so several requests sent in one burst are each answered.
            while (open && readable(client, ssl)) {
                char buf[4096];
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) break;
                in.append(buf, static_cast<std::size_t>(n));
                for (;;) {
                    std::size_t end = in.find("\r\n\r\n");
                    if (end == std::string::npos) break;
                    std::string head = in.substr(0, end);
                    std::size_t body_len = 0;
                    // Matched on the lowercased head and preceded by CRLF, so the request line is
                    // skipped. 17 is the length of "\r\ncontent-length:", and stoul skips the
                    // leading space, so "Content-Length: 5" gives body_len 5.
                    if (std::size_t cl = lower(head).find("\r\ncontent-length:"); cl != std::string::npos)
                        body_len = std::stoul(head.substr(cl + 17));
                    // Waits for more bytes until the whole body has arrived; the body is then
                    // dropped unread.
                    if (in.size() < end + 4 + body_len) break;
                    in.erase(0, end + 4 + body_len);
                    ++requests_;
                    std::string target = head.substr(head.find(' ') + 1);
                    target = target.substr(0, target.find(' '));
                    // Already counted as a request, yet it gets no reply before the connection
                    // closes.
                    if (target == "/drop") {
                        open = false;
                        break;
                    }
                    std::string reply;
                    if (target.rfind("/redirect?to=", 0) == 0) {
                        // substr(13) skips "/redirect?to=", and the rest is used as the Location
                        // without decoding.
                        reply = "HTTP/1.1 302 Found\r\nLocation: " + target.substr(13) +
                                "\r\nContent-Length: 0\r\n\r\n";
                    } else {
                        reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
                    }
                    // The write result is not checked; a client that has gone away makes it fail
                    // quietly.
                    SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
                    // Replies normally, then closes without a "Connection: close" header, so the
                    // client only learns of it on its next use of the connection.
                    if (target == "/close") {
                        open = false;
                        break;
                    }
                }
            }
        }
        SSL_free(ssl);
        ::close(client);
    }

    static std::string lower(std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> handshakes_{0};
    std::atomic<int> requests_{0};
    std::mutex mutex_;
    std::thread acceptor_;
    std::vector<std::thread> threads_;
};

}  // namespace mx::testing
