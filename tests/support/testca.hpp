// A throw-away certificate authority for TLS tests, made at test time with the `openssl` command:
// a CA certificate (trust it by pointing SSL_CERT_FILE at `cert`) and server certificates it
// signs, with the subject alternative names a test asks for.
#pragma once

#include <filesystem>
#include <string>

namespace tarn::test {

struct TestAuthority {
    std::filesystem::path dir;
    std::filesystem::path cert;  // PEM, the trust anchor
    std::filesystem::path key;
};

struct ServerCert {
    std::filesystem::path cert;  // PEM
    std::filesystem::path key;   // PEM
};

// Creates the authority in `dir`; throws when openssl fails.
TestAuthority make_test_authority(const std::filesystem::path& dir);
// Issues a server certificate named `name` (file stem) for `san`, e.g. "IP:127.0.0.1,DNS:localhost".
ServerCert issue_server_cert(const TestAuthority& ca, const std::string& name, const std::string& san);

}  // namespace tarn::test
