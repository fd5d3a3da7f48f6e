// Tenant homes as containers against tests/standins/fake_docker.py: the name rules, the home and
// its credential (never written through a planted link), the exact start line and what starting
// again, stopping and asking the status run, a tenant network of its own where the runtime ignores
// the shared one's isolation, a hung runtime ended at the deadline, removal that refuses a home
// it did not create and never follows a link, and an orphan sweep that acts only on what it can
// prove is an orphan.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "base/text.hpp"
#include "hosting/helper/containerhomes.hpp"
#include "hosting/tenants/ops.hpp"
#include "platform/process.hpp"
#include "sandbox/docker_fixture.hpp"
#include "support/testing.hpp"

namespace tarn::hosting {
namespace {

namespace fs = std::filesystem;

// The members are initialised in the order they are declared, and each needs the one before: the
// fake runtime makes the root, the tenants directory lies under it, and the homes take that
// directory. Keep this order. "img:1" is both the image the runtime holds and the one tenants
// start from; "m1" is the host's own machine id and ends up in the labels.
struct HomesFixture {
    FakeDocker fake{R"({"containers": [], "images": ["img:1"], "networks": {}})"};
    fs::path tenants = fake.root / "tenants";
    ContainerTenantHomes homes{"img:1", tenants, std::string("m1")};

