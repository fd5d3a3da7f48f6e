// Model egress decisions: the verdict per harness and policy, its line, and the decision record.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "mesh/egress.hpp"
#include "support/forked.hpp"
#include "support/testing.hpp"

namespace tarn::mesh {
namespace {

namespace fs = std::filesystem;

// The table below expects this text with an Anthropic URL configured, the record test with no URL
// at all. The refusal of codex under 'gated' must therefore read the same in both situations, and
// a change of wording has to be made here once for both tests.
const std::string kCodexRefusedGated =
    "codex: REFUSED — codex reads its base URL from TARNKIT_CODEX_API_BASE / LLM_API_BASE / OPENAI_BASE_URL and "
    "never from ANTHROPIC_BASE_URL, so an Anthropic gateway does not confine it. Under 'gated' it would reach OpenAI "
    "directly. Remedy: on the machine: `tarn machine codex-auth set <BASE> <KEY>` — codex's own base tier, which an "
    "Anthropic endpoint cannot supply";

TEST(EgressDecision, LinesPerPolicyAndConfiguredBaseUrls) {
    using P = EgressPolicy;
    // `blanks` holds a value, unlike `none`, so it gets past a bare has-value check and is turned
    // down only if the content is looked at.
    const std::optional<std::string> none, anthropic = "https://gw.example/anthropic", openai = "https://gw.example/v1",
                                           blanks = " \t ";
    // An empty `want` means the row fixes only the kind, Refused, and leaves the wording open.
    struct Case {
        P policy;
        const char* harness;
        std::optional<std::string> anthropic_url, openai_url;
        std::string want;
    };
    const Case cases[] = {
        {P::Open, "claude", none, none, "claude: allowed (policy does not enforce)"},
        {P::Open, "codex", none, none, "codex: allowed (policy does not enforce)"},
        {P::Open, "pi", anthropic, openai, "pi: allowed (policy does not enforce)"},
        {P::Gated, "claude", anthropic, none, "claude: allowed, pinned by ANTHROPIC_BASE_URL"},
        {P::Gated, "pi", anthropic, none,
         "pi: allowed, pinned by a pi provider-override file (pi ignores ANTHROPIC_BASE_URL)"},
        {P::Gated, "codex", anthropic, none, kCodexRefusedGated},
        {P::LocalOnly, "codex", none, openai, "codex: allowed, pinned by an OpenAI-compatible base URL"},
        // An Anthropic gateway pins neither codex nor, the other way round, claude.
        {P::LocalOnly, "claude", none, openai,
         "claude: REFUSED — this host's egress policy is 'local-only' and no gateway base URL is configured, so "
         "there is nothing to pin the model endpoint to. A HOST configures none (#0263 removed every way to), so the "
         "endpoint has to come from the machine's own account. Remedy: on the machine: `tarn machine auth set <URL> "
         "<KEY>` — pins claude AND pi, with the machine's own credential, so it violates nothing #0263 decided"},
        // A base URL of blanks is not configured.
        {P::Gated, "pi", blanks, blanks, ""},
    };
    // The harness name must come back from every decision, allowed or refused, because the record
    // is built from the decision alone.
    for (const Case& c : cases) {
        const EgressDecision d = model_egress_remedy(c.policy, c.harness, c.anthropic_url, c.openai_url);
        EXPECT_EQ(egress_decision_harness(d), c.harness);
        if (c.want.empty()) {
            EXPECT_EQ(d.kind, EgressDecision::Kind::Refused) << c.harness;
            continue;
        }
        EXPECT_EQ(egress_decision_line(d), c.want);
    }
    // An unlisted name stays Unknown under all three policies, even Open, and even with both URLs
    // configured, so neither policy nor URL can turn it into an allowed or refused harness.
    // "Claude" shows that ids are case-sensitive, and "" that an empty id gets no default.
    for (P policy : {P::Open, P::Gated, P::LocalOnly}) {
        for (const char* name : {"gemini", "Claude", ""}) {
            const EgressDecision d = model_egress_remedy(policy, name, anthropic, openai);
            EXPECT_EQ(d.kind, EgressDecision::Kind::Unknown) << name;
            EXPECT_EQ(egress_outcome_word(d), "unknown");
        }
    }
    EXPECT_EQ(egress_decision_line(model_egress_remedy(P::Gated, "gemini", none, none)),
              "gemini: unknown to this daemon — not refused, not offered; upgrade the daemon or check the id");
    // Unset and empty both count as not configured. Blanks around real text do not matter: " x "
    // is configured.
    EXPECT_FALSE(egress_base_url_set(none));
    EXPECT_FALSE(egress_base_url_set(std::string()));
    EXPECT_TRUE(egress_base_url_set(std::string(" x ")));
}

TEST(EgressRecord, LinesFromConcurrentProcessesStayWhole) {
    test::TempDir dir;
    const fs::path record = dir / "egress-decisions.jsonl";
    const EgressDecision refused = model_egress_remedy(EgressPolicy::Gated, "codex", std::nullopt, std::nullopt);
    // The directory exists but the file does not, so this call also has to create it. The time
    // passed in is written to "at" unchanged.
    ASSERT_TRUE(egress_record(dir.path(), EgressPolicy::Gated, refused, 1'700'000'000'123));
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(test::mode_of(record) & 0777, 0600u);
    // Comparing the whole file as bytes fixes the member order, the compact form and the single
    // closing newline, which the line-by-line reading further down depends on.
    EXPECT_EQ(test::read_file(record),
              json_compact(Json{{"at", 1'700'000'000'123ull},
                                {"policy", "gated"},
                                {"harness", "codex"},
                                {"outcome", "refused"},
                                {"detail", kCodexRefusedGated}}) +
                  "\n");
    // Without this the leftover line would make the total 4001 instead of 4000, and its policy
    // would not match the recomputed details.
    std::filesystem::remove(record);

    constexpr int kProcs = 8, kEach = 500;
    // A failed EXPECT inside a child process would not reach the parent's test result, so each
    // child returns its error text, or "ok", for the parent to check.
    const auto results = test::run_forked_together(kProcs, [&](int index) -> std::string {
        for (int i = 0; i < kEach; ++i) {
            const EgressDecision d =
                model_egress_remedy(EgressPolicy::LocalOnly, i % 2 ? "codex" : "pi", std::nullopt, std::nullopt);
            // The time doubles as a tag for the writer: process 3, write 7 stores 3'000'007, and
            // dividing by 1'000'000 gives 3 again. This holds as long as kEach stays below
            // 1'000'000.
            auto r = egress_record(dir.path(), EgressPolicy::LocalOnly, d, uint64_t(index) * 1'000'000 + i);
            if (!r) return r.error().message;
        }
        return "ok";
    });
    for (const auto& r : results) EXPECT_EQ(r, "ok");

    std::istringstream lines(test::read_file(record));
    std::map<uint64_t, int> per_process;
    size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        // A line cut short or mixed with another process's bytes normally stops being valid JSON,
        // and the ASSERT ends the test at the first one.
        auto row = json_parse(line);
        ASSERT_TRUE(row) << line;
        ASSERT_EQ(test::keys_of(*row), (std::vector<std::string>{"at", "policy", "harness", "outcome", "detail"}));
        // The detail is worked out again from the harness on the same line, so a row that parses
        // but joins one harness with the other's detail is caught too.
        EXPECT_EQ(egress_decision_line(model_egress_remedy(EgressPolicy::LocalOnly, *json_str(*row, "harness"),
                                                           std::nullopt, std::nullopt)),
                  *json_str(*row, "detail"));
        ++per_process[*json_u64(*row, "at") / 1'000'000];
    }
    EXPECT_EQ(count, size_t(kProcs * kEach));
    // The total alone could hide a line lost by one process and doubled by another. A process with
    // no lines at all reads as 0 here, since the map creates the missing entry.
    for (int p = 0; p < kProcs; ++p) EXPECT_EQ(per_process[p], kEach) << p;
}

TEST(EgressRecord, AFileThatCannotBeOpenedIsReported) {
    test::TempDir dir;
    // A directory sits where the file should be, so the state directory itself is fine and only
    // opening the file fails.
    std::filesystem::create_directory(dir / "taken");
    std::filesystem::create_directory(dir / "taken" / "egress-decisions.jsonl");
    // Mode 0500 keeps read and search but takes away write, so no new file can be created inside.
    std::filesystem::create_directory(dir / "locked");
    ::chmod((dir / "locked").c_str(), 0500);
    struct Case {
        fs::path state_dir;
        const char* why;
    };
    std::vector<Case> cases = {
        {dir / "missing", "No such file or directory"},
        {dir / "taken", "Is a directory"},
    };
    // Permission bits do not stop root.
    if (::geteuid() != 0) cases.push_back({dir / "locked", "Permission denied"});
    // This decision is an allowed one, so a failed write must be reported even when nothing was
    // refused.
    const auto d = model_egress_remedy(EgressPolicy::Open, "claude", std::nullopt, std::nullopt);
    // The "missing" row also shows that the state directory is not created on demand. The message
    // has to name the full file path, not just the directory, followed by the system's reason.
    for (const Case& c : cases) {
        auto r = egress_record(c.state_dir, EgressPolicy::Open, d, 1);
        ASSERT_FALSE(r) << c.why;
        EXPECT_EQ(r.error().message, fmt::format("egress: cannot open {} for append: {}",
                                                 (c.state_dir / "egress-decisions.jsonl").string(), c.why));
    }
    ::chmod((dir / "locked").c_str(), 0700);
}

}  // namespace
}  // namespace tarn::mesh
