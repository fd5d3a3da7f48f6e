// The floor of the start-up benchmark: a program that does nothing, linked the way `tarn` is and
// against the same system libraries, so that it pays what the loader costs and nothing else.
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <qrencode.h>

int main(int argc, char**) {
    // Never true: naming one function of each library keeps them all among the program's libraries.
    if (argc < 0)
        return OPENSSL_init_ssl(0, nullptr) + int(OpenSSL_version_num()) + (QRcode_APIVersionString() != nullptr);
    return 0;
}
