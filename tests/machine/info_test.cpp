// The machine information record from a state directory and the environment, and the fleet
// self-report's channel and bucket.
#include <gtest/gtest.h>

#include "machine/info.hpp"
#include "support/testing.hpp"

namespace tarn::machine {
namespace {

using test::J;

// Pins the environment that machine_info reads, so that a record depends on just the files a test
// writes into a temporary directory. A test writes its files, calls build() and compares both the
// metadata and the text captured from standard error, since ignored settings show up only there.
// build() may be called again on the same rig after the files change, and the second record must
// reflect the new contents. The last test needs no rig: it runs fleet_self_report over a table of
// variable and file combinations.
struct InfoRig {
    test::TempDir dir;
    test::ScopedEnv id{"TARNKIT_MACHINE_ID", "m-info"};
    test::ScopedEnv host{"HOSTNAME", "box-1"};
    test::ScopedEnv home{"HOME", "/home/u"};
    test::ScopedEnv substrate{"TARN_SUBSTRATE", std::nullopt};
    test::ScopedEnv channel{"TARN_UPDATE_CHANNEL", std::nullopt};
    test::ScopedEnv max{"TARNKIT_MAX_ACTIVE_SESSIONS", std::nullopt};
    test::ScopedEnv idle{"TARNKIT_SESSION_IDLE_HIBERNATE_SEC", std::nullopt};
    test::ScopedEnv ws{"VEXIL_WORKSPACE", std::nullopt};

    // The record and what it wrote to standard error.
    std::pair<MachineState, std::string> build() {
        ::testing::internal::CaptureStderr();
        // The capture is opened just before this call and closed while the returned pair is built,
        // so the text is what machine_info wrote and nothing else, and the next build() starts
        // from an empty capture.
        MachineState s = machine_info(dir.path());
        return {std::move(s), ::testing::internal::GetCapturedStderr()};
    }
};

TEST(MachineInfo, TheRecordOfAPlainStateDirectory) {
    InfoRig rig;
    // A name file holding only white space counts as no name, so displayName falls back to
    // HOSTNAME, "box-1".
    test::write_file(rig.dir / "display-name", "  \n");
    auto [s, err] = rig.build();
    EXPECT_EQ(err, "");
    EXPECT_EQ(s.machineId, "m-info");
    EXPECT_EQ(s.displayName, "box-1");
    EXPECT_EQ(s.status, "running");
    EXPECT_GT(s.pid, 0u);
    EXPECT_TRUE(s.ownWorkspace);
    // The order is pinned too. Members such as sharing, hostedBy and upgradeStatus are left out
    // altogether when nothing supplies them, whereas credentialExpiresInS stays in the record as
    // null.
    EXPECT_EQ(test::keys_of(s.metadata),
              (std::vector<std::string>{"displayName", "host", "os", "homeDir", "daemonVersion", "capabilities",
                                        "address", "inventory", "credentialExpiresInS", "hosting", "sessionLimits"}));
    const Json& m = s.metadata;
    EXPECT_EQ(m["os"], "linux");
    EXPECT_EQ(m["homeDir"], "/home/u");
    EXPECT_EQ(m["daemonVersion"], "0.0.1");
    EXPECT_EQ(m["capabilities"].dump(), R"({"scopedShareLinks":true,"channelSend":true})");
    EXPECT_EQ(m["credentialExpiresInS"], nullptr);
    EXPECT_EQ(m["hosting"].dump(), R"({"enabled":false,"capabilities":["machine"],"label":null,"org":null,)"
                                   R"("provider":"os-user","enrollService":"tarnkit-host-m-info-enroll","workspace":null})");
    // With both limit variables unset these are the defaults; the next test replaces the 12
    // through TARNKIT_MAX_ACTIVE_SESSIONS.
    EXPECT_EQ(m["sessionLimits"].dump(), R"({"maxResidentAgents":12,"idleHibernateSec":900})");
    EXPECT_EQ(test::keys_of(m["inventory"]),
              (std::vector<std::string>{"version", "commit", "channel", "arch", "os", "cohortBucket"}));
    EXPECT_EQ(m["inventory"]["os"], "linux");
}

TEST(MachineInfo, FilesAndVariablesThatShapeTheRecord) {
    InfoRig rig;
    // These two are declared after the rig and so are destroyed before it, which unwinds the
    // nested overrides of the same variables in reverse order. The padded value also shows that
    // the provider is trimmed.
    test::ScopedEnv container{"TARN_SUBSTRATE", " container "};
    test::ScopedEnv max{"TARNKIT_MAX_ACTIVE_SESSIONS", "3"};
    test::write_file(rig.dir / "display-name", "  Studio box \n");
    // An access_exp of 1000 lies far in the past, so the remaining time must come out negative,
    // not as 0 or null. The workspace claim inside the token is what later appears as
    // hosting.workspace.
    test::write_file(rig.dir / "credentials.json",
                     Json({{"server", "http://x"}, {"token", test::token_with(R"({"workspace":"ws-7"})")},
                           {"access_exp", 1000}})
                         .dump());
    // Of the three entries just one is reported: " b@x " is trimmed and named, c@x carries
    // canCreateMachine and is not mentioned, and the empty address is skipped. One name gives the
    // singular "no longer has any access" in the text below.
    test::write_file(rig.dir / "machine-metadata.json",
                     R"({"sharing": {"enabled": true, "owner": "a@x", "allowedUsers": [
                          {"email": " b@x "}, {"email": "c@x", "canCreateMachine": true}, {"email": ""}]}})");
    auto [s, err] = rig.build();
    EXPECT_EQ(s.displayName, "Studio box");
    EXPECT_EQ(s.metadata["displayName"], "Studio box");
    EXPECT_LT(s.metadata["credentialExpiresInS"].get<int64_t>(), 0);
    EXPECT_EQ(s.metadata["hosting"]["workspace"], "ws-7");
    EXPECT_EQ(s.metadata["sharing"]["owner"], "a@x");
    EXPECT_EQ(s.metadata["hostedBy"].dump(), R"({"provider":"container"})");
    EXPECT_EQ(s.metadata["sessionLimits"]["maxResidentAgents"], 3);
    EXPECT_EQ(err,
              "[tarnkit:machine] machine-metadata.json carries settings from before user-to-user machine sharing was "
              "removed (#0216). They are IGNORED — not deleted — and grant nothing:\n"
              "[tarnkit:machine]   b@x no longer has any access to this machine. Clear with `tarn machine share "
              "--remove <email>`; to give access again, invite them to the workspace or share one session.\n");

    // A valid hosted-by.json wins over the variable.
    test::write_file(rig.dir / "hosted-by.json", R"({"provider": "external", "by": "acme"})");
    // Two plain addresses now give the list "b@x, d@x" and the plural wording, and the stored
    // securityContextConfig adds a line of its own.
    test::write_file(rig.dir / "machine-metadata.json",
                     R"({"sharing": {"allowedUsers": [{"email": "b@x"}, {"email": "d@x"}],
                                     "securityContextConfig": {"x": 1}}})");
    // The last upgrade's record rides along, after the session limits.
    test::write_file(rig.dir / "upgrade-status.json", R"({"state":"live","detail":"swapped"})");
    auto [again, err2] = rig.build();
    EXPECT_EQ(again.metadata["hostedBy"].dump(), R"({"provider":"external","by":"acme"})");
    EXPECT_EQ(again.metadata["upgradeStatus"].dump(), R"({"state":"live","detail":"swapped"})");
    EXPECT_EQ(test::keys_of(again.metadata).back(), "upgradeStatus");
    EXPECT_NE(err2.find("[tarnkit:machine]   b@x, d@x no longer have any access"), std::string::npos) << err2;
    EXPECT_NE(err2.find("[tarnkit:machine]   the stored securityContextConfig is no longer read by anything (it never "
                        "restricted a session — use `--sandbox` for that).\n"),
              std::string::npos)
        << err2;
}

