// Reading the gate registry and the lease slots: which files make a registration, how each run is
// classified, the row order, slot matching and the rows built from the lease alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "gate/fixture.hpp"
#include "gate/queue.hpp"
#include "gate/roster.hpp"
#include "support/testing.hpp"

namespace tarn::gate {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

using fixture::kDead;
using fixture::set_mtime;
constexpr int32_t kDead2 = kDead + 1;

void make_slot(const fs::path& slots, const std::string& name, int32_t pid, const std::string& session = "") {
    fixture::make_holder(slots, name, pid, session);
}

const RosterRow& row_from(const RosterRead& r, const std::string& file) {
    for (const auto& row : r.rows)
        if (row.source.filename() == file) return row;
    static RosterRow none;
    ADD_FAILURE() << "no row from " << file;
    return none;
}

TEST(GateRegistration, WhichPidsMakeARegistration) {
    struct Case {
        const char* content;
        std::optional<int32_t> pid;
    } cases[] = {
        {R"({"pid":"4242"})", 4242},
        {R"({"pid":4242})", 4242},
        {R"({"pid":4242.0})", std::nullopt},
        {R"({"pid":" 4242"})", std::nullopt},
        {R"({"pid":"+4242"})", std::nullopt},
        {R"({"pid":0})", std::nullopt},
        {R"({"pid":-3})", std::nullopt},
        {R"({"pid":4294967296})", std::nullopt},  // beyond 32 bits
        {R"({"session":"s"})", std::nullopt},
        {R"([4242])", std::nullopt},
        {R"({"pid":42)", std::nullopt},  // half-written
    };
    for (const auto& c : cases) {
        auto g = gate_registration_parse(c.content);
        EXPECT_EQ(g ? std::optional(g->pid) : std::nullopt, c.pid) << c.content;
    }
    // Every field is text first: numbers as their decimal text, anything else empty.
    auto g = gate_registration_parse(
        R"({"pid":7,"launcherPid":"77","started":"100","cargoPid":true,"phase":5,"issue":12,"branch":null})");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->launcherPid, 77);
    EXPECT_EQ(g->started, 100u);
    EXPECT_EQ(g->cargoPid, 0);
    EXPECT_EQ(g->phase, "5");
    EXPECT_EQ(g->issue, "12");
    EXPECT_EQ(g->branch, "");
}

// The registration as the library's document gives it: the reading gate_registration_parse
// must agree with, whichever reader takes the text.
std::optional<GateRegistration> library_reading(std::string_view content) {
    auto doc = json_parse(content);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto text = [&](const char* key) -> std::string {
        auto it = doc->find(key);
        if (it == doc->end()) return {};
        if (it->is_string()) return it->get<std::string>();
        if (it->is_number()) return it->dump();
        return {};
    };
    auto pid = parse_i32_decimal(text("pid"));
    if (!pid || *pid <= 0) return std::nullopt;
    GateRegistration g;
    g.pid = *pid;
    g.launcherPid = parse_i32_decimal(text("launcherPid")).value_or(0);
    g.session = text("session");
    const std::string started = text("started");
    if (!started.empty() && started.front() != '+') g.started = parse_u64_decimal(started).value_or(0);
    g.worktree = text("worktree");
    g.branch = text("branch");
    g.head = text("head");
    g.issue = text("issue");
    g.log = text("log");
    g.phase = text("phase");
    g.cargoPid = parse_i32_decimal(text("cargoPid")).value_or(0);
    return g;
}

