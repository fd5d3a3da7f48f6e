// The comparison of a planned sandbox with the container read back: an honest Docker container
// passes, and each way a container can differ (or a runtime can report the same confinement in its
// own words, as podman does) is one row of the table with the exact lines it gives.
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "sandbox/run/attest.hpp"
#include "support/testing.hpp"

namespace tarn::hosting {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// The container Docker reports for an honest run of the plan.
Json attest_honest(const SandboxSpec& sandbox, const std::vector<SandboxMount>& mounts) {
    // Mounts keep the plan's order, so a test may reach one by index as well as by destination. RW
    // is the opposite of the plan's `ro`: a mount planned read-only comes back with RW false.
    Json m = Json::array();
    for (const auto& p : mounts) m.push_back({{"Type", "bind"}, {"Source", p.host}, {"Destination", p.container}, {"RW", !p.ro}});
    // The limits fit a plan that sets none: 4294967296 bytes is 4 GiB, and NanoCpus 0 is no CPU
    // limit. A plan that does set `memory` or `cpus` differs from this answer until the caller
    // edits it.
    return {{"Id", "c0ffee"},
            {"Image", "sha256:1234"},
            {"State", {{"Running", true}, {"Pid", 0}}},
            {"Config", {{"Image", sandbox.image}, {"User", sandbox_container_user(sandbox)}}},
            {"HostConfig",
             {{"ReadonlyRootfs", true},
              {"CapDrop", {"ALL"}},
              {"SecurityOpt", {"no-new-privileges"}},
              {"Tmpfs", {{"/tmp", ""}}},
              {"PidsLimit", 512},
              {"Memory", 4294967296LL},
              {"NanoCpus", 0},
              {"NetworkMode", sandbox_network_value(sandbox.network, "tarnkit-sbx-s1")}}},
            {"Mounts", m}};
}

std::vector<std::string> attest_lines(const std::vector<AttestMismatch>& m) { return attestation_mismatch_lines(m); }

// Each row starts from a fresh plan and the honest answer to it, lets `change` bend either one,
// and compares the full list of lines. The honest answer is built before the change, so a row that
// edits only the plan, such as `512m`, leaves the old value on the observed side.
TEST(SandboxAttest, EachDifferenceGivesItsLineAndARuntimesOwnWordsPass) {
    TempDir root;
    // Set before the mounts are worked out, since the session folder expected below lies under
    // this home.
    ScopedEnv tarn_home{"TARN_HOME", (root / "home").string()};
    fs::create_directories(root / "data");
    fs::create_directories(root / "home" / "sessions" / "s1" / "mail" / "outgoing");
    // The session folder is mounted at its own host path, so this string is both where it lies and
    // the Destination a row searches for.
    const std::string sess = (root / "home" / "sessions" / "s1").string();
    const std::string data = (root / "data").string();
    // The mount names no mode, which the plan takes as read-only; the row that makes it writable
    // depends on that. std::get throws if the parser returned its other alternative, so a bad
    // document ends the test here.
    auto base = std::get<SandboxSpec>(sandbox_spec_parse(test::J(
        fmt::format(R"({{"image":"i","network":"labnet","mounts":[{{"host":"{}","container":"/app/input/data"}}]}})", data)
            .c_str())));
    // None of these names is `ALL`, so the row using the list also has to give an empty bounding
    // set. Its lambda captures the list by reference, so the list must outlive `cases`.
    const std::vector<std::string> podman_caps{"AUDIT_WRITE", "CHOWN", "DAC_OVERRIDE", "FOWNER", "FSETID", "KILL", "MKNOD",
                                               "NET_BIND_SERVICE", "NET_RAW", "SETFCAP", "SETGID", "SETPCAP", "SETUID",
                                               "SYS_CHROOT"};
    struct Case {
        const char* name;
        std::function<void(SandboxSpec&, Json&)> change;
        // Compared as a whole, order included; empty means the container must pass.
        std::vector<std::string> lines;
        // The bounding set of the container's process, if one was read. Without it a CapDrop of
        // only `CHOWN` fails; with 0 a list of named drops is enough; with 0x20, which is bit 5
        // (CAP_KILL), a capability is left and the list fails.
        std::optional<uint64_t> cap_bounding = std::nullopt;
    };
    // Planned figures come from the plan's text: `512m` is 512 * 1048576 = 536870912 bytes, and
    // `1.5` CPUs is 1500000000 nano-CPUs. A value missing from the answer counts against the
    // container: no ReadonlyRootfs reads as false, a null PidsLimit as 0.
    const std::vector<Case> cases = {
        {"honest", [](SandboxSpec&, Json&) {}, {}},
        {"never running", [](SandboxSpec&, Json& j) { j["State"]["Running"] = false; },
         {"State.Running: planned `true`, observed `false`"}},
        {"another image", [](SandboxSpec&, Json& j) { j["Config"]["Image"] = "evil/i"; },
         {"Config.Image: planned `i`, observed `evil/i`"}},
        {"podman's qualified image names", [](SandboxSpec&, Json& j) { j["Config"]["Image"] = "localhost/i"; }, {}},
        {"a Hub image qualified", [](SandboxSpec&, Json& j) { j["Config"]["Image"] = "docker.io/library/i"; }, {}},
        {"a user", [](SandboxSpec& s, Json& j) { s.user = "1000"; j["Config"]["User"] = ""; },
         {"Config.User: planned `1000`, observed ``"}},
        // No `user`: the daemon's own uid:gid, not whatever the image runs as by default.
        {"the image's default user", [](SandboxSpec&, Json& j) { j["Config"]["User"] = ""; },
         {fmt::format("Config.User: planned `{}:{}`, observed ``", ::geteuid(), ::getegid())}},
        {"writable root", [](SandboxSpec&, Json& j) { j["HostConfig"].erase("ReadonlyRootfs"); },
         {"HostConfig.ReadonlyRootfs: planned `true`, observed `false`"}},
        {"lower-case all", [](SandboxSpec&, Json& j) { j["HostConfig"]["CapDrop"] = {"all"}; }, {}},
        {"one capability", [](SandboxSpec&, Json& j) { j["HostConfig"]["CapDrop"] = {"CHOWN"}; },
         {R"(HostConfig.CapDrop: planned `ALL`, observed `["CHOWN"]`)"}},
        {"podman's list with an empty bounding set",
         [&](SandboxSpec&, Json& j) { j["HostConfig"]["CapDrop"] = podman_caps; }, {}, uint64_t{0}},
        // A list of named drops proves nothing while the process still holds a capability.
        {"podman's list with capabilities left", [](SandboxSpec&, Json& j) { j["HostConfig"]["CapDrop"] = {"CHOWN", "KILL"}; },
         {R"(HostConfig.CapDrop: planned `ALL`, observed `["CHOWN", "KILL"]`)"}, uint64_t{0x20}},
        {"no-new-privileges:true", [](SandboxSpec&, Json& j) { j["HostConfig"]["SecurityOpt"] = {"no-new-privileges:true"}; }, {}},
        {"no security options", [](SandboxSpec&, Json& j) { j["HostConfig"]["SecurityOpt"] = Json::array(); },
         {"HostConfig.SecurityOpt: planned `no-new-privileges`, observed `[]`"}},
        {"/tmp/ is not /tmp", [](SandboxSpec&, Json& j) { j["HostConfig"]["Tmpfs"] = {{"/tmp/", ""}}; },
         {R"(HostConfig.Tmpfs: planned `/tmp`, observed `["/tmp/"]`)"}},
        {"podman's three tmpfs", [](SandboxSpec&, Json& j) { j["HostConfig"]["Tmpfs"] = {{"/run", ""}, {"/tmp", ""}, {"/var/tmp", ""}}; }, {}},
        {"pids limit absent", [](SandboxSpec&, Json& j) { j["HostConfig"]["PidsLimit"] = nullptr; },
         {"HostConfig.PidsLimit: planned `512`, observed `0`"}},
        {"512m", [](SandboxSpec& s, Json&) { s.memory = "512m"; },
         {"HostConfig.Memory: planned `536870912`, observed `4294967296`"}},
        {"4kb does not parse: no memory row", [](SandboxSpec& s, Json&) { s.memory = "4kb"; }, {}},
        {"cpus", [](SandboxSpec& s, Json&) { s.cpus = "1.5"; }, {"HostConfig.NanoCpus: planned `1500000000`, observed `0`"}},
        {"podman's bridge on the one planned network",
         [](SandboxSpec&, Json& j) {
             // `bridge` is not the planned `labnet`; the row passes because the networks listed
             // beside it are exactly the planned one.
             j["HostConfig"]["NetworkMode"] = "bridge";
             j["NetworkSettings"] = {{"Networks", {{"labnet", Json::object()}}}};
         },
         {}},
        {"bridge on the planned network and another",
         [](SandboxSpec&, Json& j) {
             // One extra network is enough to fail, and the line then reports the mode, not the
             // list of networks.
             j["HostConfig"]["NetworkMode"] = "bridge";
             j["NetworkSettings"] = {{"Networks", {{"labnet", Json::object()}, {"podman", Json::object()}}}};
         },
         {"HostConfig.NetworkMode: planned `labnet`, observed `bridge`"}},
        {"proxy: the relay's namespace, as the engines name it, by its id",
         [](SandboxSpec& s, Json& j) {
             // The plan knows the relay by name and the engine reports an id. They match because
             // the loop below hands `feed` to the comparison as the relay's id.
             s.network = {SandboxNetwork::Kind::proxy, ""};
             j["HostConfig"]["NetworkMode"] = "container:feed";
         },
         {}},
        // Another container's namespace (another session's relay, a sidecar's) is not the planned one.
        {"proxy: joined to some other container",
         [](SandboxSpec& s, Json& j) {
             s.network = {SandboxNetwork::Kind::proxy, ""};
             j["HostConfig"]["NetworkMode"] = "container:beef";
         },
         {"HostConfig.NetworkMode: planned `container:tarnkit-relay-s1`, observed `container:beef`"}},
        {"a read-only mount writable",
         [](SandboxSpec&, Json& j) {
             // Searched by destination, because the mounts the daemon adds itself are in the same
             // array.
             for (auto& m : j["Mounts"])
                 if (m["Destination"] == "/app/input/data") m["RW"] = true;
         },
         {"Mounts[/app/input/data].ro: planned `true`, observed `false`"}},
        {"the session folder writable, RW missing reads as writable",
         [sess](SandboxSpec&, Json& j) {
             for (auto& m : j["Mounts"])
                 if (m["Destination"] == sess) m.erase("RW");
         },
         {fmt::format("Mounts[{}].ro: planned `true`, observed `false`", sess)}},
        {"the runtime's socket added",
         [](SandboxSpec&, Json& j) {
             // A mount nobody planned gives one line, with no `.ro` or `.source` line after it.
             // The second has no Source, which prints as `?`.
             j["Mounts"].push_back({{"Source", "/var/run/docker.sock"}, {"Destination", "/var/run/docker.sock"}, {"RW", true}});
             j["Mounts"].push_back({{"Destination", "/x"}});
         },
         {"Mounts[/var/run/docker.sock]: planned `absent`, observed `/var/run/docker.sock`",
          "Mounts[/x]: planned `absent`, observed `?`"}},
        {"a planned mount missing, another from elsewhere",
         [data](SandboxSpec&, Json& j) {
             auto& mounts = j["Mounts"];
             for (auto it = mounts.begin(); it != mounts.end(); ++it)
                 if ((*it)["Destination"] == "/app/home") {
                     // Erasing invalidates `it`, so the loop has to end right after.
                     mounts.erase(it);
                     break;
                 }
             // Only Source changes. RW still agrees with the plan, so this mount gives a `.source`
             // line and no `.ro` line.
             for (auto& m : mounts)
                 if (m["Destination"] == "/app/input/data") m["Source"] = "/srv";
         },
         {"Mounts[/app/home]: planned `/h (rw)`, observed `absent`",
          fmt::format("Mounts[/app/input/data].source: planned `{}`, observed `/srv`", data)}},
    };
    for (const auto& c : cases) {
        SandboxSpec sandbox = base;
        // Has to come before `change`, with the same sandbox name, `/w` and `/h` as the call
        // below; other values would show up as mount differences in every row.
        Json inspected = attest_honest(sandbox, sandbox_daemon_mounts(sandbox, "tarnkit-sbx-s1", "/w", "/h"));
        c.change(sandbox, inspected);
        EXPECT_EQ(attest_lines(sandbox_attest(sandbox, "tarnkit-sbx-s1", "/w", "/h", inspected, c.cap_bounding, "feed")),
                  c.lines)
            << c.name;
    }
}

TEST(SandboxAttest, APlannedLinkToTheInspectedSourcePassesAndNothingReadIsTrusted) {
    TempDir root;
    ScopedEnv tarn_home{"TARN_HOME", (root / "home").string()};
    fs::create_directories(root / "real");
    fs::create_directory_symlink(root / "real", root / "link");
    auto sandbox = std::get<SandboxSpec>(sandbox_spec_parse(test::J(
        fmt::format(R"({{"image":"i","network":"none","mounts":[{{"host":"{}","container":"/d"}}]}})", (root / "link").string())
            .c_str())));
    Json inspected = attest_honest(sandbox, sandbox_daemon_mounts(sandbox, "tarnkit-sbx-s1", "/w", "/h"));
    // The plan says `link` and the answer `real`: different texts for one folder, so the row
    // passes only if the link is resolved. Index 2 has to be the `/d` mount, which ties this line
    // to the order of sandbox_daemon_mounts.
    inspected["Mounts"][2]["Source"] = (root / "real").string();
    EXPECT_EQ(attest_lines(sandbox_attest(sandbox, "tarnkit-sbx-s1", "/w", "/h", inspected)), std::vector<std::string>{});

    // An answer with nothing in it is refused on every row, never taken as confined.
    const auto lines = attest_lines(sandbox_attest(sandbox, "tarnkit-sbx-s1", "/w", "/h", Json("not an object")));
    // Stops the test before the fixed indexes below could read past the end of a shorter list.
    ASSERT_GE(lines.size(), 10u);
    // The indexes pin the order of the rows: running first, user third, dropped capabilities
    // fifth.
    EXPECT_EQ(lines[0], "State.Running: planned `true`, observed `false`");
    EXPECT_EQ(lines[2], fmt::format("Config.User: planned `{}:{}`, observed ``", ::geteuid(), ::getegid()));
    EXPECT_EQ(lines[4], "HostConfig.CapDrop: planned `ALL`, observed `[]`");
}

TEST(SandboxAttest, TextsReadForThePlan) {
    struct Mem {
        const char* text;
        // nullopt means the text is no size at all, which is not the same as a size of 0.
        std::optional<uint64_t> bytes;
    };
    // Units are powers of 1024 in either case, and spaces around the text are ignored: `1.5k` is
    // 1.5 * 1024 = 1536. Numbers out of range are clamped, not refused: `-1g` gives 0 and `1e30g`
    // the largest uint64_t.
    for (const auto& [text, bytes] : std::vector<Mem>{{"4g", 4294967296ULL}, {" 512M ", 536870912ULL}, {"100", 100},
                                                      {"1.5k", 1536}, {"4kb", std::nullopt}, {"", std::nullopt},
                                                      {"-1g", 0}, {"1e30g", UINT64_MAX}, {"lots", std::nullopt}})
        EXPECT_EQ(sandbox_memory_bytes(text), bytes) << text;
    EXPECT_EQ(sandbox_nano_cpus("0.5"), 500000000);
    // A leading space is refused here, although the memory reader accepts one.
    EXPECT_EQ(sandbox_nano_cpus(" 1"), std::nullopt);
    // 1e20 CPUs would be 1e29 nano-CPUs, far past int64_t, so the result stops at its maximum.
    EXPECT_EQ(sandbox_nano_cpus("1e20"), INT64_MAX);
    EXPECT_EQ(attest_text_list({"a\"b", "c\\"}), R"(["a\"b", "c\\"])");
    // Zero is a real answer, no capability left, and must stay distinct from the nullopt a missing
    // CapBnd line gives below.
    EXPECT_EQ(proc_status_cap_bounding("Name:\tsleep\nCapBnd:\t0000000000000000\nNoNewPrivs:\t1\n"), uint64_t{0});
    // Read as hexadecimal: 41 bits set, capabilities 0 to 40.
    EXPECT_EQ(proc_status_cap_bounding("CapBnd:\t000001ffffffffff\n"), uint64_t{0x1ffffffffff});
    EXPECT_EQ(proc_status_cap_bounding("Name:\tx\n"), std::nullopt);
    const std::string id(64, 'f');
    // The id counts as found after a runtime's prefix and also, in the next check, before a
    // `.scope` suffix.
    EXPECT_TRUE(proc_cgroup_names_container("0::/libpod_parent/libpod-" + id + "\n", id));
    EXPECT_TRUE(proc_cgroup_names_container("0::/system.slice/docker-" + id + ".scope\n", id));
    EXPECT_FALSE(proc_cgroup_names_container("0::/user.slice/session-2.scope\n", id));
    // The path does end in this id, but a shortened id is not accepted as naming a container.
    EXPECT_FALSE(proc_cgroup_names_container("0::/docker/abc\n", "abc"));
}

}  // namespace
}  // namespace tarn::hosting
