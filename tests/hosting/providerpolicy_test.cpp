// The pure parts of the sharing and policy verbs: reading a typed egress mode, the page of the
// decision log, the invite link's fragment and what re-applying a policy keeps of a selection.
#include <gtest/gtest.h>

#include <string>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "hosting/provider/policy.hpp"
#include "hosting/tenants/file.hpp"

namespace tarn::hosting {
namespace {

using mesh::EgressPolicy;

TEST(provider_policy, EgressModeWords) {
    struct Case {
        const char* word;
        std::optional<EgressPolicy> mode;
    };
    const Case cases[] = {
        {"open", EgressPolicy::Open},       {" Gated ", EgressPolicy::Gated},
        {"Local_Only", EgressPolicy::LocalOnly}, {"LOCAL", EgressPolicy::LocalOnly},
        {"wide", std::nullopt},             {"", std::nullopt},
        // Only "_" is read as "-": a blank inside the word is not a mode.
        {"local only", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(egress_mode_from_word(c.word), c.mode) << c.word;
}

TEST(provider_policy, LogPageShowsTheLastRecordsInFileOrder) {
    std::string text;
    for (int i = 1; i <= 10; ++i)
        text += fmt::format(R"({{"at":{},"policy":"gated","harness":"pi","outcome":"refused","detail":"d{}"}})", i, i) +
                "\n";
    // Blank and unparsable lines are no records.
    text += "\n   \n{not json\n";
    EXPECT_EQ(egress_log_page(text, 3, "/s/egress-decisions.jsonl"),
              "10 decision(s) recorded; showing the last 3:\n"
              "  8  gated    refused  d8\n"
              "  9  gated    refused  d9\n"
              "  10  gated    refused  d10\n");

    // A value that is not an object, or lacks members, still counts and shows the defaults; a
    // count beyond the total shows them all.
    EXPECT_EQ(egress_log_page(std::string("[1,2]\n{\"at\":-4,\"outcome\":7,\"detail\":\"x\\u001b\"}\n"), 20, "p"),
              "2 decision(s) recorded; showing the last 2:\n"
              "  0  ?        ?        \n"
              "  0  ?        ?        x\\x1b\n");

    const std::string none =
        "No egress decisions recorded yet (/s/e.jsonl). One is written on every enrollment and on every `tarn "
        "provider egress set`.\n";
    EXPECT_EQ(egress_log_page(std::nullopt, 20, "/s/e.jsonl"), none);
    EXPECT_EQ(egress_log_page(std::string("\n  \nnope\n"), 20, "/s/e.jsonl"), none);
}

TEST(provider_policy, InviteFragmentDecodesToTheCompactRecord) {
    auto decode = [](const std::string& fragment) {
        EXPECT_EQ(fragment.find_first_of("=+/"), std::string::npos) << fragment;
        auto bytes = base64url_decode(fragment);
        EXPECT_TRUE(bytes.has_value());
        return std::string(bytes->begin(), bytes->end());
    };
    EXPECT_EQ(decode(invite_fragment("https://v.test", "ws1", "m-1", std::nullopt)),
              R"({"u":"https://v.test","w":"ws1","h":"m-1","l":null})");
    EXPECT_EQ(decode(invite_fragment("s", "w", "h", std::string("Den \"A\""))),
              R"({"u":"s","w":"w","h":"h","l":"Den \"A\""})");
}

TEST(provider_policy, ReapplyKeepsEverythingUnderOpenElseOnlyTheAllowed) {
    const std::vector<std::string> selected = {"claude", "codex", "mystery"};
    for (EgressPolicy mode : {EgressPolicy::Open, EgressPolicy::Gated, EgressPolicy::LocalOnly}) {
        const auto decisions = egress_decisions_for(mode, selected);
        const HarnessReapply r = harness_reapply(mode, selected, decisions);
        if (mode == EgressPolicy::Open) {
            // An unknown agent is not allowed, but open removes nothing.
            EXPECT_EQ(r.kept, selected);
            EXPECT_TRUE(r.removed.empty());
            continue;
        }
        EXPECT_EQ(r.kept.size() + r.removed.size(), selected.size());
        for (size_t i = 0; i < selected.size(); ++i) {
            const bool allowed = decisions[i].kind == mesh::EgressDecision::Kind::Allowed;
            const auto& into = allowed ? r.kept : r.removed;
            EXPECT_NE(std::ranges::find(into, selected[i]), into.end()) << selected[i];
        }
        // Unknown agents are never kept under an enforcing policy.
        EXPECT_NE(std::ranges::find(r.removed, "mystery"), r.removed.end());
    }
}

}  // namespace
}  // namespace tarn::hosting