TEST(GateRegistration, ReadAsTheLibraryReadsIt) {
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const std::string cases[] = {
        R"({"pid": 4242, "launcherPid": 17, "session": "s-1", "started": 1700000000, "worktree": "/w/1",)"
        R"( "branch": "b", "head": "abc", "issue": "0834", "log": "/l", "phase": "queued", "cargoPid": 99})",
        // A repeated member: the later value is the one kept.
        R"({"pid": 1, "pid": 4242, "session": "a", "session": {"x": 1}, "phase": "x", "phase": "queued"})",
        // Escapes, a surrogate pair and text beyond ASCII.
        R"({"pid": 4242, "worktree": "/w/\u00e9t\u00e9 \"q\" \\ \/ \ud83d\ude00", "log": "/l/été"})",
        // Numbers of every form: a fraction, an exponent, beyond 64 bits, negative zero.
        R"({"pid": 4242, "launcherPid": 1e2, "started": 12.5, "cargoPid": -0, "issue": 123456789012345678901234})",
        R"({"pid": 4242, "issue": -7, "head": 0.0, "branch": 1E+3})",
        // Values of other kinds, nested, and white space of every kind.
        " \t\r\n{ \"pid\" :\t\"4242\" ,\n\"session\": [1, {\"a\": [null]}], \"log\": false, \"phase\": null } \n",
        // Texts the fast reader leaves to the library: a byte order mark, nesting past the limit.
        "\xEF\xBB\xBF{\"pid\": 4242, \"session\": \"bom\"}",
        R"({"pid": 4242, "session": )" + deep + "}",
        // Not registrations at all.
        R"({"pid": 4242,})", R"({"pid": 4242} x)", R"({"pid": "42\u0000"})", "{\"pid\": \"4\n2\"}", "", "null",
        R"({"pid": 4242, "session": "\ud800"})",
    };
    for (const std::string& c : cases) {
        const auto got = gate_registration_parse(c);
        const auto want = library_reading(c);
        ASSERT_EQ(got.has_value(), want.has_value()) << c;
        if (!got) continue;
        EXPECT_EQ(std::tuple(got->pid, got->launcherPid, got->session, got->started, got->worktree, got->branch,
                             got->head, got->issue, got->log, got->phase, got->cargoPid),
                  std::tuple(want->pid, want->launcherPid, want->session, want->started, want->worktree, want->branch,
                             want->head, want->issue, want->log, want->phase, want->cargoPid))
            << c;
    }
    // The repeated members, read as the library leaves them.
    auto twice = gate_registration_parse(cases[1]);
    ASSERT_TRUE(twice);
    EXPECT_EQ(std::tuple(twice->pid, twice->session, twice->phase),
              std::tuple(4242, std::string(), std::string("queued")));
}

TEST(GateRoster, ClassifiesRunsAndNotesUnusableEntries) {
    TempDir t;
    const fs::path reg = t / "gates";
    fs::create_directories(reg);
    const int32_t me = ::getpid();
    write_file(reg / "run.json", fmt::format(R"({{"pid":{0},"launcherPid":{0}}})", me));
    write_file(reg / "det.json", fmt::format(R"({{"pid":{},"launcherPid":77000000,"session":"s-1"}})", me));
    write_file(reg / "orph.json", fmt::format(R"({{"pid":{}}})", me));
    write_file(reg / "cargo.json", fmt::format(R"({{"pid":{},"cargoPid":{}}})", kDead, me));
    write_file(reg / "stale.json", fmt::format(R"({{"pid":{},"cargoPid":{}}})", kDead2, kDead));
    write_file(reg / "a.txt", "{\"pid\":1}");
    write_file(reg / "CAPS.JSON", "{\"pid\":1}");
    write_file(reg / "bad.json", "{\"pid\":0}");

    const RosterRead r = gate_roster_read(reg, t / "no-slots", 1000);
    EXPECT_FALSE(r.registryError);
    ASSERT_EQ(r.rows.size(), 5u);
    EXPECT_EQ(r.unusable, std::vector<std::string>{
                              "bad.json — not a usable registration (not JSON, or its `pid` is missing, "
                              "unparseable, or <= 0)"});

    const auto& run = row_from(r, "run.json");
    EXPECT_EQ(run.state, RosterState::Running);
    EXPECT_EQ(run.because, fmt::format("launcher pid {} is alive", me));
    EXPECT_EQ(roster_row_kind(run), GateLoad::Uncounted);

    const auto& det = row_from(r, "det.json");
    EXPECT_EQ(det.state, RosterState::Detached);
    EXPECT_EQ(det.because, "launcher pid 77000000 is gone, but session s-1 owns it — backgrounded, not abandoned");

    const auto& orph = row_from(r, "orph.json");
    EXPECT_EQ(orph.state, RosterState::Orphaned);
    EXPECT_EQ(orph.because, "launcher pid 0 is gone and no session owns it — nothing is waiting for this verdict");

    const auto& cargo = row_from(r, "cargo.json");
    EXPECT_EQ(cargo.state, RosterState::Stale);
    EXPECT_EQ(cargo.orphanedChild, me);
    EXPECT_FALSE(row_is_reapable(cargo));
    EXPECT_EQ(cargo.because, fmt::format("pid {} is gone; the EXIT trap never ran", kDead));

    const auto& stale = row_from(r, "stale.json");
    EXPECT_FALSE(stale.orphanedChild);  // its cargo pid is dead too
    EXPECT_TRUE(row_is_reapable(stale));
    EXPECT_EQ(roster_row_kind(stale), GateLoad::Stale);
}

