// `tarn provider sweep` and the orphan report: a sweep never decides by absence from a store it
// could not read, a dry run reaches no backend, and an account list that could not be enumerated
// never reads as "no orphans".
#include <gtest/gtest.h>

#include "homes_fixture.hpp"
#include "hosting/provider/sweep.hpp"
#include "support/testing.hpp"

namespace tarn::hosting {
namespace {

using namespace tarn::test;

// Sweeps run against a backend that deletes nothing: it records the set of claimed accounts it was
// given and returns a prepared list of names. provider_sweep gets a factory for that backend
// instead of the backend itself, so a test can tell whether it was ever asked for. The state
// directory is a real temporary one whose tenants.json is missing, broken or valid. The orphan
// tests need no backend and render account lists built by hand.
struct SweepHomes : QuietTenantHomes {
    // The outer optional tells whether sweep_orphans was called at all; the inner one is the
    // argument it received. Checks therefore dereference once and compare with an optional set.
    std::optional<std::optional<std::set<std::string>>> asked;
    std::vector<std::string> removes;
    Result<std::vector<std::string>> sweep_orphans(const std::optional<std::set<std::string>>& known) override {
        asked = known;
        return removes;
    }
};

// One call of provider_sweep with everything it touched. `built` counts uses of the factory and
// `out` joins all printed text. The callbacks hold `this`, so the object has to outlive the call.
struct SweepRun {
    std::shared_ptr<SweepHomes> homes = std::make_shared<SweepHomes>();
    int built = 0;
    std::string out;
    Result<void> operator()(const std::filesystem::path& state, bool dry_run) {
        auto backend = [this]() -> std::shared_ptr<TenantHomes> {
            ++built;
            return homes;
        };
        return provider_sweep(state, dry_run, backend, [this](std::string_view t) { out += t; });
    }
};

TEST(provider_sweep, RefusesAnUnreadableStoreAndDryRunsWithoutABackend) {
    TempDir dir;
    std::filesystem::create_directories(dir / "host");
    // The file exists but cannot be parsed. Read as "no tenants", it would make every account on
    // the host look unclaimed.
    write_file(dir / "host/tenants.json", "not json");
    SweepRun broken;
    auto r = broken(dir.path(), false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(
        fmt::format("refusing to sweep: {} exists but no tenant could be read from it. A sweep decides what      ",
                    tenants_path(dir.path()).string())));
    // The refusal comes before the backend is built.
    EXPECT_EQ(broken.built, 0);

    // One of the two tenancies is removed, yet both count as claims and both accounts reach the
    // backend below. Leaving out the removed one would offer its retained account for deletion.
    write_file(dir / "host/tenants.json",
               R"({"version":1,"tenants":[{"workspace":"ws1","osUser":"tarnkit-a","machineId":"m","state":"active",
               "createdAt":1},{"workspace":"ws2","osUser":"tarnkit-b","machineId":"m2","state":"removed","createdAt":1}]})");
    SweepRun dry;
    ASSERT_TRUE(dry(dir.path(), true));
    EXPECT_EQ(dry.out, "tenants this host claims: 2\n--dry-run: nothing was removed. Re-run without it to reclaim.\n");
    EXPECT_EQ(dry.built, 0);

    SweepRun real;
    // Names returned by the backend are printed as they come, one to a line and in the same order.
    real.homes->removes = {"tarnkit-z", "tarn-net-z"};
    ASSERT_TRUE(real(dir.path(), false));
    EXPECT_EQ(real.out, "tenants this host claims: 2\nreclaimed 2 object(s):\n  tarnkit-z\n  tarn-net-z\n");
    EXPECT_EQ(*real.homes->asked, (std::optional<std::set<std::string>>(std::set<std::string>{"tarnkit-a", "tarnkit-b"})));
}

