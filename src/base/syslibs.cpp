// Stubs for the OpenSSL, libqrencode, zlib and libm functions the program calls, and the binder behind
// them.
// Each stub is one indirect jump through its slot; a slot starts at a short path that hands the
// slot to the binder, which loads the library once, looks the name up, fills the slot in and goes
// on to the function with the caller's registers as they were. A call after the first costs that
// one jump, as a call through the loader's own table did.
//
// The stubs are hidden: the libraries, once loaded, bind their calls to each other (and libssl's
// to libcrypto) within themselves, never to a stub. A function the program starts to call and
// this list lacks fails the link ("undefined reference"); add it to the list of its library.
#include "base/syslibs.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <openssl/opensslv.h>

static_assert(OPENSSL_VERSION_MAJOR == 3, "the soname below is OpenSSL 3's");

// libcrypto's functions and libssl's apart: a process that only hashes, signs or seals loads libcrypto
// alone, not libssl beside it (about 280 KB of a logged-in daemon's resident memory).
#define TARN_LIBCRYPTO_FUNCTIONS(X)                                                                      \
    X(BIO_ctrl) X(BIO_ctrl_pending) X(BIO_free) X(BIO_new_bio_pair) X(BIO_new_file) X(BIO_new_mem_buf)   \
    X(BIO_read) X(BIO_write) X(BN_CTX_free) X(BN_CTX_new) X(BN_bin2bn) X(BN_bn2binpad) X(BN_clear_free)  \
    X(BN_cmp) X(BN_is_zero) X(BN_new) X(BN_secure_new) X(BN_set_flags) X(CRYPTO_free) X(CRYPTO_memcmp)   \
    X(EC_GROUP_get0_generator) X(EC_GROUP_get0_order) X(EC_GROUP_new_by_curve_name)                     \
    X(EC_POINT_clear_free) X(EC_POINT_get_affine_coordinates) X(EC_POINT_is_at_infinity)                 \
    X(EC_POINT_is_on_curve) X(EC_POINT_mul) X(EC_POINT_new) X(EC_POINT_oct2point) X(EC_POINT_point2oct)  \
    X(ERR_clear_error) X(ERR_error_string_n) X(ERR_get_error) X(ERR_lib_error_string) X(ERR_peek_error)  \
    X(ERR_peek_last_error) X(ERR_reason_error_string) X(EVP_CIPHER_CTX_ctrl) X(EVP_CIPHER_CTX_free)      \
    X(EVP_CIPHER_CTX_new) X(EVP_CIPHER_fetch) X(EVP_DecryptFinal_ex) X(EVP_DecryptInit_ex)               \
    X(EVP_DecryptUpdate)                                                                                 \
    X(EVP_Digest) X(EVP_DigestFinal_ex) X(EVP_DigestInit_ex) X(EVP_DigestSign) X(EVP_DigestSignInit)     \
    X(EVP_DigestUpdate) X(EVP_DigestVerify) X(EVP_DigestVerifyInit) X(EVP_EncryptFinal_ex)               \
    X(EVP_EncryptInit_ex) X(EVP_EncryptUpdate) X(EVP_KDF_CTX_free) X(EVP_KDF_CTX_new) X(EVP_KDF_derive)  \
    X(EVP_KDF_fetch) X(EVP_MAC_CTX_dup) X(EVP_MAC_CTX_free) X(EVP_MAC_CTX_new)                          \
    X(EVP_MAC_fetch) X(EVP_MAC_final) X(EVP_MAC_free) X(EVP_MAC_init) X(EVP_MAC_update)                  \
    X(EVP_MD_CTX_free) X(EVP_MD_CTX_new) X(EVP_MD_fetch) X(EVP_PKEY_free)                                \
    X(EVP_PKEY_get_raw_public_key)                                                                       \
    X(EVP_PKEY_is_a) X(EVP_PKEY_new_raw_private_key) X(EVP_PKEY_new_raw_public_key)                      \
    X(EVP_sha1) X(EVP_sha256) X(HMAC) X(OPENSSL_cleanse) X(OPENSSL_thread_stop)                          \
    X(OSSL_PARAM_construct_end) X(OSSL_PARAM_construct_octet_string) X(OSSL_PARAM_construct_utf8_string) \
    X(PEM_read_bio_Parameters) X(PEM_read_bio_PrivateKey) X(PEM_read_bio_X509) X(PEM_read_bio_X509_AUX)  \
    X(RAND_bytes) X(X509_STORE_CTX_get_current_cert) X(X509_STORE_CTX_get_error_depth)                   \
    X(X509_STORE_CTX_get_ex_data) X(X509_STORE_add_cert) X(X509_VERIFY_PARAM_set1_host)                  \
    X(X509_VERIFY_PARAM_set1_ip_asc) X(X509_VERIFY_PARAM_set_hostflags) X(X509_check_host)               \
    X(X509_check_ip_asc) X(X509_free) X(X509_verify_cert_error_string) X(d2i_PrivateKey_bio)

