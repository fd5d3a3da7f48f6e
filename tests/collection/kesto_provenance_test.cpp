// The provenance record: its JSON form, and how the size cap withholds prompt texts and then
// drops the oldest prompts behind a declared marker.
#include <gtest/gtest.h>

#include <string>

#include "base/digest.hpp"
#include "collection/kesto/provenance.hpp"
#include "support/testing.hpp"

namespace tarn::collection {
namespace {

using test::J;

TEST(KestoProvenance, JsonFormWritesDigestsNullsAndRoutes) {
    Provenance p;
    p.emitted_by = "ws-1";
    p.external_id = "art-7";
    p.human_seed = "seed";
    p.agents = {{"a", "anthropic", "m1", "be brief", std::nullopt}, {"b", "openai", "m2", "", "2"}};
    p.prompt_chain = {prompt_entry("hello"), {"assistant", "secret", true}};
    p.sources = {"https://x"};
    p.tool_calls = {{"grep", std::nullopt, true}, {"search", "looked", false}};
    const std::string h = sha256_lower_hex("hello"), s = sha256_lower_hex("secret");
    Json want = J(R"({"manifest_version":1,"emitted_by":"ws-1","creation":{"external_id":"art-7","idempotency_key":"art-7"},
        "human_seed":"seed","agents":[
          {"name":"a","model":{"provider":"anthropic","id":"m1","version":null},"system_prompt_sha256":""},
          {"name":"b","model":{"provider":"openai","id":"m2","version":"2"},"system_prompt_sha256":""}],
        "prompt_chain":[{"seq":0,"role":"user","content_sha256":"","content":"hello"},
                        {"seq":1,"role":"assistant","content_sha256":"","content_withheld":true}],
        "sources":["https://x"],
        "tool_calls":[{"tool":"grep","routed_via":"direct","summary":null},
                      {"tool":"search","routed_via":"kesto_tools","summary":"looked"}]})");
    want["agents"][0]["system_prompt_sha256"] = sha256_lower_hex("be brief");
    want["agents"][1]["system_prompt_sha256"] = sha256_lower_hex("");
    want["prompt_chain"][0]["content_sha256"] = h;
    want["prompt_chain"][1]["content_sha256"] = s;
    // Compared as text, so member order counts too; the system prompt itself never appears.
    const Json got = provenance_manifest(p);
    EXPECT_EQ(json_compact(got), json_compact(want));
    EXPECT_EQ(json_compact(got).find("be brief"), std::string::npos);
}

// A record of `first` + `rest` prompts whose first prompt is padded so the whole record measures
// `size` bytes.
Json record_of_size(size_t size, const std::vector<std::string>& rest) {
    Provenance p{.emitted_by = "ws-1", .external_id = "c1", .human_seed = "seed"};
    p.prompt_chain.push_back(prompt_entry(""));
    for (const std::string& r : rest) p.prompt_chain.push_back(prompt_entry(r));
    const size_t base = provenance_size(provenance_manifest(p));
    p.prompt_chain[0] = prompt_entry(std::string(size - base, 'a'));
    Json record = provenance_manifest(p);
    EXPECT_EQ(provenance_size(record), size);
    return record;
}

TEST(KestoProvenance, TheCapIsInclusiveAndWithholdingStopsOnceItFits) {
    Json exact = record_of_size(kProvenanceCap, {"second"});
    const Json before = exact;
    const ProvenanceCapped kept = provenance_prompt_chain(exact);
    EXPECT_EQ(exact, before);
    EXPECT_EQ(kept.withheld, 0u);
    EXPECT_TRUE(kept.fits);

    Json over = record_of_size(kProvenanceCap + 1, {"second", "third"});
    const ProvenanceCapped capped = provenance_prompt_chain(over);
    EXPECT_EQ(capped.withheld, 1u);
    EXPECT_EQ(capped.dropped, 0u);
    EXPECT_TRUE(capped.fits);
    EXPECT_EQ(over["prompt_chain"][0]["content_withheld"], true);
    EXPECT_FALSE(over["prompt_chain"][0].contains("content"));
    // The later prompts keep their texts: only as much is withheld as the cap needs.
    EXPECT_EQ(over["prompt_chain"][1]["content"], "second");
    EXPECT_EQ(over["prompt_chain"][2]["content"], "third");
    EXPECT_FALSE(over.contains("prompt_chain_truncated"));
}

TEST(KestoProvenance, DroppingDeclaresTheOldestPromptsAndKeepsTheLast) {
    Provenance p{.emitted_by = "ws-1", .external_id = "c1", .human_seed = "seed"};
    for (const char* t : {"p0", "p1", "p2", "p3"}) p.prompt_chain.push_back(prompt_entry(t));
    const std::string d0 = sha256_lower_hex("p0"), d1 = sha256_lower_hex("p1"), d2 = sha256_lower_hex("p2");

    // What should be left: the last prompt, withheld, behind a marker for the three before it.
    Json want = provenance_manifest(p);
    want["prompt_chain"] = Json::array({want["prompt_chain"][3]});
    want["prompt_chain"][0].erase("content");
    want["prompt_chain"][0]["content_withheld"] = true;
    Json marker = Json::object();
    marker["dropped_count"] = 3u;
    marker["from_seq"] = 0u;
    marker["to_seq"] = 2u;
    marker["dropped_digest"] = sha256_lower_hex(d0 + d1 + d2);
    want["prompt_chain_truncated"] = marker;

    Json record = provenance_manifest(p);
    const ProvenanceCapped capped = provenance_prompt_chain(record, provenance_size(want));
    EXPECT_EQ(capped.withheld, 4u);
    EXPECT_EQ(capped.dropped, 3u);
    EXPECT_TRUE(capped.fits);
    EXPECT_EQ(json_compact(record), json_compact(want));

    // A chain of one is never emptied: a record too large without its prompts reports it.
    Provenance lone{.emitted_by = "ws-1", .external_id = "c1", .human_seed = std::string(400, 'h')};
    lone.prompt_chain.push_back(prompt_entry("only"));
    Json big = provenance_manifest(lone);
    const ProvenanceCapped refused = provenance_prompt_chain(big, 300);
    EXPECT_FALSE(refused.fits);
    EXPECT_EQ(refused.dropped, 0u);
    ASSERT_EQ(big["prompt_chain"].size(), 1u);
    EXPECT_EQ(big["prompt_chain"][0]["content_withheld"], true);
}

}  // namespace
}  // namespace tarn::collection
