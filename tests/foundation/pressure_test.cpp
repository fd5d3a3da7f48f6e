// The memory-pressure probe: thresholds from cache and knobs, the judgement of fixed readings, the
// /proc/meminfo forms (a swapless box among them), where builds write, and the gate-lease reader.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "foundation/host/gatelease.hpp"
#include "foundation/host/pressure.hpp"
#include "support/testing.hpp"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

constexpr uint64_t GiB = uint64_t{1} << 30;

void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

TEST(PressureThresholds, CacheAndKnobs) {
    auto d = pressure_thresholds_load(std::nullopt, 0, {});
    EXPECT_EQ(std::tuple(d.swapPctTight, d.swapPctStop, d.swapUsedPctOfRamTight, d.swapUsedPctOfRamStop,
                         d.swapFloorGib, d.freeGibTight, d.freeGibStop, d.gatesTight, d.gatesStop),
              std::tuple(65.0, 80.0, 34.0, 40.0, GiB, 10.0, 5.0, uint64_t{2}, uint64_t{4}));
    EXPECT_EQ(threshold_source_text(d.source, 0), "built-in defaults (no central cache on this machine yet)");
    EXPECT_TRUE(d.notes.empty());

    auto c = pressure_thresholds_load(R"({"gatesStop":6,"gatesTight":"3"})", 4000, {});
    EXPECT_EQ(c.source, ThresholdSource::Central);
    EXPECT_EQ(std::tuple(c.gatesStop, c.gatesTight, c.freeGibStop), std::tuple(uint64_t{6}, uint64_t{2}, 5.0));
    EXPECT_EQ(threshold_source_text(c.source, c.cache_age_secs), "central, cached 66m ago");

    for (const char* text : {"{}", "[1]"}) {
        auto e = pressure_thresholds_load(text, 0, {});
        EXPECT_EQ(e.source, ThresholdSource::Defaults) << text;
        EXPECT_EQ(e.notes, std::vector<std::string>{
                               "the central thresholds cache parsed but set NO field — using built-in defaults"});
    }
    auto bad = pressure_thresholds_load("gates: 6", 0, {});
    ASSERT_EQ(bad.notes.size(), 1u);
    EXPECT_TRUE(bad.notes[0].starts_with("the central thresholds cache is unreadable ("));
    EXPECT_TRUE(bad.notes[0].ends_with(") — using built-in defaults, which is not a failure"));

    auto k = pressure_thresholds_load(R"({"gatesStop":6})", 0,
                                      {{"TARN_PRESSURE_GATES_TIGHT", "ten"},
                                       {"TARN_PRESSURE_GATES_STOP", " -3 "},
                                       {"TARN_PRESSURE_SWAP_FLOOR_GIB", "2.5"},
                                       {"TARN_PRESSURE_FREE_GIB_STOP", "nan"},
                                       {"TARN_PRESSURE_LOAD", "3"}});
    EXPECT_EQ(k.source, ThresholdSource::Environment);
    EXPECT_EQ(k.gatesTight, 2u);
    EXPECT_EQ(k.gatesStop, 0u);  // negative counts as none
    EXPECT_EQ(k.swapFloorGib, GiB * 5 / 2);
    EXPECT_EQ(k.freeGibStop, 5.0);  // NaN would make every comparison false and never refuse
    EXPECT_EQ(k.notes, (std::vector<std::string>{"TARN_PRESSURE_GATES_TIGHT=ten is not a number — ignored",
                                                 "TARN_PRESSURE_FREE_GIB_STOP=nan is not a number — ignored",
                                                 "TARN_PRESSURE_LOAD is not a pressure knob — ignored"}));
    EXPECT_EQ(threshold_source_text(k.source, 0), "TARN_PRESSURE_* in this environment");
}

TEST(PressureThresholds, AgeCompact) {
    const std::pair<uint64_t, const char*> cases[] = {{0, "0s"},     {89, "89s"},       {90, "1m"},     {5399, "89m"},
                                                      {5400, "1h"}, {172'799, "47h"}, {172'800, "2d"}};
    for (auto [secs, text] : cases) EXPECT_EQ(age_compact(secs), text) << secs;
}

