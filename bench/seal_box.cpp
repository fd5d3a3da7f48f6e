// Sealing and opening boxes against the earlier way of doing it, kept here as the baseline: a box
// that drew its nonce from the crypto library's generator, made a cipher context for itself, built
// its additional data in a vector and copied the tag. Both make the same format; each round checks
// that a box of either opens with the other.
//
// Rows: a 300-byte and a 64 KiB box, sealed and opened back to back ("warm"), and a 300-byte box
// after the caches have been walked over by 16 MiB of other work ("cold"), as a daemon's thread
// meets a box between other jobs. Baseline and current run in turn, op for op, round after round;
// each row prints the median microseconds per op of each and their ratio.
//
//     build/release/bench_seal_box [ROUNDS] [ROW]    (default 31 rounds; ROW picks rows by a word
//                                                   of their name, e.g. "warm")
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/e2e.hpp"

namespace {

using tarn::Bytes;
using tarn::E2eError;
using tarn::E2eErrorKind;
using tarn::E2eResult;
using tarn::kSealNonceLen;
using tarn::kSealOverhead;
using tarn::kSealTagLen;
using tarn::kSealVersion;

// ---- the baseline, as it was ----

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const EVP_CIPHER* before_gcm() {
    static const EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

Bytes before_aad(std::string_view context) {
    Bytes aad;
    aad.reserve(1 + context.size());
    aad.push_back(kSealVersion);
    aad.insert(aad.end(), context.begin(), context.end());
    return aad;
}

E2eResult<Bytes> before_seal(std::span<const uint8_t> key, std::span<const uint8_t> plaintext,
                             std::string_view context) {
    Bytes out;
    out.reserve(plaintext.size() + kSealOverhead);
    out.resize(1 + kSealNonceLen);
    out[0] = kSealVersion;
    const E2eError internal{E2eErrorKind::RandomFailure};
    if (RAND_bytes(out.data() + 1, int(kSealNonceLen)) != 1) return std::unexpected(internal);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), before_gcm(), nullptr, key.data(), out.data() + 1) != 1)
        return std::unexpected(internal);
    Bytes aad = before_aad(context);
    int n = 0;
    if (EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), int(aad.size())) != 1) return std::unexpected(internal);
    size_t at = out.size();
    out.resize(at + plaintext.size() + kSealTagLen);
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx.get(), out.data() + at, &n, plaintext.data(), int(plaintext.size())) != 1)
        return std::unexpected(internal);
    at += plaintext.size();
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + at, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kSealTagLen), out.data() + at) != 1)
        return std::unexpected(internal);
    return out;
}

E2eResult<Bytes> before_open(std::span<const uint8_t> key, std::span<const uint8_t> box, std::string_view context) {
    const E2eError failed{E2eErrorKind::DecryptionFailed};
    if (box.size() < kSealOverhead || box[0] != kSealVersion) return std::unexpected(failed);
    auto nonce = box.subspan(1, kSealNonceLen);
    auto body = box.subspan(1 + kSealNonceLen);
    auto ciphertext = body.first(body.size() - kSealTagLen);
    Bytes tag(body.end() - kSealTagLen, body.end());
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), before_gcm(), nullptr, key.data(), nonce.data()) != 1)
        return std::unexpected(failed);
    Bytes aad = before_aad(context);
    int n = 0;
    if (EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), int(aad.size())) != 1) return std::unexpected(failed);
    Bytes plain(ciphertext.size());
    if (!ciphertext.empty() &&
        EVP_DecryptUpdate(ctx.get(), plain.data(), &n, ciphertext.data(), int(ciphertext.size())) != 1)
        return std::unexpected(failed);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kSealTagLen), tag.data()) != 1)
        return std::unexpected(failed);
    uint8_t tail[16];
    if (EVP_DecryptFinal_ex(ctx.get(), tail, &n) != 1) return std::unexpected(failed);
    return plain;
}

// ---- the bench ----

using Seal = std::function<E2eResult<Bytes>(std::span<const uint8_t>, std::span<const uint8_t>, std::string_view)>;
using Open = Seal;

struct Side {
    const char* name;
    Seal seal;
    Open open;
};

const std::string kContext = "tarnkit/e2ee/session-dek/v2:s-0123456789:chat";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "bench_seal_box: %s\n", what);
    std::exit(1);
}

// Walks a buffer far larger than the caches, as other work between two boxes would.
void evict(std::vector<uint8_t>& junk) {
    for (size_t i = 0; i < junk.size(); i += 64) junk[i] = uint8_t(junk[i] + 1);
    benchmark::ClobberMemory();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Row {
    const char* name;
    size_t size;
    bool cold;
    int ops;  // per round and side
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;
    const Bytes key = tarn::random_bytes(32);
    const Side sides[2] = {{"baseline", before_seal, before_open}, {"current", tarn::e2e_seal, tarn::e2e_open}};
    const Row rows[] = {
        {"300 B warm", 300, false, 2000},
        {"64 KiB warm", 64 * 1024, false, 200},
        {"300 B cold", 300, true, 100},
    };
    std::vector<uint8_t> junk;

    std::printf("%-12s %-5s %12s %12s %8s\n", "box", "op", "baseline us", "current us", "ratio");
    const std::string only = argc > 2 ? argv[2] : "";
    for (const Row& row : rows) {
        if (!std::string(row.name).contains(only)) continue;
        if (row.cold) junk.assign(16 << 20, 1);
        Bytes plain(row.size);
        for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 131 + 7);
        std::vector<double> seal_us[2], open_us[2];
        for (int r = 0; r < rounds; ++r) {
            // Each side's box must open with the other's code and give back the plaintext.
            for (int s = 0; s < 2; ++s) {
                auto box = sides[s].seal(key, plain, kContext);
                if (!box) fail("seal failed");
                auto back = sides[1 - s].open(key, *box, kContext);
                if (!back || *back != plain) fail("a box did not open with the other side's code");
            }
            for (int s = 0; s < 2; ++s) {
                const int which = (r + s) % 2;
                const Side& side = sides[which];
                double seal_total = 0, open_total = 0;
                for (int i = 0; i < row.ops; ++i) {
                    if (row.cold) evict(junk);
                    auto t0 = std::chrono::steady_clock::now();
                    auto box = side.seal(key, plain, kContext);
                    auto t1 = std::chrono::steady_clock::now();
                    benchmark::DoNotOptimize(box);
                    if (row.cold) evict(junk);
                    auto t2 = std::chrono::steady_clock::now();
                    auto back = side.open(key, *box, kContext);
                    auto t3 = std::chrono::steady_clock::now();
                    benchmark::DoNotOptimize(back);
                    seal_total += std::chrono::duration<double, std::micro>(t1 - t0).count();
                    open_total += std::chrono::duration<double, std::micro>(t3 - t2).count();
                }
                seal_us[which].push_back(seal_total / row.ops);
                open_us[which].push_back(open_total / row.ops);
            }
        }
        const double sb = median(seal_us[0]), sc = median(seal_us[1]);
        const double ob = median(open_us[0]), oc = median(open_us[1]);
        std::printf("%-12s %-5s %12.2f %12.2f %7.2fx\n", row.name, "seal", sb, sc, sc / sb);
        std::printf("%-12s %-5s %12.2f %12.2f %7.2fx\n", row.name, "open", ob, oc, oc / ob);
    }
    std::printf("(%d rounds; ratio = current / baseline, medians)\n", rounds);
    return 0;
}