TEST(MachineInfo, UnreadableMetadataFiles) {
    InfoRig rig;
    // Broken JSON costs only the sharing member and one warning; the record is still built. Just
    // the start of the warning is compared, because the rest of the text is left open.
    test::write_file(rig.dir / "machine-metadata.json", "{");
    auto [s, err] = rig.build();
    EXPECT_TRUE(err.starts_with("share: ignoring corrupt machine-metadata.json: ")) << err;
    EXPECT_FALSE(s.metadata.contains("sharing"));

    // Valid JSON that is not an object is passed over without a word, even though a sharing member
    // sits inside the array.
    test::write_file(rig.dir / "machine-metadata.json", R"([{"sharing": {}}])");
    auto [t, quiet] = rig.build();
    EXPECT_EQ(quiet, "");
    EXPECT_FALSE(t.metadata.contains("sharing"));
}

TEST(MachineInfo, FleetChannelAndBucket) {
    test::TempDir dir;
    // The variable is tried first, trimmed and lower-cased, so " Beta " gives beta. A blank
    // variable falls through to the file. An unrecognised one does not: with "nightly" set, the
    // file's beta is not used and the result is stable plus an error.
    struct Row {
        std::optional<std::string> env;
        std::optional<std::string> file;
        const char* channel;
        const char* error;
    } rows[] = {
        {" Beta ", std::nullopt, "beta", nullptr},
        {"  ", "canary\n", "canary", nullptr},
        {"nightly", "beta", "stable",
         R"(unrecognised update channel "nightly" — using stable; expected one of stable, beta, canary)"},
        {std::nullopt, std::nullopt, "stable", nullptr},
        {std::nullopt, "  ", "stable", nullptr},
    };
    for (const Row& r : rows) {
        test::ScopedEnv env{"TARN_UPDATE_CHANNEL", r.env};
        // Clears the file a previous row may have left; removing a file that does not exist is not
        // an error.
        std::filesystem::remove(dir / "update-channel");
        if (r.file) test::write_file(dir / "update-channel", *r.file);
        Json report = fleet_self_report(dir.path(), "abc");
        EXPECT_EQ(report["channel"], r.channel) << r.env.value_or("-");
        if (r.error) {
            EXPECT_EQ(report["channelError"], r.error);
            EXPECT_EQ(test::keys_of(report).back(), "channelError");
        } else {
            EXPECT_FALSE(report.contains("channelError")) << report.dump();
        }
        // The bucket is the same for every row, so neither the variable nor the file has a part in
        // it.
        EXPECT_EQ(report["cohortBucket"], 991);
    }
    // A fixed expected number: a change to how the bucket is derived from these inputs fails here.
    EXPECT_EQ(rollout_bucket("connector", "", "m1"), 614u);
}

}  // namespace
}  // namespace tarn::machine
