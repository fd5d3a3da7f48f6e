// The release manifest and the keplard trust manifest as every reader sees them: one record for
// `latest.json` whatever its form, and a keplard pin that must check something before it is
// signed or believed.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "update/trust/ed25519.hpp"
#include "update/rescue/keplard.hpp"
#include "update/trust/manifest.hpp"
#include "update/trust/publish.hpp"

namespace tarn::update {
namespace {

// Has the form of a sha256 in lowercase hex, 64 characters, so cases that use it can fail for
// other reasons only.
const std::string kDigest(64, 'a');

// The same record is read from an object, by member name, and from an array, by position. An
// unknown member such as `notes` is skipped whatever it holds, a null `tag` becomes an empty
// string, and an absent `connector_tree` or `size` stays unset instead of turning into an empty
// string or 0.
TEST(ReleaseManifest, ReadsObjectAndArrayFormsByTheSameRules) {
    auto m = manifest_parse(R"({"version":"0.3.0","commit":"c1","tag":null,"notes":{"any":[1]},
        "targets":{"z-linux":{"archive":"z.tgz","sha256":"ab"},"a-win":{"archive":"a.zip","sha256":"cd","size":7}}})");
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->tag, "");
    EXPECT_FALSE(m->connector_tree);
    ASSERT_EQ(m->targets.size(), 2u);
    EXPECT_EQ(m->targets.begin()->first, "a-win");  // ordered by triple
    EXPECT_EQ(m->targets.at("a-win").size, 7u);
    EXPECT_FALSE(m->targets.at("z-linux").size);

    // By position the elements are version, commit, tag, publication time, targets and connector
    // tree. An entry of the target map may be an array too: archive, sha256, size.
    auto a = manifest_parse(R"(["0.3.0","c1",null,"2026-01-01T00:00:00Z",{"t":["x.tgz","ef",3]},"tree"])");
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->published_at, "2026-01-01T00:00:00Z");
    EXPECT_EQ(a->connector_tree, "tree");
    EXPECT_EQ(a->targets.at("t").archive, "x.tgz");
    // An empty `targets` map is accepted, while the first refusal case of the next test shows that
    // leaving the member out is not.
    EXPECT_TRUE(manifest_parse(R"({"version":"1","commit":"c","targets":{}})"));
}

TEST(ReleaseManifest, RefusalsNameTheRecordAndMember) {
    struct Case {
        const char* text;
        // Null means that the text must parse; otherwise the whole message is compared, not a
        // prefix.
        const char* error;
    };
    // The messages name the innermost record at fault, so a missing `sha256` is laid to
    // TargetEntry and not to Manifest. An array is refused by its length when it ends before a
    // required element: four elements stop just short of the targets, and a target entry of one
    // stops short of its digest.
    const Case cases[] = {
        {R"({"version":"1","commit":"c"})", "missing member `targets` in struct Manifest"},
        {R"({"version":"1","version":"2","commit":"c","targets":{}})", "duplicate member `version` in struct Manifest"},
        {R"({"version":"1","commit":"c","targets":{"t":{"archive":"a"}}})", "missing member `sha256` in struct TargetEntry"},
        {R"({"version":"1","commit":"c","targets":{"t":{"archive":"a","sha256":"s","sha256":"s"}}})",
         "duplicate member `sha256` in struct TargetEntry"},
        {R"({"version":"1","commit":"c","targets":{"t":{"archive":"a","sha256":"s","size":-1}}})",
         "invalid type for `size` in struct TargetEntry: integer, expected an unsigned integer"},
        {R"({"version":1,"commit":"c","targets":{}})", "invalid type for `version` in struct Manifest: unsigned integer, expected a string"},
        {R"({"version":"1","commit":"c","targets":{"t":"a.tgz"}})", "invalid type: string, expected struct TargetEntry"},
        {R"(["1","c",null,null])", "invalid length 4, expected struct Manifest with 7 elements"},
        {R"(["1","c",null,null,{"t":["a"]}])", "invalid length 1, expected struct TargetEntry with 3 elements"},
        {R"("1")", "invalid type: string, expected struct Manifest"},
        // A repeated member that nobody reads is ignored like any unknown one.
        {R"({"notes":1,"notes":2,"version":"1","commit":"c","targets":{}})", nullptr},
    };
    for (const Case& c : cases) {
        auto m = manifest_parse(c.text);
        if (!c.error) {
            EXPECT_TRUE(m) << c.text;
            continue;
        }
        // Must be an ASSERT, because the next line reads the error, which exists only if parsing
        // failed.
        ASSERT_FALSE(m) << c.text;
        EXPECT_EQ(m.error().message, c.error) << c.text;
    }
}