// A reading with 100 GiB of RAM, a 50 GiB swap area, `used` GiB of swap in use, `free` GiB free
// and `gates` leases, judged with the defaults.
PressureReading judged(double used, std::optional<double> free, size_t gates, bool ram = true) {
    PressureReading r;
    r.swap = SwapUse{50 * GiB, uint64_t(used * double(GiB))};
    if (ram) r.ram_bytes = 100 * GiB;
    if (free) r.free_bytes = uint64_t(*free * double(GiB));
    else r.unreadable.emplace_back("free space: /x: gone");
    r.probe_path = "/w/target";
    r.gates.resize(gates);
    pressure_judge(r);
    return r;
}

TEST(PressureJudge, LevelsAndReasons) {
    struct Case {
        double used;
        std::optional<double> free;
        size_t gates;
        PressureLevel level;
        std::vector<std::string> reasons;
    };
    const Case cases[] = {
        {38, 20, 0, PressureLevel::Tight,
         {"swap 38.0 GiB used = 38% of 100.0 GiB RAM, 76% of a 50.0 GiB swap area ≥ 34% of RAM"}},
        {40, 20, 0, PressureLevel::Saturated,
         {"swap 40.0 GiB used = 40% of 100.0 GiB RAM, 80% of a 50.0 GiB swap area ≥ 40% of RAM — every fork waits "
          "on the pager"}},
        {1, 5, 0, PressureLevel::Saturated,
         {"5.0 GiB free on /w/target ≤ 5 GiB — a full suite writes several GiB to target/"}},
        {1, 7, 0, PressureLevel::Tight, {"7.0 GiB free on /w/target ≤ 10 GiB"}},
        {1, 20, 2, PressureLevel::Tight, {"2 gate(s) holding a token ≥ 2"}},
        {1, 20, 4, PressureLevel::Saturated, {"4 gate(s) holding a token ≥ 4 — the lease is being bypassed"}},
        // A lower finding after a higher one keeps the higher level; reasons keep their order.
        {1, 5, 2, PressureLevel::Saturated,
         {"5.0 GiB free on /w/target ≤ 5 GiB — a full suite writes several GiB to target/",
          "2 gate(s) holding a token ≥ 2"}},
        {1, std::nullopt, 0, PressureLevel::Unknown, {"free space: /x: gone"}},
        // A raised level is not hidden by a reading that failed.
        {1, std::nullopt, 2, PressureLevel::Tight, {"2 gate(s) holding a token ≥ 2"}},
    };
    for (const Case& c : cases) {
        const PressureReading r = judged(c.used, c.free, c.gates);
        EXPECT_EQ(r.level, c.level) << c.used << " " << c.free.value_or(-1) << " " << c.gates;
        EXPECT_EQ(r.reasons, c.reasons);
    }
    const PressureReading clear = judged(1, 12, 0);
    EXPECT_EQ(clear.level, PressureLevel::Clear);
    EXPECT_TRUE(pressure_safe_to_start_heavy_work(clear.level));
    EXPECT_EQ(pressure_verdict_line(clear),
              "CLEAR — safe to start heavy work (swap 1.0 GiB used = 1% of 100.0 GiB RAM, 2% of a 50.0 GiB swap area "
              "· 12.0 GiB free on /w/target · 0 gate(s) holding a token)");
    EXPECT_EQ(pressure_verdict_line(judged(1, std::nullopt, 0)),
              "UNKNOWN — cannot tell — treat as UNSAFE until something here reads (free space: /x: gone)");
}

