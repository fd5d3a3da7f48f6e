#include "foundation/credentials/keywrap.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <map>
#include <memory>
#include <mutex>

#include "base/digest.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "foundation/config.hpp"
#include "foundation/e2e.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"

namespace tarn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKeywrapInfo = "tarnkit/e2ee/keywrap/v1";
constexpr const char* kDeviceKeyFile = "device-identity.key";

struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Point = std::unique_ptr<EC_POINT, PointFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

// The curve, built once for the process and kept to its end: building it afresh took a good part of
// each wrap. The library only reads a group in the calls below, so every thread may use it at once.
const EC_GROUP* p256() {
    static const EC_GROUP* const group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    return group;
}

// HKDF, looked up in the provider once rather than at every derivation.
EVP_KDF* hkdf() {
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    return kdf;
}

// The point of a 65-byte uncompressed key, when it is one and lies on the curve.
Point point_from_public(const EC_GROUP* g, std::span<const uint8_t> pub, BN_CTX* ctx) {
    if (pub.size() != kP256PublicLen || pub[0] != 0x04) return nullptr;
    Point p(EC_POINT_new(g));
    if (!p || EC_POINT_oct2point(g, p.get(), pub.data(), pub.size(), ctx) != 1) return nullptr;
    if (EC_POINT_is_at_infinity(g, p.get()) || EC_POINT_is_on_curve(g, p.get(), ctx) != 1) return nullptr;
    return p;
}

// ECDH: the X coordinate of scalar * peer, 32 bytes big-endian.
std::optional<std::array<uint8_t, 32>> ecdh_x(const DevicePrivateKey& own, const EC_GROUP* g, const EC_POINT* peer,
                                              BN_CTX* ctx) {
    Bn d(BN_secure_new());
    Point s(EC_POINT_new(g));
    Bn x(BN_new());
    if (!d || !s || !x || !BN_bin2bn(own.scalar.data(), int(own.scalar.size()), d.get())) return std::nullopt;
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    if (EC_POINT_mul(g, s.get(), nullptr, peer, d.get(), ctx) != 1 || EC_POINT_is_at_infinity(g, s.get()))
        return std::nullopt;
    if (EC_POINT_get_affine_coordinates(g, s.get(), x.get(), nullptr, ctx) != 1) return std::nullopt;
    std::array<uint8_t, 32> out{};
    if (BN_bn2binpad(x.get(), out.data(), int(out.size())) != int(out.size())) return std::nullopt;
    return out;
}

// HKDF-SHA-256 with an empty salt and info "tarnkit/e2ee/keywrap/v1:<context>".
std::optional<std::array<uint8_t, 32>> wrapping_key(std::span<const uint8_t> secret, std::string_view context) {
    std::string info = fmt::format("{}:{}", kKeywrapInfo, context);
    EVP_KDF* kdf = hkdf();
    if (!kdf) return std::nullopt;
    EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
    if (!kctx) return std::nullopt;
    char digest[] = "SHA256";
    // No salt parameter: HKDF then extracts with a hash-length string of zeros, which is what an
    // empty salt means.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("digest", digest, 0),
        OSSL_PARAM_construct_octet_string("key", const_cast<uint8_t*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string("info", info.data(), info.size()),
        OSSL_PARAM_construct_end(),
    };
    std::array<uint8_t, 32> out{};
    int rc = EVP_KDF_derive(kctx, out.data(), out.size(), params);
    EVP_KDF_CTX_free(kctx);
    if (rc != 1) return std::nullopt;
    return out;
}

std::string not_valid_hex(const fs::path& path) {
    return fmt::format("{} is not valid hex — refusing to silently replace it", path.string());
}

// Reads and checks the key file. Nothing when it does not exist.
Result<std::optional<DevicePrivateKey>> read_device_key(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<DevicePrivateKey>();
        return fail(Error::from_errno());
    }
    std::string text;
    char buf[512];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) text.append(buf, size_t(n));
        else if (n < 0 && errno == EINTR) continue;
        else if (n < 0) {
            Error e = Error::from_errno();
            ::close(fd);
            OPENSSL_cleanse(text.data(), text.size());
            return fail(e);
        } else break;
    }
    ::close(fd);
    Wipe<std::string> wipe_text{text};
    auto raw = hex_decode(trim(text));
    if (!raw) return fail(not_valid_hex(path));
    Wipe<Bytes> wipe_raw{*raw};
    auto key = device_key_from_scalar(*raw);
    if (!key) return failf("{}: {}", path.string(), key.error().message());
    return std::optional<DevicePrivateKey>(*key);
}

