/*
 * Seals and wraps keys in C++ and checks the results against a Python script, so that a mistake
 * made alike in both directions of the C++ code still shows. The Seal tests cover the box itself:
 * version byte, nonce, context binding, error texts, and state kept between boxes, threads and
 * forks. The KeyWrap tests build on that box, putting an ephemeral public key in front of it. The
 * DeviceKey tests cover the stored private key that unwraps, each in a temporary directory of its
 * own. Python is handed bytes as lowercase hex arguments and answers on standard output.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "foundation/e2e.hpp"
#include "foundation/credentials/keywrap.hpp"
#include "base/text.hpp"
#include "support/forked.hpp"
#include "support/testing.hpp"

namespace tarn {
namespace {

// The independent Python implementation of the same formats (python3-cryptography).
test::ProcessResult py(std::vector<std::string> args) {
    // The script goes in front of the caller's own arguments, so tests name only the subcommand
    // and its operands.
    args.insert(args.begin(), {"/usr/bin/python3", test::source_dir() + "/tests/standins/e2e_box.py"});
    return test::run_process(args);
}

// A failed run is recorded but the test goes on, because ASSERT cannot be used in a function that
// returns a value. Trimming drops the newline Python prints, so the result compares exactly with
// hex_lower output.
std::string py_ok(std::vector<std::string> args) {
    auto r = py(std::move(args));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return std::string(trim(r.out));
}

// Only for text known to be valid hex: the result is dereferenced without a check.
Bytes unhex(std::string_view s) { return *hex_decode(s); }

const Bytes kKey = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

TEST(Seal, RoundTripAndFormat) {
    for (const std::string& plain : std::vector<std::string>{"", "x", std::string(1000, 'q')}) {
        auto box = e2e_seal(kKey, as_bytes(plain), "ctx");
        ASSERT_TRUE(box);
        // The overhead does not depend on the text, so sealing "" gives a box of exactly
        // kSealOverhead bytes, which must still open.
        ASSERT_EQ(box->size(), plain.size() + kSealOverhead);
        EXPECT_EQ((*box)[0], 0x01);
        auto back = e2e_open(kKey, *box, "ctx");
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(as_text(*back), plain);
    }
    // Fresh nonce every seal.
    EXPECT_NE(*e2e_seal(kKey, as_bytes("same"), "c"), *e2e_seal(kKey, as_bytes("same"), "c"));
}

TEST(Seal, EveryOpenFailureHasItsText) {
    const Bytes box = *e2e_seal(kKey, as_bytes("secret payload"), "a");
    // Flipping the lowest bit turns the version byte 0x01 into 0x00, which is why the "bad
    // version" case expects 0x00 in its text.
    auto flip = [&](size_t at) {
        Bytes b = box;
        b[at] ^= 0x01;
        return b;
    };
    Bytes other_key = kKey;
    other_key[0] ^= 0xff;
    const std::string decrypt = "e2e decryption failed (wrong key, wrong context, or tampered payload)";
    // The first five cases share one text: a caller cannot tell a wrong key from a wrong context
    // or a changed byte. The others are refused for their form, and each text carries the value
    // found. The empty box must be reported by length, as it has no version byte to read.
    struct Case {
        const char* name;
        Bytes key, box;
        std::string context, text;
    } cases[] = {
        {"wrong context", kKey, box, "b", decrypt},
        {"wrong key", other_key, box, "a", decrypt},
        {"tampered nonce", kKey, flip(1), "a", decrypt},
        {"tampered ciphertext", kKey, flip(14), "a", decrypt},
        {"tampered tag", kKey, flip(box.size() - 1), "a", decrypt},
        {"bad version", kKey, flip(0), "a", "unsupported e2e envelope version 0x00"},
        {"truncated to 28", kKey, Bytes(box.begin(), box.begin() + 28), "a", "envelope too short (28 bytes)"},
        {"empty", kKey, Bytes{}, "a", "envelope too short (0 bytes)"},
        {"short key", Bytes(31, 7), box, "a", "key must be 32 bytes (AES-256), got 31"},
    };
    for (const auto& c : cases) {
        auto r = e2e_open(c.key, c.box, c.context);
        // Has to stop the test here, since error() may not be called on a result that holds a
        // value.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.text) << c.name;
    }
    Bytes v2 = box;
    v2[0] = 0xab;
    EXPECT_EQ(e2e_open(kKey, v2, "a").error().message(), "unsupported e2e envelope version 0xab");
    EXPECT_EQ(e2e_seal(Bytes(31, 7), as_bytes("x"), "a").error().message(), "key must be 32 bytes (AES-256), got 31");
    EXPECT_EQ(E2eError{E2eErrorKind::NotJson}.message(), "e2e payload decrypted but is not valid JSON");
}

TEST(Seal, InteroperatesWithThePythonImplementation) {
    // The first context holds a non-ASCII letter, so both sides must bind the same UTF-8 bytes;
    // the second checks that an empty context means the same to both.
    for (const std::string& ctx : {std::string("tarnkit/e2ee/session-dek/v2:s-1 é"), std::string()})
    for (const std::string& plain : std::vector<std::string>{"", "hello, world", std::string(300, '\x7f')}) {
        // C++ seals, Python opens.
        Bytes box = *e2e_seal(kKey, as_bytes(plain), ctx);
        // For the empty text both sides of this comparison are "", so it is the exit code check in
        // py_ok that tells a real open from a failed one.
        EXPECT_EQ(py_ok({"open", hex_lower(kKey), ctx, hex_lower(box)}), hex_lower(as_bytes(plain)));
        // Python seals, C++ opens.
        Bytes pybox = unhex(py_ok({"seal", hex_lower(kKey), ctx, hex_lower(as_bytes(plain))}));
        auto opened = e2e_open(kKey, pybox, ctx);
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(as_text(*opened), plain);
        EXPECT_FALSE(e2e_open(kKey, pybox, ctx + "x"));
    }
    // The other side refuses a box under another context with the same text.
    Bytes box = *e2e_seal(kKey, as_bytes("x"), "a");
    // Called through py and not py_ok, because exit code 1 is the expected outcome.
    auto r = py({"open", hex_lower(kKey), "b", hex_lower(box)});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(trim(r.err), "e2e decryption failed (wrong key, wrong context, or tampered payload)");
}

// Each thread keeps its cipher state from box to box: every box must take its own key and nonce
// into it, and a failed box must leave nothing behind that a later one would use.
TEST(Seal, EachBoxTakesItsOwnKeyWhateverCameBefore) {
    Bytes key_b = kKey;
    // One bit of the last byte is the whole difference between the keys, so a key taken in only
    // partly would let the wrong one open a box.
    key_b[31] ^= 0x80;
    for (int round = 0; round < 3; ++round) {
        // 15, 16 and 17 lie around the 16-byte AES block, 0 leaves nothing but the overhead, and
        // 4099 runs over many blocks.
        for (size_t size : {0u, 1u, 15u, 16u, 17u, 300u, 4096u + 3}) {
            const std::string plain(size, char('a' + size % 26));
            const Bytes a = *e2e_seal(kKey, as_bytes(plain), "a");
            const Bytes b = *e2e_seal(key_b, as_bytes(plain), "b");
            // A box sealed under B right after one under A is a B box, and the other way round.
            EXPECT_EQ(as_text(*e2e_open(key_b, b, "b")), plain) << size;
            // The context is the right one here and in the next line, so only the key can cause
            // the refusal.
            EXPECT_FALSE(e2e_open(kKey, b, "b")) << size;
            EXPECT_FALSE(e2e_open(key_b, a, "a")) << size;
            EXPECT_EQ(as_text(*e2e_open(kKey, a, "a")), plain) << size;
            // A failure in the middle of a box (a tampered tag) does not spoil the next open.
            Bytes bad = a;
            // The last byte belongs to the tag at every size, even when there is no ciphertext.
            bad.back() ^= 1;
            EXPECT_FALSE(e2e_open(kKey, bad, "a")) << size;
            EXPECT_EQ(as_text(*e2e_open(kKey, a, "a")), plain) << size;
            // A box under the empty context opens under it alone.
            const Bytes none = *e2e_seal(kKey, as_bytes(plain), "");
            EXPECT_FALSE(e2e_open(kKey, none, "a")) << size;
            EXPECT_EQ(as_text(*e2e_open(kKey, none, "")), plain) << size;
        }
    }
    // Threads sealing and opening at once under keys of their own do not see each other's boxes.
    std::vector<std::string> faults(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &faults] {
            // Thread 0 uses 32 bytes of 0x01 and thread 7 uses 0x08, so no two threads share a
            // key.
            Bytes key(32, uint8_t(t + 1));
            for (int i = 0; i < 400; ++i) {
                const std::string plain = fmt::format("thread {} box {}", t, i);
                auto box = e2e_seal(key, as_bytes(plain), "ctx");
                // A failed seal is passed on as a failed open, which leaves one check for both
                // steps.
                auto back = box ? e2e_open(key, *box, "ctx") : E2eResult<Bytes>(std::unexpected(box.error()));
                if (!back || as_text(*back) != plain) faults[t] = plain;
            }
        });
    for (auto& t : threads) t.join();
    for (const auto& f : faults) EXPECT_EQ(f, "");
}

// The nonce comes from the kernel on every box, so processes forked from one that has sealed
// already never draw the same nonce.
TEST(Seal, ForkedProcessesDrawTheirOwnNonces) {
    // Seals in the parent before the fork, so the children inherit cipher state that has already
    // been used.
    ASSERT_TRUE(e2e_seal(kKey, as_bytes("warm"), "c"));
    auto nonces = test::run_forked_together(6, [](int) {
        auto box = e2e_seal(kKey, as_bytes("same"), "c");
        // The nonce follows the version byte, hence the offset of 1.
        return box ? hex_lower(std::span<const uint8_t>(*box).subspan(1, kSealNonceLen)) : "error";
    });
    // The parent draws once more after the fork and must differ from its children too: seven
    // nonces, seven distinct values.
    nonces.push_back(hex_lower(std::span<const uint8_t>(*e2e_seal(kKey, as_bytes("same"), "c")).subspan(1, kSealNonceLen)));
    std::set<std::string> distinct(nonces.begin(), nonces.end());
    EXPECT_EQ(distinct.size(), nonces.size()) << nonces[0];
    // A single "error" would still count as distinct above, so it is looked for by itself.
    EXPECT_FALSE(distinct.contains("error"));
}

TEST(KeyWrap, InteroperatesBothWays) {
    const Bytes dek = random_bytes(32);
    const std::string ctx = workspace_key_context("ws-1", 3);
    EXPECT_EQ(ctx, "tarnkit/e2ee/workspace-key/v1:ws-1:3");

    // C++ wraps for a Python device; Python unwraps.
    auto pair = split(py_ok({"keypair"}), ' ');
    // The script prints the private key, a space, then the public key: pair[1] is used to wrap and
    // pair[0] to unwrap.
    ASSERT_EQ(pair.size(), 2u);
    auto wrapped = mesh_call_key_wrap(unhex(pair[1]), dek, ctx);
    ASSERT_TRUE(wrapped) << wrapped.error().message();
    // Version byte, uncompressed ephemeral public key, then the sealed 32-byte DEK with its
    // overhead. The 0x04 expected at offset 1 is the first byte of that public key.
    EXPECT_EQ(wrapped->size(), 1 + 65 + 32 + kSealOverhead);
    EXPECT_EQ((*wrapped)[0], 0x01);
    EXPECT_EQ((*wrapped)[1], 0x04);
    EXPECT_EQ(py_ok({"unwrap", pair[0], ctx, hex_lower(*wrapped)}), hex_lower(dek));

    // Python wraps for a C++ device; C++ unwraps.
    DevicePrivateKey device = device_key_generate();
    // Both sides must derive the same public key from the scalar before a wrap made for it can
    // mean anything.
    EXPECT_EQ(py_ok({"public", hex_lower(device.scalar)}), hex_lower(device_public_key(device)));
    Bytes pywrap = unhex(py_ok({"wrap", hex_lower(device_public_key(device)), ctx, hex_lower(dek)}));
    auto unwrapped = key_unwrap(device, pywrap, ctx);
    ASSERT_TRUE(unwrapped) << unwrapped.error().message();
    EXPECT_EQ(*unwrapped, dek);

    // And C++ to C++.
    EXPECT_EQ(*key_unwrap(device, *mesh_call_key_wrap(device_public_key(device), dek, "c"), "c"), dek);
}

TEST(KeyWrap, EveryFailureHasItsText) {
    DevicePrivateKey device = device_key_generate();
    DevicePrivateKey stranger = device_key_generate();
    const Bytes pub = device_public_key(device);
    const Bytes dek(32, 0x42);
    const Bytes wrapped = *mesh_call_key_wrap(pub, dek, "ctx");
    const std::string unwrap_failed = "unwrap failed (wrong device, wrong context, or tampered blob)";
    const std::string bad_pub = "device public key must be 65 uncompressed bytes (0x04-prefixed)";

    // Offsets in the blob: 0 is the version, 1 to 65 the ephemeral key, and the sealed box starts
    // at 66. So 80 falls inside the box, and a cut at 90 leaves 24 bytes of it, which gets past
    // the blob's length check and fails as an unwrap.
    auto with = [&](size_t at, uint8_t value) {
        Bytes b = wrapped;
        b[at] = value;
        return b;
    };
    Bytes off_curve = wrapped;
    // For a given X only Y and p - Y lie on the curve, so changing the lowest bit of Y leaves a
    // point that is not on it.
    off_curve[65] ^= 0x01;  // last byte of the ephemeral key's Y
    struct Case {
        const char* name;
        const DevicePrivateKey* key;
        Bytes blob;
        std::string context, text;
    } unwraps[] = {
        {"wrong context", &device, wrapped, "other", unwrap_failed},
        {"wrong device", &stranger, wrapped, "ctx", unwrap_failed},
        {"tampered box", &device, with(80, wrapped[80] ^ 0x10), "ctx", unwrap_failed},
        {"tampered tag", &device, with(wrapped.size() - 1, wrapped.back() ^ 1), "ctx", unwrap_failed},
        {"bad version", &device, with(0, 0x02), "ctx", "unsupported wrapped-key version 0x02"},
        {"ephemeral key off the curve", &device, off_curve, "ctx", bad_pub},
        {"compressed ephemeral", &device, with(1, 0x02), "ctx", bad_pub},
        {"truncated to 66", &device, Bytes(wrapped.begin(), wrapped.begin() + 66), "ctx", "wrapped key too short (66 bytes)"},
        {"truncated box", &device, Bytes(wrapped.begin(), wrapped.begin() + 90), "ctx", unwrap_failed},
    };
    for (const auto& c : unwraps) {
        auto r = key_unwrap(*c.key, c.blob, c.context);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.text) << c.name;
    }

    Bytes compressed(pub.begin(), pub.begin() + 33);
    // Builds the proper compressed form of the same key: 0x02 for an even Y, 0x03 for an odd one.
    // If Y ends in 0x5b, the prefix is 0x03. It names a real point and is refused for its form
    // alone.
    compressed[0] = 0x02 | (pub[64] & 1);
    Bytes not_a_point = pub;
    // Y ends at 64 here and at 65 in the wrapped blob, where the version byte shifts the key by
    // one.
    not_a_point[64] ^= 0x01;
    struct WrapCase {
        const char* name;
        Bytes pub, key;
        std::string context, text;
    } wraps[] = {
        {"empty context", pub, dek, "", "context is required (it binds the wrap to its purpose)"},
        {"compressed public key", compressed, dek, "c", bad_pub},
        {"point off the curve", not_a_point, dek, "c", bad_pub},
        {"no 0x04 prefix", Bytes(65, 0x05), dek, "c", bad_pub},
        {"short key", pub, Bytes(31, 1), "c", "DEK must be 32 bytes, got 31"},
    };
    for (const auto& c : wraps) {
        auto r = mesh_call_key_wrap(c.pub, c.key, c.context);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.text) << c.name;
    }
    // The empty context is refused before the public key is even looked at.
    EXPECT_EQ(mesh_call_key_wrap(Bytes{}, dek, "").error().kind, KeyWrapErrorKind::MissingContext);
}

TEST(KeyWrap, FingerprintAndKey32) {
    Bytes pub = device_public_key(device_key_generate());
    std::string fp = key_fingerprint(pub);
    // Sixteen bytes of the hash make 32 hex digits, in eight groups of four with seven dashes
    // between them: 39 characters.
    EXPECT_EQ(fp.size(), 39u);
    EXPECT_EQ(fp, py_ok({"fingerprint", hex_lower(pub)}));
    // SHA-256("abc") begins ba7816bf8f01cfea414140de5dae2223.
    EXPECT_EQ(key_fingerprint(as_bytes("abc")), "ba78-16bf-8f01-cfea-4141-40de-5dae-2223");

    // The unwrapped bytes are wiped whatever their length: a refused key of the wrong length is
    // dropped by its caller as it is.
    for (size_t len : {size_t(32), size_t(31), size_t(33), size_t(0)}) {
        // Filled with a nonzero byte so that the wipe can be seen. The vector is cleared in place
        // and keeps its length, as the last check of the loop shows.
        Bytes unwrapped(len, 0xa5);
        auto key = key32_from_vec(unwrapped);
        EXPECT_EQ(bool(key), len == 32) << len;
        if (key) {
            EXPECT_EQ(Bytes(key->begin(), key->end()), Bytes(32, 0xa5));
        }
        EXPECT_EQ(unwrapped, Bytes(len, 0)) << len;
    }
}

// The directory is new for each test, so no key is carried from one to the next. file() is where
// device_identity_key_at(dir.path()) looks; tests that need a key to be created use a subdirectory
// that does not exist yet.
class DeviceKey : public ::testing::Test {
protected:
    test::TempDir dir;
    std::filesystem::path file() const { return dir / "device-identity.key"; }
};

TEST_F(DeviceKey, CreatedOncePrivateAndReloaded) {
    auto state = dir / "state";
    auto first = device_identity_key_at(state);
    ASSERT_TRUE(first) << first.error().message;
    std::string text = test::read_file(state / "device-identity.key");
    EXPECT_EQ(text, hex_lower(first->scalar));
    // 64 digits and nothing else: the file is written without a newline, although one is accepted
    // when reading.
    EXPECT_EQ(text.size(), 64u);
    struct stat st{};
    ASSERT_EQ(::stat((state / "device-identity.key").c_str(), &st), 0);
    // The mask drops the file type bits; only the owner may read or write the key.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto again = device_identity_key_at(state);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->scalar, first->scalar);
    EXPECT_EQ(device_public_key(*again), device_public_key(*first));

    test::ScopedEnv home("TARN_HOME", state.string());
    // Without a path, the state directory is taken from TARN_HOME, and the same stored key must
    // come back.
    EXPECT_EQ(device_identity_key()->scalar, first->scalar);
}

TEST_F(DeviceKey, FileContentsAreCheckedAndNeverReplaced) {
    // 62 digits: a 31-byte scalar, padded with a leading zero byte.
    std::string short_hex = "  " + std::string(60, '0') + "07\n";
    test::write_file(file(), short_hex);
    auto padded = device_identity_key_at(dir.path());
    ASSERT_TRUE(padded) << padded.error().message;
    // The surrounding spaces and newline are ignored, and the 31 bytes are filled up at the front
    // to 32, which keeps the number the same.
    EXPECT_EQ(hex_lower(padded->scalar), std::string(62, '0') + "07");
    EXPECT_EQ(hex_lower(device_public_key(*padded)), py_ok({"public", std::string(62, '0') + "07"}));

    const std::string path = file().string();
    const std::string not_hex = path + " is not valid hex — refusing to silently replace it";
    const std::string invalid = path + ": invalid P-256 private key";
    // An odd digit count fails as hex, while an empty file decodes to no bytes and fails as a key.
    // A valid scalar lies between 1 and the order less one, so zero and the order itself are both
    // refused.
    struct Case {
        std::string contents, text;
    } cases[] = {
        {"zz", not_hex},
        {std::string(63, 'a'), not_hex},
        {"", invalid},
        {std::string(64, '0'), invalid},                                                     // zero
        {"ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551", invalid},       // the order
        {std::string(46, '1'), invalid},                                                     // 23 bytes
        {std::string(66, '1'), invalid},                                                     // 33 bytes
    };
    for (const auto& c : cases) {
        test::write_file(file(), c.contents);
        auto r = device_identity_key_at(dir.path());
        ASSERT_FALSE(r) << c.contents;
        EXPECT_EQ(r.error().message, c.text) << c.contents;
        // The refused file must be left byte for byte as it was, since a new key in its place
        // could not unwrap what was wrapped for the old one.
        EXPECT_EQ(test::read_file(file()), c.contents);
    }
}

TEST_F(DeviceKey, ProcessesStartingTogetherAgreeOnOneKey) {
    for (int round = 0; round < 3; ++round) {
        // A fresh directory each round, because the race exists only while there is no key file.
        auto state = dir / fmt::format("race-{}", round);
        auto pubs = test::run_forked_together(8, [&](int) {
            auto k = device_identity_key_at(state);
            return k ? hex_lower(device_public_key(*k)) : "error: " + k.error().message;
        });
        ASSERT_EQ(pubs.size(), 8u);
        std::set<std::string> distinct(pubs.begin(), pubs.end());
        // If all eight failed with the same text this would still hold; the comparison with the
        // stored key below rules that out.
        EXPECT_EQ(distinct.size(), 1u) << pubs[0];
        auto stored = device_identity_key_at(state);
        ASSERT_TRUE(stored);
        EXPECT_EQ(hex_lower(device_public_key(*stored)), pubs[0]);
        // No temporary files are left beside it.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(state), {}), 1);
    }
}

}  // namespace
}  // namespace tarn
