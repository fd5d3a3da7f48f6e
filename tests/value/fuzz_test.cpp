// A mutation fuzz loop over the value codecs' byte-buffer surface. The compiler that ships
// libFuzzer here cannot build this tree, so the loop is our own; its seed is fixed, so a failure
// names an iteration that reproduces. The sanitizers of the test build catch what the checks
// below do not state: reads past a buffer, leaks, overflow.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "value/binvalue.hpp"
#include "values.hpp"

namespace tarn::value {
namespace {

using namespace valuetest;

constexpr int kBin = 0, kJson = 1;

// The fuzz entry: one input taken as a binary value and as tagged JSON text. Returns what broke,
// or nothing; `accepted` tells whether either reading took the input.
std::optional<std::string> fuzz_one(std::string_view data, bool& accepted) {
    const auto once = surface(data, kNormalise, 0);
    const auto as_json = surface(data, kBin, kJson);
    accepted = once.has_value();
    if (once.has_value() != as_json.has_value()) return "normalise and 0->1 disagree on whether it decodes";
    if (once) {
        if (surface(*once, kNormalise, 0) != once) return "normalising twice differs from once";
        const auto bin = surface(*as_json, kJson, kBin);
        if (!bin) return "its tagged JSON does not read back";
        const auto json_again = surface(*bin, kBin, kJson);
        if (json_again != as_json) return "JSON -> binary -> JSON is not a fixed point";
    }
    if (const auto bin = surface(data, kJson, kBin)) {
        accepted = true;
        if (surface(*bin, kNormalise, 0) != bin) return "a binary written from JSON does not decode as written";
        const auto json = surface(*bin, kBin, kJson);
        if (!json) return "a binary written from JSON does not transcode back";
        if (surface(*json, kJson, kBin) != bin) return "JSON text from a JSON-written binary drifts";
    }
    return std::nullopt;
}

std::vector<std::string> seed_corpus() {
    std::vector<std::string> seeds = {
        bytes({0x00}),
        bytes({0x02}),
        bytes({0x03, 0x80, 0x00}),
        bytes({0x03, 0x80, 0x01}),
        bytes({0x0B, 0x01, 0x02, 0x01, 0x00}),
        bytes({0x03, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}),
        bytes({0x00, 0x00}),
        bytes({0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}),
        bytes({0x04, 0x01, 0, 0, 0, 0, 0, 0xF8, 0x7F}),
        bytes({0x08, 0x02, 0x05, 0x01, 'a', 0x06, 0x01, 0xFF, 0x03, 0x02, 0x09, 0x01, 's', 0x01, 'm'}),
        bytes({0x07, 0x03, 0x0A, 0x01, 'e', 0x08, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0xF0, 0x7F}),
        "-5",
        "18446744073709551615",
        "1.5",
        R"({"$bin":"AAE"})",
        R"({"$bin":"A"})",
        R"({"$bin":1})",
        R"({"$f":"nan"})",
        R"({"$f":"NaN"})",
        R"({"$f":"-inf","x":[]})",
        R"({"$bigint":{"neg":true,"b":"AQA="}})",
        R"({"$method":["a","b",1]})",
        R"({"$map":[[1,"a"],[{"$bin":"AA=="},null]]})",
        R"({"$map":[["$bin",1]]})",
        R"({"a":1,"b":[true,false,{"c":"\u0000"}],"a":2})",
        R"({"$error":"x"})",
    };
    std::string deep;
    for (size_t i = 0; i < kMaxValueNesting; ++i) deep += bytes({0x07, 0x01});
    seeds.push_back(deep + bytes({0x00}));
    seeds.push_back(std::string(kMaxValueNesting, '[') + std::string(kMaxValueNesting, ']'));
    return seeds;
}

std::string mutate(std::string s, const std::vector<std::string>& corpus, std::mt19937_64& rng) {
    static const uint8_t kInteresting[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                                           0x0B, 0x0C, 0x7F, 0x80, 0xFF, '[', ']', '{', '}', '"', '$', ',', ':'};
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    const int steps = 1 + int(pick(4));
    for (int i = 0; i < steps; ++i) {
        switch (pick(7)) {
        case 0:
            if (!s.empty()) s[pick(s.size())] ^= char(1u << pick(8));
            break;
        case 1:
            if (!s.empty()) s[pick(s.size())] = char(rng());
            break;
        case 2:
            s.insert(s.begin() + ptrdiff_t(pick(s.size() + 1)), char(kInteresting[pick(sizeof kInteresting)]));
            break;
        case 3:
            if (!s.empty()) s.erase(pick(s.size()), 1 + pick(4));
            break;
        case 4: {  // a slice of this or another input, spliced in
            const std::string& other = corpus[pick(corpus.size())];
            if (other.empty()) break;
            const size_t at = pick(other.size());
            s.insert(pick(s.size() + 1), other.substr(at, 1 + pick(other.size() - at)));
            break;
        }
        case 5:  // one more level of nesting, in either encoding
            s = pick(2) ? "[" + s + "]" : "\x07\x01" + s;
            break;
        default:
            if (!s.empty()) s[pick(s.size())] = char(kInteresting[pick(sizeof kInteresting)]);
        }
    }
    if (s.size() > 4096) s.resize(4096);
    return s;
}

std::string hex(std::string_view s) { return hex_lower(as_bytes(s)); }

TEST(ValueFuzz, MutationsOfTheSeedCorpusKeepTheCodecsSound) {
    std::vector<std::string> corpus = seed_corpus();
    for (const auto& seed : corpus) {
        bool accepted = false;
        const auto broke = fuzz_one(seed, accepted);
        ASSERT_FALSE(broke) << *broke << " for seed " << hex(seed);
    }
    std::mt19937_64 rng(20261217);
    size_t accepted_count = 0;
    for (int iteration = 0; iteration < 40000; ++iteration) {
        const std::string input = mutate(corpus[size_t(rng() % corpus.size())], corpus, rng);
        bool accepted = false;
        const auto broke = fuzz_one(input, accepted);
        ASSERT_FALSE(broke) << *broke << " at iteration " << iteration << " for " << hex(input);
        // Inputs a reader takes breed further, so mutations reach past the first byte.
        if (accepted && corpus.size() < 2000) corpus.push_back(input);
        accepted_count += accepted;
    }
    // A loop whose mutants all fail the first check tests nothing past it.
    EXPECT_GT(accepted_count, 1000u);
}

}  // namespace
}  // namespace tarn::value
