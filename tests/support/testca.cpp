/*
 * Runs the openssl command once to make a self-signed authority, and twice per server certificate:
 * for a key with its signing request, then for the signature by the authority's key.
 */
#include "support/testca.hpp"

#include <stdexcept>

#include "support/testing.hpp"

namespace tarn::test {

namespace fs = std::filesystem;

namespace {

void openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    auto r = run_process(args);
    if (r.exit_code != 0) throw std::runtime_error("openssl " + args[1] + " failed: " + r.err);
}

}  // namespace

TestAuthority make_test_authority(const fs::path& dir) {
    TestAuthority ca{dir, dir / "ca.pem", dir / "ca.key"};
    // -nodes leaves the key unencrypted, so signing with it later needs no passphrase.
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             ca.key, "-out", ca.cert, "-days", "2", "-subj", "/CN=tarn test authority", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    return ca;
}

// Files are named after `name` inside the authority's directory, so "ca" would overwrite the
// authority's own certificate and key.
ServerCert issue_server_cert(const TestAuthority& ca, const std::string& name, const std::string& san) {
    ServerCert sc{ca.dir / (name + ".pem"), ca.dir / (name + ".key")};
    fs::path csr = ca.dir / (name + ".csr"), ext = ca.dir / (name + ".ext");
    // `x509 -req` does not copy extensions from a request by default; the alternative names reach
    // the certificate through this file.
    write_file(ext, "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", sc.key, "-out",
             csr, "-subj", "/CN=" + name});
    openssl({"x509", "-req", "-in", csr, "-CA", ca.cert, "-CAkey", ca.key, "-CAcreateserial", "-out", sc.cert,
             "-days", "2", "-extfile", ext});
    return sc;
}

}  // namespace tarn::test