    // On failure the error is recorded and a blank home returned, so the test carries on without
    // touching a missing value. The key's third part, "mach", is the tenancy's machine id,
    // separate from the host's "m1".
    TenantHome ensure(const std::string& name) {
        auto h = homes.ensure_home(TenantKey{"ws", name, "mach"});
        EXPECT_TRUE(h) << (h ? "" : h.error().message);
        return h ? *h : TenantHome{};
    }
    // The argument lists journalled since call number `from`.
    std::vector<std::string> argv_since(size_t from) const {
        // Arguments are joined by single spaces, without the program name, so an argument that
        // itself holds a space cannot be told from two. To look at one step only, callers note the
        // number of calls before it and pass that as `from`; a `from` at the end gives an empty
        // list.
        std::vector<std::string> out;
        const auto calls = fake.calls();
        for (size_t i = from; i < calls.size(); ++i) {
            std::string line;
            for (const auto& a : calls[i]["argv"]) line += (line.empty() ? "" : " ") + a.get<std::string>();
            out.push_back(line);
        }
        return out;
    }
    // The environment the last `run` gave its container.
    Json last_run_env() const {
        // Later runs overwrite earlier ones, and the result stays null when no container was run.
        // A start that finds its container running adds no `run`, so this would then still show
        // the environment of the start before.
        Json env;
        for (const auto& c : fake.calls())
            if (c["argv"][0] == "run") env = c["env"];
        return env;
    }
};

// Folds success and failure into one string, so a test compares once and a mismatch prints the
// actual error.
std::string homes_error(const Result<void>& r) { return r ? "ok" : r.error().message; }

// Signal 0 delivers nothing and only asks whether the process exists. A child that has ended but
// was not waited for still exists, so for the test's own user a false here means ended and reaped.
bool homes_alive(int64_t pid) { return ::kill(pid_t(pid), 0) == 0; }

TEST(ContainerHomes, TenantNamesAreCheckedBeforeAnythingIsCreated) {
    HomesFixture f;
    struct Case { std::string name; std::string error; };
    // 64 characters pass and 65 do not. The length is checked first, so the empty name gets the
    // length message and not the one about its first character. The newline in "a\nb" is shown
    // escaped, which keeps the message on one line. "a..b" uses allowed characters only and is
    // still refused as a path component.
    const Case cases[] = {
        {std::string(65, 'a'), "tenant name \"" + std::string(65, 'a') + "\" must be 1-64 characters"},
        {"", "tenant name \"\" must be 1-64 characters"},
        {"_a", "tenant name \"_a\" must start with a letter or digit"},
        {"a/b", "tenant name \"a/b\" may contain only [A-Za-z0-9_.-]"},
        {"a\nb", "tenant name \"a\\nb\" may contain only [A-Za-z0-9_.-]"},
        {"a..b", "tenant name \"a..b\" is not a usable path component"},
        {"Alice.dev_1-x", "ok"},
        {std::string(64, 'z'), "ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(homes_error(tenant_name_check(c.name)), c.error) << c.name;
        if (c.error == "ok") continue;
        // Creating a home must refuse with the very text of the name check, and removal by name
        // must refuse too, since both would turn the name into a path under the tenants directory.
        auto h = f.homes.ensure_home(TenantKey{"ws", c.name, "m"});
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().message, c.error);
        EXPECT_FALSE(f.homes.destroy_by_name(c.name));
    }
    // Looked at after the whole table. The good names skip the creation step, so any directory or
    // runtime call found here could only come from a refused name.
    EXPECT_FALSE(fs::exists(f.tenants));
    EXPECT_TRUE(f.fake.calls().empty());
}

TEST(ContainerHomes, AHomeIsCreatedOrFoundAndItsCredentialIsWrittenPrivately) {
    HomesFixture f;
    const TenantHome alice = f.ensure("alice");
    EXPECT_EQ(alice.home, f.tenants / "alice" / "home");
    EXPECT_EQ(alice.state_dir, f.tenants / "alice" / "home" / ".tarn");
    EXPECT_TRUE(alice.created_by_host);
    EXPECT_TRUE(fs::is_directory(alice.home / "work"));
    // The second call finds the directory the first one made and reports it as not created by this
    // call. destroy_home goes by that flag, so it matters which of the two values a caller keeps.
    EXPECT_FALSE(f.ensure("alice").created_by_host);

    auto found = f.homes.find_home(TenantKey{"ws", "alice", "m"});
    ASSERT_TRUE(found && *found);
    // The home carries the tenancy's id, which its daemon is started under.
    EXPECT_EQ(**found, (TenantHome{"alice", alice.home, alice.state_dir, 0, false, "m"}));
    // A tenant without a home is a successful answer holding nothing, not an error; the outer
    // result must be checked before the inner value.
    auto zed = f.homes.find_home(TenantKey{"ws", "zed", "m"});
    ASSERT_TRUE(zed);
    EXPECT_FALSE(*zed);

    // A token of only blanks counts as empty. The refusal comes before the state directory is
    // made, so a failed placement leaves no half-written state behind.
    EXPECT_EQ(homes_error(f.homes.place_credential(alice, "https://s", " \t", "m1", std::nullopt)),
              "refusing to place an empty credential");
    EXPECT_FALSE(fs::exists(alice.state_dir));

    // The machine id and the display name are written trimmed: "  m-7\n" becomes "m-7" and "
    // Alice " becomes "Alice".
    ASSERT_EQ(homes_error(f.homes.place_credential(alice, "https://s", "t", "  m-7\n", std::string("  Alice "))), "ok");
    EXPECT_EQ(test::read_file(alice.state_dir / "credentials.json"), R"({"server":"https://s","token":"t"})");
    EXPECT_EQ(test::mode_of(alice.state_dir / "credentials.json") & 0777, 0600u);
    EXPECT_EQ(test::read_file(alice.state_dir / "machine-id"), "m-7");
    EXPECT_EQ(test::read_file(alice.state_dir / "display-name"), "Alice");

    // The home is the tenant's to change: a link planted at the file is replaced, and one planted
    // where the state directory goes is refused; neither target is touched.
    const fs::path outside = f.fake.root / "outside";
    fs::create_directories(outside);
    test::write_file(outside / "keep", "keep");
    fs::remove(alice.state_dir / "credentials.json");
    fs::create_symlink(outside / "keep", alice.state_dir / "credentials.json");
    ASSERT_EQ(homes_error(f.homes.place_credential(alice, "https://s", "t2", "", std::nullopt)), "ok");
    EXPECT_EQ(test::read_file(outside / "keep"), "keep");
    // symlink_status looks at the entry itself. A plain status would follow the link to `keep`,
    // also a regular file, and pass even if the link were still in place.
    EXPECT_EQ(fs::symlink_status(alice.state_dir / "credentials.json").type(), fs::file_type::regular);

    fs::remove_all(alice.state_dir);
    fs::create_directory_symlink(outside, alice.state_dir);
    auto refused = f.homes.place_credential(alice, "https://s", "t3", "", std::nullopt);
    ASSERT_FALSE(refused);
    // The error names the creation of the directory, so the linked state directory is caught
    // before a credential file is opened inside it.
    EXPECT_TRUE(refused.error().message.starts_with("creating " + alice.state_dir.string() + ": ")) << refused.error().message;
    EXPECT_EQ(fs::directory_iterator(outside)->path().filename(), "keep");
    // Together with the line above this shows that `keep` is the sole entry: the first entry read
    // is `keep`, and there is exactly one. A token written through the link would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

TEST(ContainerHomes, StartRunsTheConfinedLineOnceAndStopRemovesTheContainer) {
    HomesFixture f;
    const TenantHome alice = f.ensure("alice");
    ASSERT_EQ(homes_error(f.homes.set_running(alice, TenantRun::start, 900)), "ok");
    // The order matters. A running container would end the start at the first inspect. Otherwise a
    // leftover one is removed, because its name must be free for `run`. The shared network is
    // created only when the inspect does not find it, and its options are then read back, since a
    // runtime may ignore the isolation asked for. The labels carry the host's id "m1",
    // TARNKIT_MACHINE_ID the tenancy's "mach", and the 900 seconds become TARN_IDLE_STOP_SEC.
    const std::vector<std::string> first{
        "inspect --format {{.State.Running}} tarnkit-tenant-alice",
        "rm -f tarnkit-tenant-alice",
        "network inspect --format {{.Name}} tarnkit-tenants",
        "network create -o com.docker.network.bridge.enable_icc=false tarnkit-tenants --label "
        "io.vexil.tarn.sandbox=tenant-net --label io.vexil.tarn.machine=m1",
        "network inspect --format {{json .Options}} tarnkit-tenants",
        "run -d --name tarnkit-tenant-alice --init --pids-limit 512 --memory 4g --cpus 2 --cap-drop ALL "
        "--security-opt no-new-privileges:true --network tarnkit-tenants --read-only --tmpfs "
        "/tmp:exec,mode=1777,size=512m -v " + alice.home.string() + ":/home/tarn -e HOME=/home/tarn -e "
        "TARN_HOME=/home/tarn/.tarn -e TARN_IDLE_STOP_SEC=900 -e TARN_AGENTS=0 --restart no -e "
        "TARNKIT_MACHINE_ID=mach --label io.vexil.tarn.sandbox=tenant --label io.vexil.tarn.machine=m1 img:1",
    };
    EXPECT_EQ(f.argv_since(0), first);

    ASSERT_EQ(homes_error(f.homes.set_running(alice, TenantRun::start, 900)), "ok");
    // The whole second start is one inspect that answers running, so a repeated start neither
    // restarts nor replaces the tenant's container.
    EXPECT_EQ(f.argv_since(first.size()),
              std::vector<std::string>{"inspect --format {{.State.Running}} tarnkit-tenant-alice"});

    auto status = f.homes.daemon_status(alice);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->running);
    EXPECT_TRUE(status->pid && *status->pid > 0);
    EXPECT_EQ(status->detail, "container tarnkit-tenant-alice (running)");

    const size_t before = f.fake.calls().size();
    ASSERT_EQ(homes_error(f.homes.set_running(alice, TenantRun::stop, 0)), "ok");
    // The tenant's own network was never made here, as the start above used the shared one. Stop
    // asks for its removal all the same, and the call still succeeds when there is nothing to
    // remove.
    EXPECT_EQ(f.argv_since(before), (std::vector<std::string>{"stop --time 15 tarnkit-tenant-alice",
                                                              "rm -f tarnkit-tenant-alice",
                                                              "network rm tarnkit-tenant-net-alice"}));
    // No container is a normal answer with nothing running and no pid; an error is kept for a
    // runtime that did not answer.
    EXPECT_EQ(*f.homes.daemon_status(alice), (DaemonStatus{false, std::nullopt, "no container"}));

    // Gone already, in either runtime's words: nothing left to stop.
    EXPECT_EQ(homes_error(f.homes.set_running(alice, TenantRun::stop, 0)), "ok");
    f.fake.set(R"({"podman-words": true})");
    EXPECT_EQ(homes_error(f.homes.set_running(alice, TenantRun::stop, 0)), "ok");

    // Without an image there is nothing to start from; nothing is removed or created first.
    ContainerTenantHomes imageless("", f.tenants, std::string("m1"));
    const size_t stopped = f.fake.calls().size();
    // The image is asked for after the inspect, since a container already running needs none, and
    // before the `rm -f`, so a host without an image does not lose a stopped container it could
    // not replace.
    EXPECT_EQ(homes_error(imageless.set_running(alice, TenantRun::start, 900)),
              "starting tenant container tarnkit-tenant-alice: this machine names no default sandbox image to start "
              "it from");
    EXPECT_EQ(f.argv_since(stopped),
              std::vector<std::string>{"inspect --format {{.State.Running}} tarnkit-tenant-alice"});
}

TEST(ContainerHomes, AStoppedContainerIsReportedByItsStatusWordAndRecreatedOnStart) {
    HomesFixture f;
    const TenantHome alice = f.ensure("alice");
    ASSERT_EQ(homes_error(f.homes.set_running(alice, TenantRun::start, 60)), "ok");
    // Stopped by the runtime, not by the host: the container stays until the next start.
    ASSERT_EQ(test::run_process({(f.fake.bin / "docker").string(), "stop", "--time", "1", "tarnkit-tenant-alice"}).exit_code, 0);
    EXPECT_EQ(*f.homes.daemon_status(alice),
              (DaemonStatus{false, std::nullopt, "container tarnkit-tenant-alice (exited)"}));
    const size_t before = f.fake.calls().size();
    ASSERT_EQ(homes_error(f.homes.set_running(alice, TenantRun::start, 60)), "ok");
    const auto again = f.argv_since(before);
    // Guards the index below: the first call is the inspect, the second must be the removal and
    // the last the run.
    ASSERT_GE(again.size(), 3u);
    // The exited container is removed and made anew rather than started again, so it runs with the
    // line as it stands at this start, not with the settings of the earlier one.
    EXPECT_EQ(again[1], "rm -f tarnkit-tenant-alice");
    EXPECT_TRUE(again.back().starts_with("run -d --name tarnkit-tenant-alice ")) << again.back();
    EXPECT_TRUE(f.homes.daemon_status(alice)->running);
}

TEST(ContainerHomes, AgentsAreOnlyWhereAKeyOrLoginIsThere) {
    HomesFixture f;
    const TenantHome alice = f.ensure("alice");
    struct Case { std::optional<std::string> env; bool login; std::string flag; };
    // A key counts when its name matches in full and its value is not blank. `OPENAI_API_KEY=   `
    // has only blanks, a line starting with # is a comment, and ANTHROPIC_API_KEYS merely begins
    // like a known name. Blanks around a line do no harm, and the last line needs no newline. A
    // login file is enough without any .env.
    const Case cases[] = {
        {std::nullopt, false, "0"},
        {"OPENAI_API_KEY=   \n", false, "0"},
        {"#ANTHROPIC_API_KEY=k\n", false, "0"},
        {"ANTHROPIC_API_KEYS=k\n", false, "0"},
        {"X=1\n  ANTHROPIC_API_KEY=k  \n", false, "1"},
        {"CLAUDE_CODE_OAUTH_TOKEN=x", false, "1"},
        {std::nullopt, true, "1"},
    };
    for (const auto& c : cases) {
        // All cases share one home, so the .env and the login of the case before must go first; a
        // leftover would turn an expected "0" into "1".
        fs::remove_all(alice.state_dir);
        fs::remove_all(alice.home / ".claude");
        if (c.env) {
            fs::create_directories(alice.state_dir);
            test::write_file(alice.state_dir / ".env", *c.env);
        }
        if (c.login) {
            fs::create_directories(alice.home / ".claude");
            test::write_file(alice.home / ".claude" / ".credentials.json", "{}");
        }
        ASSERT_EQ(homes_error(f.homes.set_running(alice, TenantRun::start, 5)), "ok");
        EXPECT_EQ(f.last_run_env()["TARN_AGENTS"], c.flag) << c.env.value_or("(no .env)");
        EXPECT_EQ(f.last_run_env()["TARN_IDLE_STOP_SEC"], "5");
        // Without this stop the next start would find the container running and issue no `run`,
        // and last_run_env would return the flag of the case before.
        ASSERT_EQ(homes_error(f.homes.set_running(alice, TenantRun::stop, 0)), "ok");
    }
}

TEST(ContainerHomes, ATenantGetsANetworkOfItsOwnWhereTheSharedOneIsNotIsolated) {
    HomesFixture f;
    // The fake now accepts the isolation option without applying it, which the start notices only
    // by reading the shared network's options back.
    f.fake.set(R"({"icc-ignored": true})");
    const TenantHome alice = f.ensure("alice");
    ASSERT_EQ(homes_error(f.homes.set_running(alice, TenantRun::start, 900)), "ok");
    const auto calls = f.argv_since(0);
    // Compares whole lines, so a create call with one more or one fewer label is not accepted.
    const auto has = [&](const std::string& line) { return std::find(calls.begin(), calls.end(), line) != calls.end(); };
    EXPECT_TRUE(has("network create tarnkit-tenant-net-alice --label io.vexil.tarn.sandbox=tenant-net --label "
                    "io.vexil.tarn.machine=m1"));
    // The last call is the run. The spaces around the network name keep a longer name that merely
    // begins the same from matching.
    EXPECT_NE(calls.back().find(" --network tarnkit-tenant-net-alice "), std::string::npos) << calls.back();

    // It goes with the tenant's container.
    ASSERT_EQ(homes_error(f.homes.set_running(alice, TenantRun::stop, 0)), "ok");
    const std::string docker = (f.fake.bin / "docker").string();
    EXPECT_NE(test::run_process({docker, "network", "inspect", "--format", "{{.Name}}", "tarnkit-tenant-net-alice"}).exit_code, 0);
    // The shared network must outlive the stop, because the containers of other tenants may be
    // attached to it.
    EXPECT_EQ(test::run_process({docker, "network", "inspect", "--format", "{{.Name}}", "tarnkit-tenants"}).exit_code, 0);
}

TEST(ContainerHomes, AHungRuntimeEndsTheCallAtItsDeadlineWithNoChildLeft) {
    HomesFixture f;
    const TenantHome alice = f.ensure("alice");
    // Set after the home is made; making one runs no docker command, so the status question below
    // is the first call to hang.
    f.fake.set(R"({"hang": true})");
    // Waits out the real deadline, so this test takes about ten seconds. The timeout comes back as
    // an error, not as a status saying the daemon is stopped, since nothing was learned about the
    // container.
    auto status = f.homes.daemon_status(alice);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message,
              "docker inspect: `docker inspect --format {{.State.Running}} {{.State.Pid}} {{.State.Status}} "
              "tarnkit-tenant-alice` did not answer within 10s (daemon wedged?)");
    // Goes by the pids the fake wrote down itself: the call must have ended its docker child and
    // waited for it, not just stopped listening to it.
    for (const auto& c : f.fake.calls()) EXPECT_FALSE(homes_alive(c["pid"].get<int64_t>()));
}

TEST(ContainerHomes, RemovalRefusesAHomeItDidNotCreateAndNeverFollowsALink) {
    HomesFixture f;
    const TenantHome made = f.ensure("alice");
    ASSERT_EQ(homes_error(f.homes.set_running(made, TenantRun::start, 900)), "ok");
    // The same directory as `made`, but as a lookup gives it, with created_by_host false. The
    // refusal that follows therefore turns on the flag the caller holds, not on anything about the
    // path.
    auto found = f.homes.find_home(TenantKey{"ws", "alice", "m"});
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(homes_error(f.homes.destroy_home(**found, true)),
              "refusing to destroy a tenant directory this host did not create — stop it instead");
    // The refusal covers the files only: the container started above is no longer running after
    // the call, while the home is still whole.
    EXPECT_FALSE(f.homes.daemon_status(made)->running);
    EXPECT_TRUE(fs::is_directory(made.home / "work"));

    // A link inside the home goes with the home; what it names stays.
    const fs::path outside = f.fake.root / "outside";
    fs::create_directories(outside / "deep");
    test::write_file(outside / "deep" / "keep", "keep");
    // Placed inside the work directory, where the tenant can write. Removal has to delete the link
    // as an entry; descending through it would empty a directory outside the home.
    fs::create_directory_symlink(outside, made.home / "work" / "escape");
    EXPECT_EQ(homes_error(f.homes.destroy_home(made, true)), "ok");
    // The tenant's whole directory is gone, not just the `home` below it.
    EXPECT_FALSE(fs::exists(f.tenants / "alice"));
    EXPECT_EQ(test::read_file(outside / "deep" / "keep"), "keep");

    // Here the tenant's directory itself is the link, so the check has to come before removal
    // starts and not only while walking the tree.
    fs::create_directory_symlink(outside, f.tenants / "bob");
    EXPECT_EQ(homes_error(f.homes.destroy_by_name("bob")),
              "refusing to remove " + (f.tenants / "bob").string() +
                  " — it is a symlink, and removing through one destroys its target");
    EXPECT_EQ(test::read_file(outside / "deep" / "keep"), "keep");
    // Nor is a home made through it.
    EXPECT_FALSE(f.homes.ensure_home(TenantKey{"ws", "bob", "m"}));
    EXPECT_FALSE(fs::exists(outside / "home"));

    EXPECT_EQ(homes_error(tenant_remove_dir("")), "refusing to remove an empty path");
    // Trailing slashes are dropped before the path is judged, so "//" is left with nothing and
    // counts as empty.
    EXPECT_EQ(homes_error(tenant_remove_dir("//")), "refusing to remove an empty path");
    // Removing a directory that is not there succeeds, so a removal can be repeated.
    EXPECT_EQ(homes_error(tenant_remove_dir(f.tenants / "nobody")), "ok");
    // With the slash kept, the system would resolve the link and report the directory behind it.
    // The slash has to go before the link check, and the message shows the path without it.
    EXPECT_EQ(homes_error(tenant_remove_dir((f.tenants / "bob").string() + "/")),
              "refusing to remove " + (f.tenants / "bob").string() +
                  " — it is a symlink, and removing through one destroys its target");
}

TEST(ContainerHomes, TheOrphanSweepRemovesOnlyWhatItCanProveIsAnOrphan) {
    // Four cases in one store: alice has a row, bob has none, net-x is labelled like a tenant but
    // carries the name form of a tenant network, and carol has no machine label. With only alice
    // known, bob alone may be removed; net-x is unknown as well and still stays.
    const char* state = R"({"images": ["img:1"], "containers": [
        {"name": "tarnkit-tenant-alice", "labels": {"io.vexil.tarn.sandbox": "tenant", "io.vexil.tarn.machine": "m1"}},
        {"name": "tarnkit-tenant-bob", "labels": {"io.vexil.tarn.sandbox": "tenant", "io.vexil.tarn.machine": "m1"}},
        {"name": "tarnkit-tenant-net-x", "labels": {"io.vexil.tarn.sandbox": "tenant", "io.vexil.tarn.machine": "m1"}},
        {"name": "tarnkit-tenant-carol", "labels": {"io.vexil.tarn.sandbox": "tenant"}}]})";
    FakeDocker fake(state);
    // Asks the fake runtime directly, so the sweep is judged by the containers that remain and not
    // by its own report. The output ends in a newline, which leaves an empty last piece to skip.
    auto names = [&] {
        std::vector<std::string> out;
        const std::string docker = (fake.bin / "docker").string();
        for (const auto& line : split(test::run_process({docker, "ps", "-a", "--format", "{{.Names}}"}).out, '\n'))
            if (!line.empty()) out.push_back(line);
        return out;
    };
    const auto all = names();
    const std::set<std::string> known{"alice"};

    struct Case { std::optional<std::string> machine; std::optional<std::set<std::string>> known; std::string line; };
    // No list of known tenants is not the same as an empty list: the first means the store could
    // not be read. A skipped sweep is still a success with nothing swept, so only the line on
    // stderr tells it from a sweep that found no orphan.
    const Case skipped[] = {
        {"m1", std::nullopt,
         "[host] orphan sweep SKIPPED: the tenant store could not be read, and a sweep that cannot tell which tenants "
         "exist would remove all of them\n"},
        {std::nullopt, known, "[host] orphan sweep SKIPPED: this provider has no machine id to scope the sweep by\n"},
    };
    for (const auto& c : skipped) {
        ContainerTenantHomes homes("img:1", fake.root / "tenants", c.machine);
        testing::internal::CaptureStderr();
        auto swept = homes.sweep_orphans(c.known);
        // Reading the captured text also ends the capture. It comes before the ASSERT, which may
        // leave the test, and before the next round starts a capture of its own.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        ASSERT_TRUE(swept);
        EXPECT_TRUE(swept->empty());
    }
    EXPECT_EQ(names(), all);

    ContainerTenantHomes homes("img:1", fake.root / "tenants", std::string("m1"));
    testing::internal::CaptureStderr();
    auto swept = homes.sweep_orphans(known);
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(swept);
    // Names only what was removed. The unlabelled container is mentioned on stderr but is not part
    // of the result.
    EXPECT_EQ(*swept, std::vector<std::string>{"tarnkit-tenant-bob"});
    EXPECT_NE(said.find("[host] orphan sweep: removing tarnkit-tenant-bob — no tenant row refers to it\n"),
              std::string::npos) << said;
    EXPECT_NE(said.find("[host] orphan sweep: 1 tenant container(s) carry no machine label and were NOT considered — "
                        "they were started before this daemon had an identity."),
              std::string::npos) << said;
    // carol, unlabelled, is no row's either: only the machine filter keeps her.
    EXPECT_EQ(names(), (std::vector<std::string>{"tarnkit-tenant-alice", "tarnkit-tenant-net-x", "tarnkit-tenant-carol"}));
}

