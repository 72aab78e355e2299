/*
 * Builds a P-256 key, a self-signed certificate and a TLS server context, then binds a listening
 * socket on a kernel-chosen loopback port. Only if both steps succeed does it start a thread
 * running serve. That thread handles one connection at a time: handshake, read up to the end of
 * the headers, count the request, send a 302 to m_location, close. The test thread and the serving
 * thread share only the atomics m_stopping and m_requests; every other member is written before
 * the thread starts. The destructor stops and joins the thread before it frees the socket and the
 * OpenSSL objects.
 */
#pragma once
// An https server on 127.0.0.1 that answers every request with a redirect to a fixed location,
// with a self-signed certificate for 127.0.0.1 written to a PEM file the client can trust.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

namespace tarn::test {

class TlsRedirectServer {
public:
    // `location`: where every request is sent; `ca_path`: where the certificate goes.
    TlsRedirectServer(std::string location, const std::string& ca_path)
        : m_location(std::move(location)) {
        // The && short-circuits, so if the certificate fails no socket is opened and m_fd stays
        // -1; ready() is then false, no thread runs and url() reports port 0.
        m_ready = make_certificate(ca_path) && listen_on_loopback();
        if (m_ready)
            m_thread = std::thread([this] { serve(); });
    }
    ~TlsRedirectServer() {
        // It is set before the join; serve polls with a 50 ms timeout, so the loop sees the flag
        // within about that long once any connection in progress is finished.
        m_stopping = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
        // These OpenSSL free functions accept null, so a constructor that failed partway leaves
        // nothing for the destructor to trip over.
        SSL_CTX_free(m_ctx);
        X509_free(m_cert);
        EVP_PKEY_free(m_key);
    }
    TlsRedirectServer(const TlsRedirectServer&) = delete;
    TlsRedirectServer& operator=(const TlsRedirectServer&) = delete;

    bool ready() const { return m_ready; }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(m_port) + path;
    }
    // It counts each completed handshake, whether or not a full header block arrived before the
    // read stopped.
    int requests() const { return m_requests; }

private:
    bool make_certificate(const std::string& ca_path) {
        m_key = EVP_EC_gen("P-256");
        m_cert = X509_new();
        if (m_key == nullptr || m_cert == nullptr)
            return false;
        // Value 2 selects X.509 v3, which the extensions added below require.
        X509_set_version(m_cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(m_cert), 1);
        // It is valid from one hour before now to one hour after, which allows for small clock
        // differences with the client.
        X509_gmtime_adj(X509_getm_notBefore(m_cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(m_cert), 3600);
        X509_NAME* name = X509_get_subject_name(m_cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        // The issuer is the subject itself, which makes the certificate self-signed.
        X509_set_issuer_name(m_cert, name);
        X509_set_pubkey(m_cert, m_key);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, m_cert, m_cert, nullptr, nullptr, 0);
        const std::pair<int, const char*> extensions[] = {
            {NID_subject_alt_name, "IP:127.0.0.1"}, {NID_basic_constraints, "critical,CA:TRUE"}};
        for (const auto& [nid, value] : extensions) {
            X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            if (e == nullptr)
                return false;
            X509_add_ext(m_cert, e, -1);
            X509_EXTENSION_free(e);
        }
        if (X509_sign(m_cert, m_key, EVP_sha256()) == 0)
            return false;
        // If the PEM write fails, the context is still created, but the function returns false.
        FILE* out = std::fopen(ca_path.c_str(), "w");
        if (out == nullptr)
            return false;
        const bool written = PEM_write_X509(out, m_cert) == 1;
        std::fclose(out);
        m_ctx = SSL_CTX_new(TLS_server_method());
        return written && m_ctx != nullptr && SSL_CTX_use_certificate(m_ctx, m_cert) == 1 &&
               SSL_CTX_use_PrivateKey(m_ctx, m_key) == 1;
    }

    bool listen_on_loopback() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The address was zero-initialised, so the port is 0 and the kernel picks one; getsockname
        // reads that port back into `a`.
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_fd, 8) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return false;
        }
        m_port = ntohs(a.sin_port);
        return true;
    }

    void serve() {
        while (!m_stopping) {
            pollfd p = {m_fd, POLLIN, 0};
            // Both a timeout and a poll error go back to the loop check, so m_stopping is looked
            // at at least every 50 ms while idle.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            // A five-second receive timeout bounds the handshake and reads, so a silent client
            // cannot hold the thread, and the destructor's join, indefinitely.
            timeval tv{5, 0};
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            SSL* ssl = SSL_new(m_ctx);
            SSL_set_fd(ssl, client);
            if (SSL_accept(ssl) == 1) {
                std::string request;
                char buffer[1024];
                int n;
                // It reads until a blank line ends the headers or SSL_read returns 0 or less; the
                // request text is never parsed.
                while (request.find("\r\n\r\n") == std::string::npos &&
                       (n = SSL_read(ssl, buffer, sizeof buffer)) > 0) {
                    request.append(buffer, static_cast<size_t>(n));
                }
                ++m_requests;
                // With a zero length and Connection: close, the client expects no body and does
                // not reuse the connection.
                const std::string answer = "HTTP/1.1 302 Found\r\nLocation: " + m_location +
                                           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
                SSL_shutdown(ssl);
            }
            // This runs whether or not the handshake succeeded; the socket is closed separately
            // because SSL_set_fd does not hand the descriptor over to the SSL object.
            SSL_free(ssl);
            ::close(client);
        }
    }

    std::string m_location;
    EVP_PKEY* m_key = nullptr;
    X509* m_cert = nullptr;
    SSL_CTX* m_ctx = nullptr;
    int m_fd = -1;
    uint16_t m_port = 0;
    bool m_ready = false;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_requests{0};
    std::thread m_thread;
};

}  // namespace tarn::test