TEST(PressureJudge, SwapWithoutRamOrWithoutSwapArea) {
    // Without RAM only the share of the swap area speaks, above the floor, and never above TIGHT.
    PressureReading small = judged(0.5, 20, 0, false);
    EXPECT_EQ(small.fine.front(), "swap 0.5 GiB used (RAM total unreadable, so the primary term cannot fire), 1% of "
                                  "a 50.0 GiB swap area");
    const PressureReading full = judged(45, 20, 0, false);
    EXPECT_EQ(full.level, PressureLevel::Tight);
    ASSERT_EQ(full.reasons.size(), 1u);
    EXPECT_TRUE(full.reasons[0].ends_with("90% of a 50.0 GiB swap area ≥ 80% of the set — the only memory reading "
                                          "available, and the set is one macOS resizes, so this cannot refuse work "
                                          "by itself (#0673)"))
        << full.reasons[0];

    // No swap area at all: nothing can wait on the pager, and there is no share to print.
    PressureReading none;
    pressure_read_memory(none, std::string("MemTotal:       16000000 kB\nSwapTotal:             0 kB\n"
                                           "SwapFree:              0 kB\n"));
    none.free_bytes = 20 * GiB;
    none.probe_path = "/w";
    pressure_judge(none);
    EXPECT_EQ(none.level, PressureLevel::Clear);
    EXPECT_TRUE(none.unreadable.empty());
    EXPECT_EQ(none.fine.front(), "swap 0.0 GiB used = 0% of 15.3 GiB RAM");
}

TEST(PressureProbe, MeminfoForms) {
    PressureReading r;
    pressure_read_memory(r, std::string("MemTotal:        2048 kB\nSwapTotal:       1024 kB\nSwapFree:         256 kB\n"));
    ASSERT_TRUE(r.swap && r.ram_bytes);
    EXPECT_EQ(std::tuple(r.swap->total, r.swap->used, *r.ram_bytes), std::tuple(1024u * 1024, 768u * 1024, 2048u * 1024));

    PressureReading partial;
    pressure_read_memory(partial, std::string("MemTotal: 0 kB\nSwapTotal: 10 kB\n"));
    EXPECT_EQ(partial.unreadable, (std::vector<std::string>{"swap: /proc/meminfo: no SwapTotal and SwapFree readings",
                                                            "RAM total: /proc/meminfo reported 0 bytes of RAM"}));
    PressureReading failed;
    pressure_read_memory(failed, Result<std::string>(fail("Permission denied")));
    EXPECT_EQ(failed.unreadable, (std::vector<std::string>{"swap: /proc/meminfo: Permission denied",
                                                           "RAM total: /proc/meminfo: Permission denied"}));
}

TEST(PressureProbe, BuildTargetIsMeasuredWhereBuildsWrite) {
    TempDir t;
    const fs::path root = t.path() / "proj";
    write(root / "Cargo.toml", "");
    fs::create_directories(root / "src" / "deep");

    // The project's target does not exist yet: its nearest existing ancestor is measured.
    TargetSpace s = build_target_space(root / "src" / "." / "deep", "");
    EXPECT_EQ(s.target, root / "target");
    ASSERT_TRUE(s.free_bytes) << s.free_bytes.error().message;
    EXPECT_GT(*s.free_bytes, 0u);

    EXPECT_EQ(build_target_space(root / "src", "/elsewhere//tgt").target, fs::path("/elsewhere/tgt"));

    const fs::path plain = t.path() / "plain";
    fs::create_directories(plain);
    EXPECT_EQ(build_target_space(t.path().string() + "//plain/./", "").target, plain);

    fs::create_directory_symlink(t.path() / "gone", t.path() / "link");
    TargetSpace dangling = build_target_space(t.path() / "link", "");
    ASSERT_FALSE(dangling.free_bytes);
    EXPECT_TRUE(dangling.free_bytes.error().message.starts_with((t.path() / "link").string() +
                                                                " is a symlink that does not resolve: "));

    fs::create_directories(t.path() / "shut");
    fs::permissions(t.path() / "shut", fs::perms::none);
    if (::geteuid() != 0) {
        TargetSpace shut = build_target_space(t.path() / "shut", "");
        ASSERT_FALSE(shut.free_bytes);
        EXPECT_TRUE(shut.free_bytes.error().message.starts_with(
            (t.path() / "shut").string() + " is mounted and reports its size, but its contents could not be read: "));
    }
    fs::permissions(t.path() / "shut", fs::perms::owner_all);
}