TEST(ContainerHomes, ChoiceListsAreLinesAndTheMeshLinkIsNotMeasured) {
    HomesFixture f;
    const TenantHome alice = f.ensure("alice");
    // Empty choices write nothing at all: not even the state directory is made, so there is no
    // empty file to be mistaken for a choice.
    ASSERT_EQ(homes_error(f.homes.write_harnesses(alice, {})), "ok");
    ASSERT_EQ(homes_error(f.homes.write_pi_extensions(alice, {})), "ok");
    EXPECT_FALSE(fs::exists(alice.state_dir));
    ASSERT_EQ(homes_error(f.homes.write_harnesses(alice, {"a", "b"})), "ok");
    ASSERT_EQ(homes_error(f.homes.write_pi_extensions(alice, {"x"})), "ok");
    ASSERT_EQ(homes_error(f.homes.write_hosted_by(alice, "{\"by\": 1}\n")), "ok");
    // Entries are joined by a newline with none after the last, whereas the hosted-by text keeps
    // the one it was given.
    EXPECT_EQ(test::read_file(alice.state_dir / "harnesses"), "a\nb");
    EXPECT_EQ(test::read_file(alice.state_dir / "pi-extensions"), "x");
    EXPECT_EQ(test::read_file(alice.state_dir / "hosted-by.json"), "{\"by\": 1}\n");
    // For container homes this succeeds without writing a sandbox.json into the state directory.
    ASSERT_EQ(homes_error(f.homes.give_sandbox_image(alice, "other:2")), "ok");
    EXPECT_FALSE(fs::exists(alice.state_dir / "sandbox.json"));

    // The container was never started, so there is nothing to ask. The probe says why it has no
    // measurement instead of claiming that the link is down.
    const MeshProbe probe = f.homes.probe_mesh_link(alice);
    EXPECT_FALSE(probe.measured());
    EXPECT_EQ(probe.unmeasured, "its container tarnkit-tenant-alice is not running");
}