// Publishes a new key file only if none exists, and only whole: the hex goes to a private
// temporary file which is then hard-linked to the final name. link() fails when the name exists,
// so of two processes creating the key at once exactly one wins, and the loser (which then reads
// the winner's file) never sees a file that is empty or half-written. Returns false when another
// process won.
Result<bool> publish_device_key(const fs::path& path, std::string_view hex) {
    fs::path tmp = path.parent_path() /
                   fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(), hex_lower(random_bytes(6)));
    auto w = plat::write_private_file(tmp, hex);
    // Flushed before it gets its real name: a crash must not leave an empty key file, which
    // would then be refused (and never replaced) on every later start.
    if (w) {
        int fd = ::open(tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) w = fail(Error::from_errno());
        if (fd >= 0) ::close(fd);
    }
    if (!w) {
        ::unlink(tmp.c_str());
        return fail(w.error());
    }
    int rc = ::link(tmp.c_str(), path.c_str());
    int err = errno;
    ::unlink(tmp.c_str());
    if (rc == 0) return true;
    if (err == EEXIST) return false;
    return fail(Error::from_errno(err));
}

}  // namespace

DevicePrivateKey::~DevicePrivateKey() { OPENSSL_cleanse(scalar.data(), scalar.size()); }

std::string KeyWrapError::message() const {
    switch (kind) {
    case KeyWrapErrorKind::BadPublicKey:
        return fmt::format("device public key must be {} uncompressed bytes (0x04-prefixed)", kP256PublicLen);
    case KeyWrapErrorKind::BadPrivateKey: return "invalid P-256 private key";
    case KeyWrapErrorKind::BadDekLength: return fmt::format("DEK must be {} bytes, got {}", kDekLen, length);
    case KeyWrapErrorKind::TooShort: return fmt::format("wrapped key too short ({} bytes)", length);
    case KeyWrapErrorKind::UnsupportedVersion: return fmt::format("unsupported wrapped-key version 0x{:02x}", byte);
    case KeyWrapErrorKind::MissingContext: return "context is required (it binds the wrap to its purpose)";
    case KeyWrapErrorKind::UnwrapFailed: return "unwrap failed (wrong device, wrong context, or tampered blob)";
    }
    return "key wrap error";
}

KeyWrapResult<DevicePrivateKey> device_key_from_scalar(std::span<const uint8_t> scalar) {
    const KeyWrapError bad{KeyWrapErrorKind::BadPrivateKey};
    if (scalar.size() < 24 || scalar.size() > kP256ScalarLen) return std::unexpected(bad);
    DevicePrivateKey key;
    std::copy(scalar.begin(), scalar.end(), key.scalar.begin() + (kP256ScalarLen - scalar.size()));

    const EC_GROUP* g = p256();
    BnCtx ctx(BN_CTX_new());
    Bn d(BN_secure_new());
    Point pub(g ? EC_POINT_new(g) : nullptr);
    if (!g || !ctx || !d || !pub || !BN_bin2bn(key.scalar.data(), int(key.scalar.size()), d.get()))
        return std::unexpected(bad);
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(g)) >= 0) return std::unexpected(bad);
    // The generator goes in as an ordinary point: the library's fixed-base path reads a table of
    // 150 KB, which a daemon would then keep resident for the one multiplication it makes at start.
    // The point is the same; the variable-base path is constant-time too (it is ECDH's).
    if (EC_POINT_mul(g, pub.get(), nullptr, EC_GROUP_get0_generator(g), d.get(), ctx.get()) != 1 ||
        EC_POINT_point2oct(g, pub.get(), POINT_CONVERSION_UNCOMPRESSED, key.public_key.data(),
                           key.public_key.size(), ctx.get()) != kP256PublicLen)
        return std::unexpected(bad);
    return key;
}

DevicePrivateKey device_key_generate() {
    // Rejection sampling: a random 32-byte string is a valid scalar except with probability
    // about 2^-32.
    std::array<uint8_t, kP256ScalarLen> raw{};
    Wipe<std::array<uint8_t, kP256ScalarLen>> wipe{raw};
    for (;;) {
        Bytes fresh = random_bytes(raw.size());
        std::copy(fresh.begin(), fresh.end(), raw.begin());
        OPENSSL_cleanse(fresh.data(), fresh.size());
        if (auto key = device_key_from_scalar(raw)) return *key;
    }
}

Bytes device_public_key(const DevicePrivateKey& key) { return Bytes(key.public_key.begin(), key.public_key.end()); }

KeyWrapResult<Bytes> mesh_call_key_wrap(std::span<const uint8_t> recipient_public, std::span<const uint8_t> key,
                                        std::string_view context) {
    if (context.empty()) return std::unexpected(KeyWrapError{KeyWrapErrorKind::MissingContext});
    const KeyWrapError bad_pub{KeyWrapErrorKind::BadPublicKey};
    if (key.size() != kDekLen) return std::unexpected(KeyWrapError{KeyWrapErrorKind::BadDekLength, key.size()});
    const EC_GROUP* g = p256();
    BnCtx ctx(BN_CTX_new());
    if (!g || !ctx) return std::unexpected(bad_pub);
    Point peer = point_from_public(g, recipient_public, ctx.get());
    if (!peer) return std::unexpected(bad_pub);

    DevicePrivateKey eph = device_key_generate();
    auto secret = ecdh_x(eph, g, peer.get(), ctx.get());
    if (!secret) return std::unexpected(bad_pub);
    Wipe<std::array<uint8_t, 32>> wipe_secret{*secret};
    auto wk = wrapping_key(*secret, context);
    if (!wk) return std::unexpected(KeyWrapError{KeyWrapErrorKind::UnwrapFailed});
    Wipe<std::array<uint8_t, 32>> wipe_wk{*wk};
    auto box = e2e_seal(*wk, key, context);
    if (!box) return std::unexpected(KeyWrapError{KeyWrapErrorKind::UnwrapFailed});

    Bytes out;
    out.reserve(box->size() + 1 + kP256PublicLen);
    out.push_back(kWrapVersion);
    out.insert(out.end(), eph.public_key.begin(), eph.public_key.end());
    out.insert(out.end(), box->begin(), box->end());
    return out;
}