TEST(GateLeases, OnlyLiveSlotsInNameOrder) {
    TempDir t;
    const fs::path slots = t.path() / "cargo-test-gate.slots";
    auto slot = [&](std::string name, std::string pid, std::string session = "", std::string tree = "") {
        write(slots / name / "pid", pid);
        if (!session.empty()) write(slots / name / "session", session);
        if (!tree.empty()) write(slots / name / "worktree", tree);
    };
    const std::string me = std::to_string(::getpid());
    slot("slot-2", me + "\n", " s-2 \n", "/w/two");
    slot("slot-10", me);
    slot("slot-dead", "2147483646");
    slot("slot-word", "abc");
    slot("queue", me);
    auto leases = gate_lease_queue_read(slots);
    ASSERT_EQ(leases.size(), 2u);
    EXPECT_EQ(leases[0].name, "slot-10");
    EXPECT_EQ(std::tuple(leases[1].name, leases[1].session, leases[1].worktree, leases[1].pid),
              std::tuple(std::string("slot-2"), std::string("s-2"), std::string("/w/two"), int32_t(::getpid())));
    EXPECT_TRUE(gate_lease_queue_read(t.path() / "missing").empty());

    // Asked for the details of no pid, the same holders come back with their session and worktree
    // left unread; each is dated by its slot's mtime as listed.
    auto bare = gate_lease_queue_read(slots, {}, [](int32_t) { return false; });
    ASSERT_EQ(bare.size(), 2u);
    EXPECT_EQ(std::tuple(bare[1].name, bare[1].session, bare[1].worktree, bare[1].pid),
              std::tuple(std::string("slot-2"), std::string(), std::string(), int32_t(::getpid())));
    struct stat st {};
    ASSERT_EQ(::stat((slots / "slot-2").c_str(), &st), 0);
    EXPECT_EQ(bare[1].takenAt, int64_t(st.st_mtim.tv_sec));
    EXPECT_EQ(leases[1].takenAt, bare[1].takenAt);

    {
        ScopedEnv tmp("TMPDIR", t.path().string());
        EXPECT_EQ(gate_slots_dir(), slots);
    }
    ScopedEnv empty("TMPDIR", "");
    EXPECT_EQ(gate_slots_dir(), fs::path("/tmp/cargo-test-gate.slots"));
}

// The slot directory is in a folder every user can write: what another user planted there never
// hangs the reader, never feeds it without bound, and never counts as a lease.
TEST(GateLeases, PlantedSlotsAreSkippedWithoutWaiting) {
    TempDir t;
    const fs::path slots = t.path() / "cargo-test-gate.slots";
    const std::string me = std::to_string(::getpid());
    write(slots / "slot-good" / "pid", me);

    // A FIFO: opening it for reading would wait for a writer that never comes.
    fs::create_directories(slots / "slot-fifo");
    ASSERT_EQ(::mkfifo((slots / "slot-fifo" / "pid").c_str(), 0600), 0);
    // A live pid padded past the bound with blanks that trimming would remove.
    write(slots / "slot-huge" / "pid", me + std::string(kLeaseFileMax, ' '));
    // A link to a live slot, at the slot's name and at its pid file.
    fs::create_directory_symlink(slots / "slot-good", slots / "slot-link");
    write(slots / "slot-pidlink" / "session", "s");
    fs::create_symlink(slots / "slot-good" / "pid", slots / "slot-pidlink" / "pid");
    // A slot of another user holding a live pid.
    write(slots / "slot-foreign" / "pid", me);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown((slots / "slot-foreign").c_str(), 4242, 4242), 0);
        ASSERT_EQ(::chown((slots / "slot-foreign" / "pid").c_str(), 4242, 4242), 0);
    }

    auto leases = gate_lease_queue_read(slots);
    std::vector<std::string> names;
    for (const auto& l : leases) names.push_back(l.name);
    std::vector<std::string> want{"slot-good"};
    if (!root) want.insert(want.begin(), "slot-foreign");  // cannot be given away without root
    EXPECT_EQ(names, want);
    EXPECT_EQ(lease_file_text(slots / "slot-huge", "pid"), "");
    EXPECT_EQ(lease_file_text(slots / "slot-good", "pid"), me);
}

}  // namespace
}  // namespace tarn