TEST(ContainerHomes, TheProbeAsksWhatListensInTheTenantsContainer) {
    HomesFixture f;
    const TenantHome alice = f.ensure("alice");
    ASSERT_EQ(homes_error(f.homes.set_running(alice, TenantRun::start, 600)), "ok");
    fs::create_directories(alice.state_dir);
    // The fake runtime's container has this test as its first process: of this pid namespace, as is
    // what listens here.
    Json state = Json::parse(test::read_file(f.fake.state));
    // Makes the fake report the test's own pid as the container's, by editing its state file after
    // the start. The pid has to belong to a live process in the namespace where the listener below
    // runs, or the probe would not accept or find it as the tenant's.
    for (Json& c : state["containers"]) c["shown_pid"] = ::getpid();
    test::write_file(f.fake.state, state.dump());
    auto listen = [&](const std::string& reply) {
        plat::SpawnOptions o;
        o.argv = {"/usr/bin/python3", (fs::path(test::source_dir()) / "tests/standins/fake_daemon.py").string(),
                  "--socket", (alice.state_dir / "daemon.sock").string(), "--journal",
                  (f.fake.root / "journal").string(), "--mode", "reply", "--reply", reply};
        o.in = plat::Stdio::pipe;
        o.out = plat::Stdio::pipe;
        auto c = plat::spawn(o);
        EXPECT_TRUE(c);
        char ch;
        while (::read(c->out.get(), &ch, 1) == 1 && ch != '\n') {
        }
        return std::move(*c);
    };
    {
        plat::Child daemon = listen(R"({"ok":true,"machine_id":"m-other","mesh_links":[]})" "\n");
        const MeshProbe probe = f.homes.probe_mesh_link(alice);
        // Stops the test when nothing was measured, because the reply read below exists only after
        // a successful probe.
        ASSERT_TRUE(probe.measured()) << probe.unmeasured;
        Tenant row;
        row.machine_id = "mach";
        // The row expects "mach" but the listener answers as "m-other", so the function returns
        // the id that did answer. A reply alone does not prove that the right tenant's daemon is
        // up.
        EXPECT_EQ(tenant_answers_as_other(row, *probe.reply), "m-other");
        daemon.in.reset();
        (void)plat::kill(daemon, std::chrono::seconds(3));
    }
}

}  // namespace
}  // namespace tarn::hosting