TEST(provider_sweep, NoTenantsFileClaimsNothingAndProceeds) {
    TempDir dir;
    SweepRun run;
    ASSERT_TRUE(run(dir.path(), false));
    EXPECT_EQ(run.out, "tenants this host claims: 0\nnothing to reclaim — every object this host owns is claimed by a "
                       "tenant.\n");
    // A missing file yields an empty set, not an absent one: the host is known to claim nothing.
    EXPECT_EQ(*run.homes->asked, (std::optional<std::set<std::string>>(std::set<std::string>{})));
}

TEST(provider_orphans, AnUnlistedHostCannotSayThereAreNone) {
    // `readable` stays at its default of false, so the zero rows are reported as unknown.
    HostAccounts unlisted;
    EXPECT_EQ(orphan_report_text(unlisted),
              "Accounts in the tarnkit-* namespace on this host: 0\n"
              "  (getent did not enumerate the passwd database on this host — on macOS it never\n"
              "   does, and on LDAP/SSSD it may filter or page. This is NOT 'there are none':\n"
              "   accounts may exist that this report cannot see.)\n"
              "\nOrphans: cannot say — the account list above is empty because this host did not\n"
              "  enumerate, not because nothing is here. Nothing can be reclaimed without a list.\n");
    HostAccounts listed;
    // Once the list is readable, finding no orphan row is a real answer.
    listed.readable = true;
    listed.rows = {{HostAccountKind::Live, std::nullopt, "tarnkit-a"}};
    EXPECT_EQ(orphan_report_text(listed), "Accounts in the tarnkit-* namespace on this host: 1\n"
                                          "\nOrphans: none. Every account here is claimed by a tenancy or a tombstone.\n");
}

TEST(provider_orphans, ListsOrphansMappedAndRetainedApart) {
    HostAccounts inv;
    inv.readable = true;
    // There is one row of each kind. The middle value is a workspace for the tombstone and a user
    // for the mapped account. The heading counts all four rows, and the orphan comes first in the
    // text although it is third here.
    inv.rows = {{HostAccountKind::Tombstone, "ws2", "tarnkit-b"},
                {HostAccountKind::Mapped, "u7", "tarnkit-m"},
                {HostAccountKind::Orphan, std::nullopt, "tarnkit-old"},
                {HostAccountKind::Live, std::nullopt, "tarnkit-x"}};
    const std::string text = orphan_report_text(inv);
    EXPECT_TRUE(text.starts_with("Accounts in the tarnkit-* namespace on this host: 4\n"
                                 "\nOrphans — no tenancy claims these (1):\n  tarnkit-old\n"
                                 "\n  An orphan is an account this host created and then lost the record of, so it is\n"))
        << text;
    EXPECT_NE(text.find("\nMapped — an administrator bound these, and their user has not enrolled yet (1):\n"
                        "  tarnkit-m  (mapped to u7)\n"),
              std::string::npos);
    EXPECT_NE(text.find("\nRetained — tombstones holding an account on purpose (1):\n  tarnkit-b  (workspace ws2)\n"),
              std::string::npos);
    EXPECT_TRUE(text.ends_with("    tarn provider remove <workspace> --destroy\n"));
    // The sentence for an empty list must not appear beside a list of orphans.
    EXPECT_EQ(text.find("Orphans: none"), std::string::npos);
}

TEST(provider_orphans, DestroyTakesTheFlagValueOrTheNextWord) {
    // No value means the flag was absent. An empty string means it was given without a name, which
    // must stay distinct so that an incomplete destroy is not taken for a plain listing.
    struct Case {
        std::vector<std::string> words;
        std::optional<std::string> target;
    } cases[] = {
        {{"orphans"}, std::nullopt},
        {{"orphans", "--destroy", "tarnkit-old"}, "tarnkit-old"},
        {{"orphans", "--destroy=tarnkit-old"}, "tarnkit-old"},
        {{"orphans", "--destroy"}, ""},
    };
    // The parser is told that `destroy` is a boolean flag, yet both spellings have to yield the
    // account name.
    const std::string_view booleans[] = {"destroy"};
    for (const auto& c : cases)
        EXPECT_EQ(orphan_destroy_target(cli_args_parse(c.words, booleans)), c.target) << c.words.back();
}

}  // namespace
}  // namespace tarn::hosting