TEST(ReleaseManifest, VersionOrderIsNumberListsWithPrefixLower) {
    struct Case {
        const char* a;
        const char* b;
        std::strong_ordering want;
    };
    // Each piece of a version gives its leading digits, or nothing when it starts with a letter.
    // So "1.2.3-rc.4" reads as [1, 2, 3, 4] and "2x.0+7" as [2, 0, 7]. Numbers compare as numbers,
    // which puts 10 above 9, and a list that is a prefix of another is lower: [1, 2] is below [1,
    // 2, 0], and the empty list below [0].
    const Case cases[] = {
        {"1.2.10", "1.2.9", std::strong_ordering::greater},
        {"1.2", "1.2.0", std::strong_ordering::less},
        {"v1.2", "1.2", std::strong_ordering::greater},  // "v1" gives nothing: [2] against [1, 2]
        {"1.2.3-rc1", "1.2.3", std::strong_ordering::equal},
        {"1.2.3-rc.4", "1.2.3.4", std::strong_ordering::equal},
        {"2x.0+7", "2.0.7", std::strong_ordering::equal},
        {"", "0", std::strong_ordering::less},
    };
    for (const Case& c : cases) EXPECT_EQ(version_order(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// A private key in PKCS#8 form with the pinned list that holds its public half, so one value
// serves both to sign and to verify.
struct Signed {
    Bytes pkcs8;
    std::vector<PinnedKey> keys;
};

// The seed is fixed, so each run gets the same key pair. The tests sign under the id "t1", the one
// the public key is pinned by here.
Signed signer() {
    auto pair = *ed25519_from_seed(Bytes(32, 7));
    return {pkcs8_document(pair), {PinnedKey{"t1", pair.public_key}}};
}

TEST(ReleaseManifest, VerifiedOverTheExactBytesThenRead) {
    const Signed s = signer();
    const std::string doc = R"({"version":"0.3.0","commit":"c","targets":{}})";
    const std::string sig = *detached_signature_sign(doc, "t1", s.pkcs8);
    EXPECT_TRUE(release_manifest_verify(doc, sig, s.keys));
    // Equal JSON, other bytes: the signature decides, not the meaning.
    auto spaced = release_manifest_verify(R"({"version": "0.3.0","commit":"c","targets":{}})", sig, s.keys);
    ASSERT_FALSE(spaced);
    EXPECT_EQ(spaced.error().kind, CatalogTrustError::Kind::bad_signature);

    // Correctly signed by a pinned key but of the other manifest kind. The signature holds, so the
    // refusal has to come from reading the document afterwards, and its message shows that it
    // does.
    const std::string keplard = R"({"artifacts":{}})";
    auto wrong = release_manifest_verify(keplard, *detached_signature_sign(keplard, "t1", s.pkcs8), s.keys);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(catalog_trust_error(wrong.error()),
              "malformed catalog: manifest is not a release manifest: missing member `version` in struct Manifest");
}

// In the format string doubled braces stand for single ones, so `{{{}}}` sets the argument inside
// a JSON object. The argument is the bare list of members, and an empty one gives
// `"artifacts":{}`.
std::string keplard_doc(std::string_view artifacts) {
    return fmt::format(R"({{"version":"1.0","commit":"k","artifacts":{{{}}}}})", artifacts);
}

// Each document goes through the check before signing and through verification, and both must
// agree. It is signed even when the first check refuses it, which proves that verification does
// not lean on the signer having checked.
TEST(KeplardManifest, PinMustBeCheckableAtSigningAndVerification) {
    struct Case {
        std::string artifacts;
        std::string refusal;  // empty: may be signed
    };
    // Right length and valid hex, but in capitals: a digest is accepted in lowercase only.
    const std::string upper(64, 'A');
    // Refusals are compared by their start. The artifact with `"size":"9"` also has a bad digest,
    // yet the size is reported: the document must be readable as a manifest before digests are
    // judged. In the last case `b` comes first in the text and has a bad digest, but `a` is
    // reported, for its size of 0.
    const Case cases[] = {
        {fmt::format(R"("k-amd64":{{"sha256":"{}","size":9}})", kDigest), ""},
        {"", "it names NO artifacts — "},
        {fmt::format(R"("k-amd64":{{"sha256":"{}","size":9}})", upper), "artifact k-amd64 has " + upper + " where a sha256 belongs — "},
        {fmt::format(R"("k-amd64":{{"sha256":"{}","size":9}})", std::string(63, 'a')), "artifact k-amd64 has "},
        {R"("k":{"sha256":"x","size":"9"})", "it is not a usable keplard manifest: malformed catalog: artifact k has no `size`"},
        // Name order decides which artifact is reported, and per artifact the digest comes first.
        {fmt::format(R"("b":{{"sha256":"bad","size":1}},"a":{{"sha256":"{}","size":0}})", kDigest),
         "artifact a has `size` 0 — "},
    };
    const Signed s = signer();
    for (const Case& c : cases) {
        const std::string doc = keplard_doc(c.artifacts);
        auto refusal = keplard_manifest_sign_check(doc);
        // The clock is passed as 0, the start of 1970. That does no harm because these documents
        // carry no `published_at`, so there is no date to compare with it.
        auto verified = keplard_manifest_verify(doc, *detached_signature_sign(doc, "t1", s.pkcs8), s.keys, 0);
        if (c.refusal.empty()) {
            EXPECT_FALSE(refusal) << *refusal;
            ASSERT_TRUE(verified);
            EXPECT_EQ(keplard_artifact(*verified, "k-amd64")->size, 9u);
            EXPECT_FALSE(keplard_artifact(*verified, "k-arm64"));
            continue;
        }
        ASSERT_TRUE(refusal) << c.artifacts;
        EXPECT_TRUE(refusal->starts_with(c.refusal)) << *refusal;
        EXPECT_FALSE(verified) << c.artifacts;
    }
}

TEST(ReleaseManifestCommands, ShapeDecidesTheDocumentAndFlagsReadRaw) {
    // The presence of the member decides, not its value: `"artifacts":null` in the next line still
    // makes a keplard manifest.
    EXPECT_EQ(*signable_manifest_kind("f", R"({"targets":{}})"), ManifestKind::connector);
    EXPECT_EQ(*signable_manifest_kind("f", R"({"artifacts":null})"), ManifestKind::keplard);
    EXPECT_TRUE(signable_manifest_kind("f", R"({"targets":{},"artifacts":{}})").error().message.starts_with(
        "f has BOTH a `targets` and an `artifacts` map"));
    EXPECT_TRUE(signable_manifest_kind("f", "[1]").error().message.starts_with("f is neither manifest"));
    EXPECT_TRUE(signable_manifest_kind("f", "{").error().message.starts_with("f is not JSON ("));

    // The word after a flag is returned as it stands, even if it looks like a flag itself: `--to`
    // yields "--version", and `--version` is still found in its own right with "1.0".
    const std::vector<std::string> words = {"recall", "--to", "--version", "1.0", "--reason"};
    EXPECT_EQ(flag_value_after(words, "--to"), "--version");
    EXPECT_EQ(flag_value_after(words, "--version"), "1.0");
    EXPECT_FALSE(flag_value_after(words, "--reason"));  // last: no value
    EXPECT_FALSE(flag_value_after(words, "--out"));
}

TEST(KeplardManifest, ADateMoreThanADayPastTheClockIsRefused) {
    const Signed s = signer();
    // Milliseconds since 1970. One day is 86,400,000 of them, so the latest date accepted is
    // 2026-12-02T00:00:00Z exactly; one second more is refused. A text that is no date, "soon",
    // does not trip this check.
    const int64_t now = 1'796'083'200'000;  // 2026-12-01T00:00:00Z
    const std::string artifacts = fmt::format(R"("k-amd64":{{"sha256":"{}","size":9}})", kDigest);
    for (auto [date, verifies] : {std::pair{"2026-12-02T00:00:00Z", true}, {"2026-12-02T00:00:01Z", false},
                                  {"2999-01-01T00:00:00Z", false}, {"soon", true}}) {
        const std::string doc = fmt::format(R"({{"version":"1.0","published_at":"{}","artifacts":{{{}}}}})", date,
                                            artifacts);
        // The signature and the artifact are good in each round, so the date alone decides the
        // result.
        auto verified = keplard_manifest_verify(doc, *detached_signature_sign(doc, "t1", s.pkcs8), s.keys, now);
        EXPECT_EQ(verified.has_value(), verifies) << date;
        if (!verifies)
            EXPECT_EQ(catalog_trust_error(verified.error()),
                      fmt::format("the keplard manifest is dated {} (`published_at`), more than a day past this "
                                  "machine's clock (2026-12-01T00:00:00Z) — refusing it: that date would become the "
                                  "floor, and every genuine manifest after it would be refused as older",
                                  date));
    }
}

}  // namespace
}  // namespace tarn::update
