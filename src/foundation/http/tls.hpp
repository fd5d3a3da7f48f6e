// The TLS client settings every outbound connection uses: TLS 1.2 and 1.3, the system trust store
// (or the file named by OpenSSL's standard SSL_CERT_FILE, which tests point at a test authority),
// peer verification always on. Host-name checking is set per connection with tls_expect_host.
// The context is built once and shared; it is thread-safe after construction.
#pragma once

#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "base/result.hpp"

namespace tarn {

boost::asio::ssl::context& tls_client_context();

// Sets the server name indication and the host name the certificate must match on one stream's
// native handle (an IP literal is matched as an address and sent without SNI).
Result<void> tls_expect_host(SSL* ssl, const std::string& host);

}  // namespace tarn
