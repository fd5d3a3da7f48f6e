// The lifetime sweep and the image reap, against tests/standins/fake_docker.py first on PATH: which
// images are due and why the rest stay, what a removal, a refusal and an already-absent image do to
// the ledger, and which scratch directories one sweep removes (none before the sessions are known).
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "foundation/config.hpp"
#include "sandbox/docker_fixture.hpp"
#include "sandbox/upkeep/imagesledger.hpp"
#include "sandbox/command.hpp"
#include "sandbox/upkeep/reap.hpp"
#include "sessionrpc/lifecycle.hpp"
#include "support/testing.hpp"

namespace tarn::hosting {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kReapNow = 2'000'000'000'000;
constexpr uint64_t kReapDay = kSandboxDayMs;

SandboxImagesLedger reap_ledger(std::initializer_list<std::pair<const char*, uint64_t>> idle_days) {
    SandboxImagesLedger ledger;
    for (const auto& [image, days] : idle_days) ledger[image] = {image, 1, kReapNow - days * kReapDay};
    return ledger;
}

std::vector<std::string> reap_names(const std::vector<SweepEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& [name, why] : entries) out.push_back(name);
    return out;
}

std::string reap_reason(const std::vector<SweepEntry>& entries, const std::string& name) {
    for (const auto& [n, why] : entries)
        if (n == name) return why;
    return "(absent)";
}