TEST(GateRoster, OrderAgesAndSlots) {
    TempDir t;
    const fs::path reg = t / "gates", slots = t / "slots";
    fs::create_directories(reg);
    const int32_t me = ::getpid(), parent = ::getppid();
    const uint64_t now = uint64_t(::time(nullptr));
    write_file(reg / "a.json", fmt::format(R"({{"pid":9,"started":{}}})", now - 500));
    write_file(reg / "b.json", fmt::format(R"({{"pid":3,"started":{}}})", now - 500));
    write_file(reg / "c.json", R"({"pid":1})");
    write_file(reg / "d.json", fmt::format(R"({{"pid":2,"started":{}}})", now + 100));
    // This process registered and holds two slots: it carries the first by bytes (slot-10).
    write_file(reg / "me.json", fmt::format(R"({{"pid":{},"started":{},"phase":"Queued"}})", me, now - 400));
    make_slot(slots, "slot-2", me);
    make_slot(slots, "slot-10", me);
    set_mtime(slots / "slot-10", int64_t(now) - 75);
    // An unregistered holder, its slot dated in the future; and a dead holder, which is no holder.
    make_slot(slots, "slot-3", parent, "s-9");
    set_mtime(slots / "slot-3", int64_t(now) + 60);
    make_slot(slots, "slot-4", kDead);

    const RosterRead r = gate_roster_read(reg, slots, now);
    std::vector<int32_t> order;
    for (const auto& row : r.rows) order.push_back(row.pid);
    EXPECT_EQ(order, (std::vector<int32_t>{2, me, 3, 9, 1, parent}));

    EXPECT_FALSE(r.rows[0].ageSecs);  // started in the future
    EXPECT_EQ(r.rows[1].ageSecs, 400u);
    EXPECT_EQ(r.rows[1].slot, "slot-10");
    EXPECT_EQ(r.rows[1].heldSecs, 75u);
    EXPECT_EQ(roster_row_kind(r.rows[1]), GateLoad::Running);
    EXPECT_FALSE(r.rows[4].ageSecs);  // start unknown

    const RosterRow& unreg = r.rows[5];
    EXPECT_EQ(unreg.state, RosterState::Unregistered);
    EXPECT_EQ((std::pair{unreg.slot, unreg.session}), (std::pair{std::optional<std::string>("slot-3"), std::string("s-9")}));
    EXPECT_EQ(unreg.phase, "running");
    EXPECT_FALSE(unreg.heldSecs);  // a slot mtime after now is no held time
    EXPECT_TRUE(unreg.because.starts_with("holds lease token slot-3 but never registered — "));
    EXPECT_EQ(roster_row_kind(unreg), GateLoad::Running);

    // The lease's own age rule differs: a future time is 0, a time before 1970 is none.
    EXPECT_EQ(entry_age_secs(slots / "slot-3", now), 0u);
    set_mtime(slots / "slot-3", -100);
    EXPECT_FALSE(entry_age_secs(slots / "slot-3", now));
    EXPECT_FALSE(slot_held_secs(slots, "slot-3", now));
}

TEST(GateRoster, UnreadableRegistryStillShowsLeaseHolders) {
    TempDir t;
    make_slot(t / "slots", "slot-1", ::getpid());
    make_slot(t / "slots", "slot-9", ::getpid());  // one unregistered pid, two slots: two rows
    const RosterRead r = gate_roster_read(t / "missing", t / "slots", 0);
    ASSERT_TRUE(r.registryError);
    EXPECT_NE(r.registryError->find("No such file or directory"), std::string::npos);
    ASSERT_EQ(r.rows.size(), 2u);
    EXPECT_EQ(r.rows[0].slot, "slot-1");
    EXPECT_EQ(r.rows[1].slot, "slot-9");
    EXPECT_FALSE(r.rows[0].heldSecs);  // now 0: no ages
}

TEST(GateCap, ReadsATrimmedNumberOnly) {
    TempDir t;
    EXPECT_FALSE(gate_cap_read(t / "none"));
    for (auto [text, want] : {std::pair<const char*, std::optional<uint64_t>>{" 4\n", 4}, {"four", std::nullopt},
                              {"-1", std::nullopt}, {"", std::nullopt}}) {
        write_file(t / "cap", text);
        EXPECT_EQ(gate_cap_read(t / "cap"), want) << text;
    }
}

}  // namespace
}  // namespace tarn::gate
