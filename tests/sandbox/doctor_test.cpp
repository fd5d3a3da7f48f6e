// The sandbox doctor's report (rows, fix lines, the summary for a failure, a warning or a clean
// pass, and the JSON verdicts) and its scratch workspace in the shared temporary directory, where a
// planted link or another user's folder must be refused rather than mounted.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "sandbox/upkeep/doctor.hpp"
#include "support/testing.hpp"

namespace tarn::hosting {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

DoctorCheck doctor_row(std::string name, bool ok, bool warn, std::string detail, std::optional<std::string> fix = {}) {
    return DoctorCheck{std::move(name), ok, warn, std::move(detail), std::move(fix)};
}

mode_t doctor_mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(SandboxDoctorReport, RowsFixLinesAndTheSummaryForEachOutcome) {
    const std::string lifetime = "  tarn sandbox lifetime              what this daemon cleans up by itself\n";
    struct Case {
        std::vector<DoctorCheck> checks;
        std::string text;
        std::string verdicts;
    };
    const Case cases[] = {
        {{doctor_row("image", false, false, "no image", "tarn sandbox image <ref>")},
         "FAIL image      no image\n"
         "                 → tarn sandbox image <ref>\n\n"
         "A sandboxed session CANNOT be started on this machine right now.\n"
         "Any channel configured to run callers sandboxed will refuse them until this passes.\n",
         "fail"},
        {{doctor_row("image", true, false, "img:1 (configured)"), doctor_row("credential", true, true, "none", "set one")},
         "ok   image      img:1 (configured)\n"
         "warn credential none\n"
         "                 → set one\n\n"
         "The sandbox on this machine is SOUND — every confinement check passed.\n"
         "But a spawn may still be refused for the reason marked `warn` above; read its → line.\n" + lifetime,
         "pass warn"},
        {{doctor_row("runtime", true, false, "answering")},
         "ok   runtime    answering\n\n"
         "A sandboxed session can be started on this machine.\n"
         "  tarn session spawn claude -d <dir> --sandbox\n" + lifetime,
         "pass"},
        // A detail read from the runtime reaches the terminal escaped.
        {{doctor_row("container", false, false, "bad\x1b[2Jexit", "fix")},
         "FAIL container  bad\\x1b[2Jexit\n"
         "                 → fix\n\n"
         "A sandboxed session CANNOT be started on this machine right now.\n"
         "Any channel configured to run callers sandboxed will refuse them until this passes.\n",
         "fail"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(doctor_report_text(c.checks), c.text);
        const Json report = doctor_report_json(c.checks);
        std::string verdicts;
        for (const Json& r : report["checks"]) verdicts += (verdicts.empty() ? "" : " ") + r["verdict"].get<std::string>();
        EXPECT_EQ(verdicts, c.verdicts);
        EXPECT_EQ(report["ok"], c.verdicts.find("fail") == std::string::npos);
        EXPECT_EQ(report["warned"], c.verdicts.find("warn") != std::string::npos);
    }
    const Json one = doctor_report_json({doctor_row("egress", true, false, "d")});
    EXPECT_EQ(one.dump(), R"({"ok":true,"warned":false,"checks":[{"name":"egress","ok":true,"detail":"d","fix":null,"verdict":"pass"}]})");
}

// Busybox's own words from inside a namespace: only "no server could be reached" proves no
// resolver; any answer, a refusal included, proves one was reached; anything else is unmeasured.
TEST(SandboxDoctorProbe, WhatTheToolsSaidIsReadWithoutClaimingMore) {
    using L = DoctorLookup;
    const std::vector<std::pair<std::string, L>> lookups = {
        {";; connection timed out; no servers could be reached\nnslookup: write to '127.0.0.1': Connection refused",
         L::no_resolver},
        {"Server:\t\t10.89.0.1\nAddress:\t10.89.0.1:53\n\nNon-authoritative answer:\nName:\texample.com\nAddress: "
         "93.184.215.14",
         L::answered},
        {"Server:\t\t10.89.0.1\n** server can't find secret-data.example.com: NXDOMAIN", L::answered},
        {"OCI runtime exec failed: exec: \"nslookup\": executable file not found in $PATH", L::unknown},
        {"", L::unknown},
    };
    for (const auto& [said, want] : lookups) EXPECT_EQ(doctor_lookup_verdict(said), want) << said;

    EXPECT_EQ(doctor_http_status("Connecting to 127.0.0.1:8080\n  HTTP/1.1 200 OK\n  Server: nginx"), 200);
    EXPECT_EQ(doctor_http_status("wget: server returned error: HTTP/1.1 404 Not Found"), 404);
    EXPECT_EQ(doctor_http_status("wget: can't connect to remote host (127.0.0.1): Connection refused"), std::nullopt);
    EXPECT_EQ(doctor_http_status("HTTP/1.1 2x0 junk HTTP/1.0 502 Bad Gateway"), 502);
    EXPECT_EQ(doctor_http_status("HTTP/1.1"), std::nullopt);
}

TEST(SandboxDoctorScratch, MadePrivateAndNeverThroughALink) {
    TempDir tmp;
    const fs::path scratch = tmp.path() / "tarnkit-sandbox-doctor";

    auto made = doctor_scratch_prepare(tmp.path());
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(*made, scratch / "workspace");
    EXPECT_EQ(doctor_mode_of(scratch), 0700u);
    EXPECT_EQ(doctor_mode_of(*made), 0700u);

    // An existing one of this user's is reused and narrowed.
    ASSERT_EQ(::chmod(made->c_str(), 0777), 0);
    ASSERT_TRUE(doctor_scratch_prepare(tmp.path()));
    EXPECT_EQ(doctor_mode_of(*made), 0700u);

    // A link at either level is refused, naming it, and nothing is made where it points.
    TempDir elsewhere;
    for (const fs::path& planted : {scratch, scratch / "workspace"}) {
        fs::remove_all(scratch);
        fs::create_directories(planted.parent_path());
        fs::create_directory_symlink(elsewhere.path(), planted);
        auto refused = doctor_scratch_prepare(tmp.path());
        ASSERT_FALSE(refused) << planted;
        EXPECT_EQ(refused.error().os_code, ELOOP);
        EXPECT_NE(refused.error().message.find(planted.string()), std::string::npos) << refused.error().message;
        EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    }

    // Another user's folder is theirs to change under us: refused (only root can plant one here).
    fs::remove_all(scratch);
    if (::geteuid() == 0) {
        fs::create_directories(scratch);
        ASSERT_EQ(::chown(scratch.c_str(), 65534, 65534), 0);
        auto foreign = doctor_scratch_prepare(tmp.path());
        ASSERT_FALSE(foreign);
        EXPECT_EQ(foreign.error().os_code, EPERM);
        EXPECT_FALSE(fs::exists(scratch / "workspace"));
        fs::remove_all(scratch);
    }

    test::write_file(scratch, "not a folder");
    auto file = doctor_scratch_prepare(tmp.path());
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().os_code, ENOTDIR);
}

}  // namespace
}  // namespace tarn::hosting
