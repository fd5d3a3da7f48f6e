// Keys, envelopes and detached signatures: what a machine trusts must be exactly what was signed,
// by a key it pins, in the set meant for that document.
#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "update/trust/ed25519.hpp"
#include "update/trust/verify.hpp"

namespace tarn::update {
namespace {

// Dereferences the result without a check, so it is only for literals known to be valid hex.
Bytes unhex(std::string_view h) { return *hex_decode(h); }

struct Signer {
    Ed25519KeyPair pair;
    Bytes pkcs8;
    // The caller picks the id, so a test can pin one key under several names or two different keys
    // under the same name.
    PinnedKey pinned(std::string id) const { return {std::move(id), pair.public_key}; }
};

// The seed is 32 copies of one byte, so a given fill yields the same key pair on each run and
// different fills give unrelated keys. The document is built from the finished pair, which is why
// it is filled in second.
Signer signer(uint8_t fill) {
    Bytes seed(32, fill);
    Signer s{*ed25519_from_seed(seed), {}};
    s.pkcs8 = pkcs8_document(s.pair);
    return s;
}

// RFC 8032's first test vector: the document laid out by hand reads back to the published public
// key, and signs to the published signature.
TEST(ReleaseKeys, Pkcs8DocumentMatchesTheStandardVector) {
    const Bytes seed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    auto pair = ed25519_from_seed(seed);
    ASSERT_TRUE(pair);
    EXPECT_EQ(hex_lower(pair->public_key), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const Bytes doc = pkcs8_document(*pair);
    ASSERT_EQ(doc.size(), kPkcs8KeySize);
    EXPECT_EQ(hex_lower(std::span(doc).first(16)), "3051020101300506032b657004220420");
    // The header takes 16 bytes and the seed 32, so the marker in front of the public half starts
    // at offset 48, and the 32 key bytes follow it.
    EXPECT_EQ(hex_lower(std::span(doc).subspan(48, 3)), "812100");
    auto back = pkcs8_read(doc);
    ASSERT_TRUE(back);
    // The empty braces are the message: this test vector signs zero bytes.
    auto sig = ed25519_sign(*back, {});
    ASSERT_TRUE(sig);
    EXPECT_EQ(hex_lower(*sig),
              "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
              "0595bbe24655141438e7a100b");
    EXPECT_TRUE(ed25519_verify(pair->public_key, {}, *sig));

    Bytes swapped = doc;  // the public half of another key: signing would not match the pin
    swapped.back() ^= 1;
    EXPECT_EQ(pkcs8_read(swapped).error().message, "the embedded public key is not the private key's");
    // Cut at 48 bytes the document still holds the whole seed but no public half, and it is
    // refused rather than completed from the seed.
    EXPECT_FALSE(pkcs8_read(std::span(doc).first(48)));
}

TEST(ReleaseKeys, PinnedKeyListSkipsWhatCannotBeAKey) {
    const std::string k64(64, 'a'), k62(62, 'b'), k66(66, 'c');
    // Two entries survive. The spaces around "r1" are trimmed, and upper-case hex is accepted for
    // "r2". The others fail for one reason each: no key text, no id, 31 bytes, 33 bytes, a 64th
    // character that is not hex, and no colon. A bad entry does not stop the ones after it from
    // being read.
    auto keys = pinned_key_list(" r1 : " + k64 + ",id:," + ":" + k64 + ",x:" + k62 + ",y:" + k66 + ",z:" +
                                std::string(63, 'd') + "g,noseparator,r2:" + std::string(64, 'F'));
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].key_id, "r1");
    EXPECT_EQ(keys[0].public_key[0], 0xaa);
    EXPECT_EQ(keys[1].key_id, "r2");
    EXPECT_EQ(keys[1].public_key[31], 0xff);
    EXPECT_TRUE(pinned_key_list("x:" + k62).empty());
    EXPECT_TRUE(pinned_key_list("").empty());
}

TEST(ReleaseEnvelope, SignsExactBytesAndRefusesInOrder) {
    const Signer a = signer(1), b = signer(2);
    // The space after the colon and the final line feed would be lost if the payload were parsed
    // and written again, so getting this string back shows that the signed bytes themselves are
    // returned.
    const std::string payload = "{\"catalog_version\": 7}\n";
    auto env = signed_envelope_sign(payload, "r1", a.pkcs8);
    ASSERT_TRUE(env);
    const Json j = *json_parse(*env);
    // "key_id" sorts before "payload", so this also relies on Json keeping keys in the order they
    // were written.
    EXPECT_EQ(json_compact(j).substr(0, 12), "{\"payload\":\"");
    const PinnedKey keys[] = {a.pinned("r1")};
    EXPECT_EQ(signed_envelope_parse(*env, keys, false), payload);

    // An envelope that is wrongly taken comes back as the word "accepted", so the failed
    // comparison shows it beside the refusal that was expected.
    auto refusal = [&](const Json& e, std::span<const PinnedKey> ks, bool emergency = false) {
        auto r = signed_envelope_parse(json_compact(e), ks, emergency);
        return r ? std::string("accepted") : catalog_trust_error(r.error());
    };
    Json m = j;
    m["payload"] = j["payload"].get<std::string>() + "=";
    EXPECT_EQ(refusal(m, keys), "malformed catalog: payload is not base64url: padding '=' is not allowed");
    m = j;
    // This is well-formed base64url of a different catalog, so it passes the format checks and can
    // fail only at the signature.
    m["payload"] = base64url_nopad(as_bytes("{\"catalog_version\": 8}\n"));
    EXPECT_EQ(refusal(m, keys), "catalog signature does not verify — refusing it");
    m = j;
    m["signature"] = "rsa:abc";
    EXPECT_EQ(refusal(m, keys), "malformed catalog: unsupported signature algorithm in rsa:abc");
    m = j;
    m["key_id"] = "";
    EXPECT_EQ(refusal(m, keys), "malformed catalog: envelope is missing key_id");
    m = j;
    // The signature is still the good one made by the first key. Because "r2" is not among the
    // pins, the refusal names the unknown id and not a bad signature.
    m["key_id"] = "r2";
    EXPECT_EQ(refusal(m, keys),
              "catalog is signed by key_id r2, which this build does not pin (unshipped key rotation, or a forgery)");
    // With no pins at all the envelope is the untouched, valid one, and the emergency flag alone
    // decides which of the two messages is given.
    EXPECT_EQ(refusal(j, {}, true), "this build trusts no emergency key, so no directive can bypass admin approval on it");
    EXPECT_EQ(refusal(j, {}).substr(0, 40), "this build trusts no release key (TARN_C");
    // Two pins with one id: only the first is tried, so a second key cannot rescue a bad match.
    const PinnedKey shadowed[] = {b.pinned("r1"), a.pinned("r1")};
    EXPECT_EQ(refusal(j, shadowed), "catalog signature does not verify — refusing it");

    // Forty bytes end inside the seed, which would run to offset 48, so there is no complete
    // private key to sign with.
    auto bad_key = signed_envelope_sign(payload, "r1", std::span(a.pkcs8).first(40));
    EXPECT_EQ(bad_key.error().message.substr(0, 35), "not a usable ed25519 private key: a");
}

TEST(ReleaseEnvelope, DetachedSignatureCoversTheDocumentNotItsDigestField) {
    const Signer a = signer(3);
    const PinnedKey keys[] = {a.pinned("r1")};
    const std::string doc = "{\"version\": \"1.2.3\"}";
    auto sig = detached_signature_sign(doc, "r1", a.pkcs8);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(signature_file_parse(doc, *sig, keys));
    EXPECT_EQ(signature_key_id(*sig), "r1");

    Json wrong_digest = *json_parse(*sig);
    wrong_digest["signed_sha256"] = std::string(64, '0');
    // The digest field is information only: 64 zeros in its place change nothing, while a single
    // space added to the document breaks the signature.
    EXPECT_TRUE(signature_file_parse(doc, json_compact(wrong_digest), keys));
    EXPECT_EQ(signature_file_parse(doc + " ", *sig, keys).error().kind, CatalogTrustError::Kind::bad_signature);

    // Starts from the copy with the wrong digest, so the missing id is the fault reported even
    // though the digest is wrong too.
    Json no_id = wrong_digest;
    no_id["key_id"] = "";
    EXPECT_EQ(catalog_trust_error(signature_file_parse(doc, json_compact(no_id), keys).error()),
              "malformed catalog: signature file is missing \"key_id\"");
    EXPECT_FALSE(signature_key_id(json_compact(no_id)));
    EXPECT_FALSE(signature_key_id("not json"));
}

TEST(ReleaseEnvelope, StrandedOnlyWhenNothingCouldEverVerify) {
    // The reports checked below list pins by id, so the key bytes play no part here.
    const PinnedKey pins[] = {{"r1", {}}, {"r2", {}}};
    // An id outside the pins means that no key this build holds can check the catalog, which is
    // reported as a key rotated out.
    auto rotated = stranded_cause(CatalogTrustError::unknown_key("r9"));
    ASSERT_TRUE(rotated);
    auto report = stranded_report(rotated, "r9", pins);
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["cause"], "key-rotated-out");
    EXPECT_EQ((*report)["pinnedKeys"], Json::array({"r1", "r2"}));
    EXPECT_EQ((*report)["catalogKeyId"], "r9");
    EXPECT_EQ((*report)["recoverable"], false);

    // A build without a release key is the other stranded case. No key id was read, and the report
    // says so with an explicit null.
    auto anchorless = stranded_report(stranded_cause(CatalogTrustError::no_key(false)), std::nullopt, {});
    EXPECT_EQ((*anchorless)["cause"], "no-anchor");
    EXPECT_TRUE((*anchorless)["catalogKeyId"].is_null());

    // A missing emergency key or a signature that fails does not count as stranded, and without a
    // cause there is no report, even when a key id is at hand.
    EXPECT_FALSE(stranded_cause(CatalogTrustError::no_key(true)));
    EXPECT_FALSE(stranded_cause(CatalogTrustError::bad_signature()));
    EXPECT_FALSE(stranded_report(std::nullopt, "r9", pins));
}

}  // namespace
}  // namespace tarn::update