#define TARN_LIBSSL_FUNCTIONS(X)                                                                         \
    X(SSL_CTX_clear_options) X(SSL_CTX_ctrl) X(SSL_CTX_free) X(SSL_CTX_get_cert_store)                   \
    X(SSL_CTX_get_default_passwd_cb) X(SSL_CTX_get_default_passwd_cb_userdata) X(SSL_CTX_get_ex_data)    \
    X(SSL_CTX_get_verify_callback) X(SSL_CTX_get_verify_mode) X(SSL_CTX_load_verify_locations)           \
    X(SSL_CTX_new) X(SSL_CTX_set0_tmp_dh_pkey) X(SSL_CTX_set_default_passwd_cb)                          \
    X(SSL_CTX_set_default_passwd_cb_userdata) X(SSL_CTX_set_default_verify_paths) X(SSL_CTX_set_ex_data) \
    X(SSL_CTX_set_options) X(SSL_CTX_set_verify) X(SSL_CTX_set_verify_depth) X(SSL_CTX_use_PrivateKey)   \
    X(SSL_CTX_use_PrivateKey_file) X(SSL_CTX_use_certificate) X(SSL_CTX_use_certificate_ASN1)            \
    X(SSL_CTX_use_certificate_chain_file) X(SSL_CTX_use_certificate_file) X(SSL_accept) X(SSL_connect)   \
    X(SSL_ctrl) X(SSL_free) X(SSL_get0_param) X(SSL_get_SSL_CTX) X(SSL_get_error) X(SSL_get_ex_data)     \
    X(SSL_get_ex_data_X509_STORE_CTX_idx) X(SSL_get_shutdown) X(SSL_get_verify_callback)                 \
    X(SSL_get_verify_mode) X(SSL_get_verify_result) X(SSL_new) X(SSL_read) X(SSL_set_bio)                \
    X(SSL_set_ex_data) X(SSL_set_verify) X(SSL_set_verify_depth) X(SSL_shutdown) X(SSL_write)            \
    X(TLS_client_method) X(TLS_method) X(TLS_server_method)

#define TARN_QRENCODE_FUNCTIONS(X) X(QRcode_encodeString) X(QRcode_free)

#define TARN_ZLIB_FUNCTIONS(X) X(inflate) X(inflateEnd) X(inflateInit_)

// Only the commands that rank issues or sessions call these; linked, libm was mapped and bound in
// every process, the idle daemon included (about 300 KB of its resident memory). The functions
// bound are the ones a link would bind, so every result is the same to the last bit.
#define TARN_LIBM_FUNCTIONS(X) X(exp) X(log) X(round) X(sqrt)

namespace {

struct Library {
    const char* soname;
    std::atomic<void*> handle{nullptr};
    std::once_flag once;
};

// Loading libssl loads libcrypto, its dependency; libcrypto's own entry then opens the copy already
// loaded.
constinit Library libraries[] = {{"libcrypto.so.3"}, {"libssl.so.3"}, {"libqrencode.so.4"}, {"libz.so.1"},
                                 {"libm.so.6"}};
constexpr uint64_t kLibcrypto = 0;
constexpr uint64_t kLibssl = 1;
constexpr uint64_t kQrencode = 2;
constexpr uint64_t kZlib = 3;
constexpr uint64_t kLibm = 4;

// The slot a stub jumps through, as the assembly below lays it out.
struct Slot {
    void* target;
    const char* name;
    uint64_t library;
};

[[noreturn]] void cannot_load(const char* what, const char* name, const char* why) {
    // No allocation and no formatting: this may be the first thing a thread does, in any state.
    auto put = [](const char* s) { (void)!::write(2, s, std::strlen(s)); };
    put("tarn: cannot load ");
    put(what);
    if (name) {
        put("'s ");
        put(name);
    }
    put(", which this command needs: ");
    put(why ? why : "no reason given");
    put("\n");
    ::_exit(127);
}

}  // namespace

namespace tarn {

bool openssl_loaded() {
    return libraries[kLibcrypto].handle.load(std::memory_order_acquire) != nullptr ||
           libraries[kLibssl].handle.load(std::memory_order_acquire) != nullptr;
}

}  // namespace tarn

// Called from the assembly with the slot of the function being called; returns the function.
extern "C" __attribute__((visibility("hidden"), used)) void* tarn_syslib_bind(Slot* slot) {
    Library& lib = libraries[slot->library];
    std::call_once(lib.once, [&lib] {
        void* h = ::dlopen(lib.soname, RTLD_LAZY | RTLD_LOCAL);
        if (!h) cannot_load(lib.soname, nullptr, ::dlerror());
        lib.handle.store(h, std::memory_order_release);
    });
    void* fn = ::dlsym(lib.handle.load(std::memory_order_acquire), slot->name);
    if (!fn) cannot_load(lib.soname, slot->name, ::dlerror());
    // Two threads binding one slot store the same address; a stub reading the slot sees either
    // the binder's path or the function, both of which end in the function.
    __atomic_store_n(&slot->target, fn, __ATOMIC_RELEASE);
    return fn;
}

