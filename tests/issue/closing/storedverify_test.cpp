// Consulting the gate's ledger for the tree a stored verify would run in: only the newest record
// whose covered digest holds for this tree decides, and only a full green is reused; records that
// cannot be compared are skipped with the note a refused dry run quotes.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "crew/gitfixture.hpp"
#include "issue/closing/storedverify.hpp"

namespace tarn::issue {
namespace {

TEST(StoredVerify, LedgerConsultTable) {
    crew::gitfix::Repo repo;
    repo.commit(repo.lead, "src/lib.rs", "lib");
    const std::string digest(trim(crew::gitfix::sh(
        repo.lead, "printf '%s\\n' \"$(git ls-tree -r HEAD -- src)\" | git hash-object --stdin")));

    auto rec = [&](std::string sha, uint64_t at, std::optional<uint64_t> passed, std::string targets,
                   std::vector<std::string> failed = {}, std::optional<std::string> tree = {}) {
        gate::Verdict v;
        v.is_object = v.has_failed = true;
        v.sha = std::move(sha);
        v.at = at;
        v.at_iso = "2026-01-0" + std::to_string(at) + "T00:00:00Z";
        v.covers = "src";
        v.gated_tree = tree.value_or(digest);
        v.has_passed = passed.has_value();
        v.passed = passed.value_or(0);
        v.targets = std::move(targets);
        v.selection = "all";
        v.failed = std::move(failed);
        return v;
    };
    const auto green = rec("aaaaaaaa11", 1, 26, "26/26");
    auto is_void = rec("bbbbbbbb22", 2, 26, "26/26");
    is_void.state = "void";
    auto no_gated = rec("cccccccc33", 3, 26, "26/26");
    no_gated.gated_tree.reset();

    struct Case {
        std::vector<gate::Verdict> ledger;
        std::string want;  // "pass <sha>", "not <detail>" or "none <n> <note>"
    };
    const Case cases[] = {
        {{green}, "pass aaaaaaaa11"},
        // The newest record for this tree failed: an older green behind it is not reused.
        {{rec("dddddddd44", 4, 25, "26/26", {"a::b", "c::d"}), green}, "not that run FAILED: a::b, c::d"},
        {{rec("dddddddd44", 4, 26, "12/26")}, "not that run covered only 12/26 of the targets — a slice is not the gate"},
        {{rec("dddddddd44", 4, 0, "0/0")}, "not that run judged NOTHING — 0 passed, 0 failed"},
        {{rec("dddddddd44", 4, 3, "0/0")}, "not that run covered only 0/0 of the targets — a slice is not the gate"},
        {{rec("dddddddd44", 4, 3, "all")},
         "not this build cannot read its targets field (all) — UNKNOWN, not a pass"},
        {{rec("dddddddd44", 4, std::nullopt, "26/26")},
         "not that record carries no `passed` field — UNKNOWN whether it judged anything (#0560), and an unknown is "
         "not a pass"},
        {{is_void, green}, "not the gate DISOWNED that run — the tree moved under it"},
        // Records that cannot be compared are skipped; the first one skipped is the note.
        {{no_gated, green}, "pass aaaaaaaa11"},
        {{no_gated, rec("eeeeeeee55", 1, 26, "26/26", {}, "0123456789abcdef")},
         "none 2 the newest record (cccccccc) cannot be transferred: this record predates `gatedTree` (#0550) — it "
         "never recorded which tree it judged"},
        {{rec("eeeeeeee55", 1, 26, "26/26", {}, "0123456789abcdef")},
         "none 1 the newest record (eeeeeeee) judged tree 01234567 and this tree is " + digest.substr(0, 8)},
        {{}, "none 0 the ledger holds no records at all"},
    };
    for (const Case& c : cases) {
        const DryRunLedger out = gate_ledger_consult(c.ledger, repo.lead);
        std::string got;
        if (auto* p = std::get_if<LedgerPass>(&out)) {
            got = "pass " + p->verdict;
            EXPECT_EQ(p->targets, "26/26");
            EXPECT_EQ(p->from, "2026-01-01T00:00:00Z");
        } else if (auto* n = std::get_if<LedgerNotPass>(&out)) {
            got = "not " + n->detail;
        } else {
            const auto& none = std::get<LedgerNone>(out);
            got = "none " + std::to_string(none.considered) + " " + none.text;
        }
        EXPECT_EQ(got, c.want);
    }
}

}  // namespace
}  // namespace tarn::issue