// A directory whose modification time is `days` before kReapNow.
void reap_dir_aged(const fs::path& dir, uint64_t days) {
    fs::create_directories(dir);
    const uint64_t ms = kReapNow - days * kReapDay;
    const struct timespec times[2] = {{time_t(ms / 1000), 0}, {time_t(ms / 1000), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << dir;
}

TEST(SandboxSweepPlan, DueAtExactlyTheRetentionAndPinnedNeverDue) {
    SandboxImagesLedger ledger = reap_ledger({{"a:14", 14}, {"b:13", 13}, {"nginx:alpine", 400}, {"own:1", 400}});
    ledger["future:1"] = {"future:1", 1, kReapNow + 5 * kReapDay};
    const SweepPlan plan = sweep_plan(ledger, {"nginx:alpine", "own:1"}, kReapNow, kImageRetentionMs);
    EXPECT_EQ(plan.due, std::vector<std::string>{"a:14"});
    EXPECT_EQ(reap_names(plan.kept), (std::vector<std::string>{"b:13", "future:1", "nginx:alpine", "own:1"}));
    EXPECT_EQ(reap_reason(plan.kept, "b:13"), "last used 13d ago, retention is 14d");
    EXPECT_EQ(reap_reason(plan.kept, "future:1"), "last used 0d ago, retention is 14d");
    EXPECT_EQ(reap_reason(plan.kept, "own:1"), "pinned — this machine's default sandbox image or the proxy sidecar's");

    // A zero retention makes every unpinned row due, however fresh.
    EXPECT_EQ(sweep_plan(ledger, {"nginx:alpine", "own:1"}, kReapNow, 0).due,
              (std::vector<std::string>{"a:14", "b:13", "future:1"}));
}

TEST(SandboxSweepPlan, PinsTheProxyImageAndTheMachineDefault) {
    test::TempDir home;
    test::ScopedEnv tarn_home{"TARN_HOME", home.path().string()};
    test::ScopedEnv image{"TARN_SANDBOX_IMAGE", "  reg.local/agent:1 "};
    EXPECT_EQ(pinned_images(), (std::set<std::string>{"nginx:alpine", "reg.local/agent:1"}));
    test::ScopedEnv blank{"TARN_SANDBOX_IMAGE", " "};
    EXPECT_EQ(pinned_images(), std::set<std::string>{"nginx:alpine"});
}

TEST(SandboxSweepPlan, SummaryNamesTheRemovedAndEachRefusal) {
    SweepOutcome o;
    o.kept = {{"k", "why"}};
    EXPECT_EQ(sandbox_reap_summary(o), "removed 0 · kept 1");
    o.removed = {{"a:1", "r"}, {"s-gone", "r"}};
    o.refused = {{"b:1", "in use"}, {"c:1", "down"}};
    EXPECT_EQ(sandbox_reap_summary(o), "removed 2 · kept 1 — removed: a:1, s-gone — REFUSED b:1: in use — REFUSED c:1: down");
}

TEST(SandboxSweepPlan, IdleDaysAreAWholeNumberWhoseMillisecondsFit) {
    struct Case { const char* given; std::optional<uint64_t> days; };
    const Case cases[] = {
        {"", 14}, {"  ", 14}, {" 3 ", 3}, {"+2", 2}, {"0", 0}, {"213503982334", 213503982334ULL},
        {"abc", std::nullopt}, {"-1", std::nullopt}, {"1.5", std::nullopt}, {"+", std::nullopt},
        {"2 3", std::nullopt}, {"١", std::nullopt},
        // One more day than 64 bits of milliseconds hold, and a count that overflows by itself.
        {"213503982335", std::nullopt}, {"99999999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = sandbox_idle_days_parse(c.given);
        if (c.days) {
            ASSERT_TRUE(r) << c.given;
            EXPECT_EQ(*r, *c.days * kReapDay) << c.given;
        } else {
            ASSERT_FALSE(r) << c.given;
            EXPECT_EQ(r.error().message, fmt::format("--idle-days wants a number, got `{}`", c.given));
        }
    }
}

TEST(SandboxImagesReap, RemovesRefusesAndDropsStaleRows) {
    FakeDocker docker(R"({"containers": [], "images": ["old:1", "held:1", "moved:1"]})");
    test::ScopedEnv image{"TARN_SANDBOX_IMAGE", std::nullopt};
    ASSERT_TRUE(sandbox_images_ledger_save(reap_ledger({{"old:1", 20}, {"gone:1", 20}, {"moved:1", 20}})));
    SandboxImagesLedger seen = sandbox_images_ledger();
    SweepPlan plan = sweep_plan(seen, pinned_images(), kReapNow, kImageRetentionMs);
    // A pull refreshes moved:1 after the plan was made: its row is someone's again and must stay.
    ASSERT_TRUE(sandbox_images_ledger_update([](SandboxImagesLedger& l) {
        l["moved:1"].lastUsedMs = kReapNow;
        return true;
    }));
    const SweepOutcome out = test::run(sandbox_images_reap(std::move(plan), std::move(seen), kImageRetentionMs));
    EXPECT_EQ(reap_reason(out.removed, "old:1"), "unused for over 14d, pulled by this daemon");
    EXPECT_EQ(reap_reason(out.removed, "gone:1"), "already absent — the ledger row was stale and has been dropped");
    EXPECT_EQ(sandbox_images_ledger().size(), 1u);
    EXPECT_TRUE(sandbox_images_ledger().contains("moved:1"));
    for (const auto& call : docker.calls()) {
        if (call["argv"][0] == "image") {
            EXPECT_EQ(call["argv"].size(), 3u) << call.dump();  // never -f
        }
    }

    // In use: refused with the runtime's first line, the row kept for the next sweep.
    docker.set(R"({"in-use": true})");
    ASSERT_TRUE(sandbox_images_ledger_save(reap_ledger({{"held:1", 20}})));
    SandboxImagesLedger held = sandbox_images_ledger();
    SweepPlan again = sweep_plan(held, pinned_images(), kReapNow, kImageRetentionMs);
    const SweepOutcome refused = test::run(sandbox_images_reap(std::move(again), std::move(held), kImageRetentionMs));
    EXPECT_TRUE(refused.removed.empty());
    EXPECT_TRUE(reap_reason(refused.refused, "held:1").starts_with("Error response from daemon: conflict: "));
    EXPECT_TRUE(sandbox_images_ledger().contains("held:1"));

    // Podman's word for an absent image counts as absent too.
    docker.set(R"({"podman-words": true})");
    ASSERT_TRUE(sandbox_images_ledger_save(reap_ledger({{"never:1", 20}})));
    SandboxImagesLedger never = sandbox_images_ledger();
    SweepPlan third = sweep_plan(never, pinned_images(), kReapNow, kImageRetentionMs);
    const SweepOutcome absent = test::run(sandbox_images_reap(std::move(third), std::move(never), kImageRetentionMs));
    EXPECT_EQ(reap_names(absent.removed), std::vector<std::string>{"never:1"});
    EXPECT_TRUE(sandbox_images_ledger().empty());
}

struct SweepScene {
    FakeDocker docker{R"({"containers": [], "images": ["old:1", "new:1", "img:1", "nginx:alpine"]})"};
    test::ScopedEnv image{"TARN_SANDBOX_IMAGE", "img:1"};
    fs::path boxes = docker.home / "sandboxes";
    fs::path elsewhere = docker.root / "elsewhere";

    SweepScene() {
        EXPECT_TRUE(sandbox_images_ledger_save(
            reap_ledger({{"old:1", 15}, {"new:1", 1}, {"nginx:alpine", 40}, {"img:1", 40}})));
        for (const char* name : {"_proxy", "doctor", "_x"}) reap_dir_aged(boxes / name, 90);
        reap_dir_aged(boxes / "s-live", 60);
        fs::create_directories(boxes / "s-gone" / "workspace");
        test::write_file(boxes / "s-gone" / "workspace" / "f", "x");
        reap_dir_aged(boxes / "s-gone", 31);
        reap_dir_aged(boxes / "s-new", 29);
        reap_dir_aged(boxes / "s-\xff", 40);
        reap_dir_aged(elsewhere, 90);
        fs::create_directory_symlink(elsewhere, boxes / "l");
        test::write_file(boxes / "stray", "x");
    }
    SweepOutcome sweep(bool reconciled) {
        SweepSessions sessions;
        sessions.live = {"s-live"};
        sessions.reconciled = reconciled;
        sessions.remove_scratch = [](const std::string& id) { return sessionrpc::sandbox_scratch_remove(home_dir(), id); };
        return test::run(sandbox_sweep_once(std::move(sessions), kReapNow));
    }
};

TEST(SandboxLifetimeSweep, OnePassRemovesOldImagesAndGoneSessionsAndKeepsTheRest) {
    SweepScene scene;
    testing::internal::CaptureStderr();
    const SweepOutcome out = scene.sweep(true);
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(reap_names(out.removed), (std::vector<std::string>{"old:1", "s-gone"}));
    EXPECT_TRUE(out.refused.empty());
    for (const char* name : {"_proxy", "doctor", "_x"}) EXPECT_EQ(reap_reason(out.kept, name), "reserved — not a session");
    EXPECT_EQ(reap_reason(out.kept, "s-live"), "its session still exists");
    EXPECT_EQ(reap_reason(out.kept, "s-new"),
              "no session, but only 29d old and the grace period is 30d — a session this daemon has not reconciled "
              "yet looks exactly like a gone one");
    EXPECT_EQ(reap_reason(out.removed, "s-gone"), "no session, untouched for over 30d");
    // Neither the link nor the file is a scratch directory: both stay, and so does what the link reaches.
    EXPECT_EQ(reap_reason(out.kept, "l"), "(absent)");
    EXPECT_TRUE(fs::is_symlink(scene.boxes / "l"));
    EXPECT_TRUE(fs::exists(scene.elsewhere));
    EXPECT_TRUE(fs::exists(scene.boxes / "stray"));
    EXPECT_FALSE(fs::exists(scene.boxes / "s-gone"));
    // A name that is not valid UTF-8 could only be removed under its replaced form: another entry.
    EXPECT_EQ(reap_reason(out.kept, "s-\xEF\xBF\xBD"), "not a session id — its name is not valid UTF-8");
    EXPECT_TRUE(fs::exists(scene.boxes / "s-\xff"));
    for (const char* kept : {"_proxy", "doctor", "_x", "s-live", "s-new"}) EXPECT_TRUE(fs::exists(scene.boxes / kept));
    EXPECT_EQ(sandbox_images_ledger().size(), 3u);
    EXPECT_NE(log.find("[tarnkit:sandbox] docker lifetime sweep: removed 2 · kept "), std::string::npos) << log;
    EXPECT_NE(log.find(" — removed: old:1, s-gone\n"), std::string::npos) << log;

    // The next pass finds nothing to remove, and says nothing.
    testing::internal::CaptureStderr();
    const SweepOutcome quiet = scene.sweep(true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(quiet.removed.empty());
}

TEST(SandboxLifetimeSweep, NoScratchDirectoryGoesBeforeTheSessionsAreKnown) {
    SweepScene scene;
    testing::internal::CaptureStderr();
    const SweepOutcome out = scene.sweep(false);
    (void)testing::internal::GetCapturedStderr();
    // Images are swept as usual; the month-old clone of a session not yet restored stays.
    EXPECT_EQ(reap_names(out.removed), std::vector<std::string>{"old:1"});
    EXPECT_TRUE(fs::exists(scene.boxes / "s-gone" / "workspace" / "f"));
    EXPECT_TRUE(reap_reason(out.kept, "s-gone").starts_with("no session known yet"));
    EXPECT_EQ(reap_reason(out.kept, "s-live"), "its session still exists");
}

}  // namespace
}  // namespace tarn::hosting