// The binder's path, entered with the slot in %r11 (free at a call: it carries no argument) and the
// caller's arguments in their registers, %al counting vector registers for a variadic call. It
// keeps them all across the binder and jumps to the function, which returns to the caller.
asm(R"(
    .pushsection .text.tarn_syslib,"ax",@progbits
    .p2align 4
    .type tarn_syslib_trampoline, @function
tarn_syslib_trampoline:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    subq $192, %rsp
    andq $-16, %rsp
    movq %rdi, 0(%rsp)
    movq %rsi, 8(%rsp)
    movq %rdx, 16(%rsp)
    movq %rcx, 24(%rsp)
    movq %r8, 32(%rsp)
    movq %r9, 40(%rsp)
    movq %rax, 48(%rsp)
    movq %r10, 56(%rsp)
    movaps %xmm0, 64(%rsp)
    movaps %xmm1, 80(%rsp)
    movaps %xmm2, 96(%rsp)
    movaps %xmm3, 112(%rsp)
    movaps %xmm4, 128(%rsp)
    movaps %xmm5, 144(%rsp)
    movaps %xmm6, 160(%rsp)
    movaps %xmm7, 176(%rsp)
    movq %r11, %rdi
    call tarn_syslib_bind
    movq %rax, %r11
    movq 0(%rsp), %rdi
    movq 8(%rsp), %rsi
    movq 16(%rsp), %rdx
    movq 24(%rsp), %rcx
    movq 32(%rsp), %r8
    movq 40(%rsp), %r9
    movq 48(%rsp), %rax
    movq 56(%rsp), %r10
    movaps 64(%rsp), %xmm0
    movaps 80(%rsp), %xmm1
    movaps 96(%rsp), %xmm2
    movaps 112(%rsp), %xmm3
    movaps 128(%rsp), %xmm4
    movaps 144(%rsp), %xmm5
    movaps 160(%rsp), %xmm6
    movaps 176(%rsp), %xmm7
    movq %rbp, %rsp
    .cfi_def_cfa_register %rsp
    popq %rbp
    .cfi_def_cfa_offset 8
    jmp *%r11
    .cfi_endproc
    .size tarn_syslib_trampoline, . - tarn_syslib_trampoline
    .popsection
)");

// One function's stub, its binder path, its slot and its name.
#define TARN_SYSLIB_STUB(library, name)                                        \
    asm(".pushsection .text.tarn_syslib,\"ax\",@progbits\n"                   \
        ".globl " #name "\n"                                                  \
        ".hidden " #name "\n"                                                 \
        ".type " #name ", @function\n" #name ":\n"                            \
        "    jmp *tarn_syslib_slot_" #name "(%rip)\n"                         \
        ".size " #name ", . - " #name "\n"                                    \
        "tarn_syslib_first_" #name ":\n"                                      \
        "    leaq tarn_syslib_slot_" #name "(%rip), %r11\n"                   \
        "    jmp tarn_syslib_trampoline\n"                                    \
        ".popsection\n"                                                       \
        ".pushsection .data.tarn_syslib,\"aw\",@progbits\n"                   \
        ".p2align 3\n"                                                        \
        "tarn_syslib_slot_" #name ":\n"                                       \
        "    .quad tarn_syslib_first_" #name "\n"                             \
        "    .quad tarn_syslib_name_" #name "\n"                              \
        "    .quad " #library "\n"                                            \
        ".popsection\n"                                                       \
        ".pushsection .rodata.tarn_syslib,\"a\",@progbits\n"                  \
        "tarn_syslib_name_" #name ":\n"                                       \
        "    .asciz \"" #name "\"\n"                                          \
        ".popsection\n");
#define TARN_LIBCRYPTO_STUB(name) TARN_SYSLIB_STUB(0, name)
#define TARN_LIBSSL_STUB(name) TARN_SYSLIB_STUB(1, name)
#define TARN_QRENCODE_STUB(name) TARN_SYSLIB_STUB(2, name)
#define TARN_ZLIB_STUB(name) TARN_SYSLIB_STUB(3, name)
#define TARN_LIBM_STUB(name) TARN_SYSLIB_STUB(4, name)
static_assert(kLibcrypto == 0 && kLibssl == 1 && kQrencode == 2 && kZlib == 3 && kLibm == 4,
              "the stubs name the libraries by these numbers");
TARN_LIBCRYPTO_FUNCTIONS(TARN_LIBCRYPTO_STUB)
TARN_LIBSSL_FUNCTIONS(TARN_LIBSSL_STUB)
TARN_QRENCODE_FUNCTIONS(TARN_QRENCODE_STUB)
TARN_ZLIB_FUNCTIONS(TARN_ZLIB_STUB)
TARN_LIBM_FUNCTIONS(TARN_LIBM_STUB)
