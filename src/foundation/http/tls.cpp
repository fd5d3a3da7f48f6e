/*
 * Keeps one client TLS context for the process and prepares each connection's handle with the peer
 * to expect. The context demands a valid certificate chain, while the match against a particular
 * host comes from tls_expect_host, which therefore has to run before the handshake.
 */
#include "foundation/http/tls.hpp"

#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace tarn {

namespace ssl = boost::asio::ssl;

ssl::context& tls_client_context() {
    // The context is never deleted, so connections closing during static destruction can still use
    // it.
    static ssl::context* ctx = [] {
        auto* c = new ssl::context(ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(c->native_handle(), TLS1_3_VERSION);
        // OpenSSL's default paths honour SSL_CERT_FILE / SSL_CERT_DIR, else the system store.
        boost::system::error_code ec;
        c->set_default_verify_paths(ec);
        c->set_verify_mode(ssl::verify_peer);
        return c;
    }();
    return *ctx;
}

Result<void> tls_expect_host(SSL* ssl, const std::string& host) {
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address(host, ec);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (!ec) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
            return failf("cannot check the certificate of {}", host);
        return {};
    }
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return failf("cannot send the server name {}", host);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1)
        return failf("cannot check the certificate of {}", host);
    return {};
}

}  // namespace tarn