KeyWrapResult<Bytes> key_unwrap(const DevicePrivateKey& device, std::span<const uint8_t> wrapped,
                                std::string_view context) {
    if (wrapped.size() <= 1 + kP256PublicLen)
        return std::unexpected(KeyWrapError{KeyWrapErrorKind::TooShort, wrapped.size()});
    if (wrapped[0] != kWrapVersion)
        return std::unexpected(KeyWrapError{KeyWrapErrorKind::UnsupportedVersion, 0, wrapped[0]});
    const KeyWrapError bad_pub{KeyWrapErrorKind::BadPublicKey};
    const KeyWrapError failed{KeyWrapErrorKind::UnwrapFailed};
    const EC_GROUP* g = p256();
    BnCtx ctx(BN_CTX_new());
    if (!g || !ctx) return std::unexpected(failed);
    Point eph = point_from_public(g, wrapped.subspan(1, kP256PublicLen), ctx.get());
    if (!eph) return std::unexpected(bad_pub);
    auto secret = ecdh_x(device, g, eph.get(), ctx.get());
    if (!secret) return std::unexpected(failed);
    Wipe<std::array<uint8_t, 32>> wipe_secret{*secret};
    auto wk = wrapping_key(*secret, context);
    if (!wk) return std::unexpected(failed);
    Wipe<std::array<uint8_t, 32>> wipe_wk{*wk};
    auto plain = e2e_open(*wk, wrapped.subspan(1 + kP256PublicLen), context);
    if (!plain) return std::unexpected(failed);
    return std::move(*plain);
}

std::string key_fingerprint(std::span<const uint8_t> bytes) {
    const auto digest = sha256(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    std::string out;
    out.reserve(39);
    for (int i = 0; i < 16; i += 2) {
        if (i) out.push_back('-');
        out += fmt_hex_byte(digest[i]);
        out += fmt_hex_byte(digest[i + 1]);
    }
    return out;
}

std::optional<std::array<uint8_t, 32>> key32_from_vec(Bytes& v) {
    Wipe<Bytes> wipe{v};
    if (v.size() != 32) return std::nullopt;
    std::array<uint8_t, 32> out{};
    std::copy(v.begin(), v.end(), out.begin());
    return out;
}

Result<DevicePrivateKey> device_identity_key() { return device_identity_key_at(home_dir()); }

namespace {
// Keys already read, by state directory; the lock is held for one look-up or insert.
std::mutex g_device_keys_mu;
std::map<fs::path, DevicePrivateKey> g_device_keys;
// Held on the blocking pool across a read, so that each directory is read once.
std::mutex g_device_load_mu;

std::optional<DevicePrivateKey> device_key_kept(const fs::path& dir) {
    std::lock_guard lk(g_device_keys_mu);
    auto it = g_device_keys.find(dir);
    if (it == g_device_keys.end()) return std::nullopt;
    return it->second;
}
}  // namespace

asio::awaitable<Result<DevicePrivateKey>> device_identity_key_cached() {
    fs::path dir = home_dir();
    if (auto kept = device_key_kept(dir)) co_return *kept;
    co_return co_await run_blocking([&dir]() -> Result<DevicePrivateKey> {
        std::lock_guard load(g_device_load_mu);
        if (auto kept = device_key_kept(dir)) return *kept;
        auto key = device_identity_key_at(dir);
        if (key) {
            std::lock_guard lk(g_device_keys_mu);
            g_device_keys.emplace(dir, *key);
        }
        return key;
    });
}

Result<DevicePrivateKey> device_identity_key_at(const fs::path& state_dir) {
    fs::path path = state_dir / kDeviceKeyFile;
    // Two rounds: when another process publishes the key between our read and our create, the
    // second read returns its key.
    for (int round = 0; round < 2; ++round) {
        auto existing = read_device_key(path);
        if (!existing) return fail(existing.error());
        if (*existing) return **existing;

        std::error_code ec;
        if (!fs::exists(state_dir, ec)) {
            if (auto made = plat::create_private_dir_all(state_dir); !made) return fail(made.error());
        }
        DevicePrivateKey key = device_key_generate();
        std::string hex = hex_lower(key.scalar);
        Wipe<std::string> wipe_hex{hex};
        auto won = publish_device_key(path, hex);
        if (!won) return fail(won.error());
        if (*won) return key;
    }
    return failf("{}: could not be read back after another process created it", path.string());
}

}  // namespace tarn
