// Credential refusals: the verdicts, the in-memory run, refresh-health.json and credential.log.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include "foundation/credentials/health.hpp"
#include "support/forked.hpp"
#include "support/testing.hpp"

namespace tarn {
namespace {

namespace fs = std::filesystem;

// A fresh state directory and an empty refusal run for each test.
class CredHealth : public testing::Test {
protected:
    void SetUp() override { refusal_run_take(); }
    void TearDown() override { refusal_run_take(); }

    std::vector<std::string> log_lines() {
        std::vector<std::string> out;
        std::istringstream in(test::read_file(home.path() / "credential.log"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    test::TempDir home;
    test::ScopedEnv env{"TARN_HOME", home.path().string()};
};

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST_F(CredHealth, Verdicts) {
    struct Case { bool http; uint16_t status; const char* msg; CredentialVerdict want; } cases[] = {
        {true, 403, "token expired", CredentialVerdict::Forbidden},
        {true, 401, "whatever", CredentialVerdict::Refused},
        {false, 401, "whatever", CredentialVerdict::NotCredential},
        {false, 0, "mesh: Token Has Been Revoked", CredentialVerdict::Refused},
        {false, 0, "JWT Signature Verification Failed", CredentialVerdict::Refused},
        {true, 500, "device has been unenrolled", CredentialVerdict::Refused},
        {true, 500, "internal", CredentialVerdict::NotCredential},
        {false, 403, "connection reset", CredentialVerdict::NotCredential},
    };
    for (auto& c : cases) {
        EXPECT_EQ(classify_credential_failure(c.http, c.status, c.msg, 1000), c.want) << c.msg;
    }
    // Forbidden and not-a-credential answers open no run; the four refusals above form one.
    auto run = refusal_run_take();
    EXPECT_EQ(run.failures, 4u);
    EXPECT_EQ(run.since_ms, 1000u);
    EXPECT_EQ(run.detail, "device has been unenrolled");
}

TEST_F(CredHealth, RefusalsAreCountedPersistedAndLogged) {
    EXPECT_EQ(credential_health_json(), std::nullopt);
    classify_credential_failure(true, 401, "invalid token", 5000);
    classify_credential_failure(false, 0, "token expired\r\nsee\nabove  ", 9000);

    Json j = *credential_health_json();
    EXPECT_EQ(j.dump(), R"({"state":"rejected","sinceMs":5000,"failures":2,"detail":"token expired\r\nsee\nabove  ",)"
                        R"("remedy":"run `tarn login` on this machine — its stored credential is being refused"})");

    RefreshHealth h = refresh_health_read();
    EXPECT_EQ(h.consecutive_failures, 2u);
    ASSERT_TRUE(h.first_failure_at);
    EXPECT_FALSE(h.last_success_at);
    std::string file = test::read_file(home.path() / "refresh-health.json");
    EXPECT_EQ(file, fmt::format("{{\"consecutiveFailures\":2,\"firstFailureAt\":{}}}\n", *h.first_failure_at));
    EXPECT_EQ(mode_of(home.path() / "refresh-health.json"), 0600u);
    EXPECT_EQ(mode_of(home.path() / "credential.log"), 0600u);

    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 21 + std::string("REFUSED plane=connect failures=1 detail=invalid token").size());
    EXPECT_TRUE(lines[0].ends_with("Z REFUSED plane=connect failures=1 detail=invalid token")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("Z REFUSED plane=connect failures=2 detail=token expired  see above")) << lines[1];

    // A connect acceptance leaves the record standing and says so; a refresh acceptance clears it.
    record_acceptance(CredentialPlane::Connect, 100);
    EXPECT_EQ(refresh_health_read().consecutive_failures, 2u);
    record_acceptance(CredentialPlane::Refresh, 200);
    h = refresh_health_read();
    EXPECT_EQ(h.consecutive_failures, 0u);
    EXPECT_FALSE(h.first_failure_at);
    EXPECT_EQ(h.last_success_at, 200);
    record_acceptance(CredentialPlane::Connect, 300);  // nothing stands: no line
    lines = log_lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[2].ends_with(" ACCEPTED plane=connect while 2 refusal(s) stand — a live access token is not "
                                   "evidence the credential family is live")) << lines[2];
    EXPECT_TRUE(lines[3].ends_with(" ACCEPTED plane=refresh (failure run cleared)")) << lines[3];
}

// A clean connect acceptance spares the next ones the read; a refusal recorded here ends that, so
// the acceptance after it reads the record again and says the refusal stands.
TEST_F(CredHealth, CleanConnectAcceptanceIsNotReadAgainUntilARefusal) {
    record_acceptance(CredentialPlane::Connect, 100);
    EXPECT_FALSE(connect_acceptance_due());
    record_refusal(CredentialPlane::Connect, "invalid token", 200);
    EXPECT_TRUE(connect_acceptance_due());
    record_acceptance(CredentialPlane::Connect, 300);
    EXPECT_TRUE(connect_acceptance_due());  // a refusal stands: every acceptance looks again
    EXPECT_TRUE(log_lines().back().ends_with(" ACCEPTED plane=connect while 1 refusal(s) stand — a live access "
                                             "token is not evidence the credential family is live"));
}

TEST_F(CredHealth, RefreshPlaneKeepsFirstFailure) {
    refresh_health_write(RefreshHealth{7, 111, 99});
    RefreshHealth h = record_refusal(CredentialPlane::Refresh, "no", 500);
    EXPECT_EQ(h.consecutive_failures, 8u);
    EXPECT_EQ(h.first_failure_at, 111);
    EXPECT_EQ(h.last_success_at, 99);
    EXPECT_TRUE(log_lines().back().ends_with(" REFUSED plane=refresh failures=8 detail=no"));
}

TEST_F(CredHealth, HealthFileIsReadLeniently) {
    struct Case { const char* text; uint32_t failures; std::optional<int64_t> first, last; } cases[] = {
        {"", 0, {}, {}},
        {"not json", 0, {}, {}},
        {R"({"consecutiveFailures":"3","firstFailureAt":1.5,"lastSuccessAt":-4})", 0, {}, -4},
        {R"({"consecutiveFailures":4294967297,"firstFailureAt":12})", 1, 12, {}},
        {R"({"consecutiveFailures":-1,"extra":true})", 0, {}, {}},
    };
    for (auto& c : cases) {
        test::write_file(refresh_health_path(), c.text);
        RefreshHealth h = refresh_health_read();
        EXPECT_EQ(h.consecutive_failures, c.failures) << c.text;
        EXPECT_EQ(h.first_failure_at, c.first) << c.text;
        EXPECT_EQ(h.last_success_at, c.last) << c.text;
    }
    fs::remove(refresh_health_path());
    EXPECT_EQ(refresh_health_read().consecutive_failures, 0u);
}

TEST_F(CredHealth, LongLogKeepsItsNewerHalf) {
    // 1,001 lines, 262,145 bytes in all: over the limit by one byte.
    std::string text;
    for (int i = 0; i < 1000; ++i) text += fmt::format("{:04} {}\n", i, std::string(256, 'x'));
    text += "last " + std::string(262145 - text.size() - 6, 'y') + "\n";
    ASSERT_EQ(text.size(), 262145u);
    test::write_file(home.path() / "credential.log", text);
    append_credential_log(home.path(), "  new\nevent  ");
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 502u);
    EXPECT_TRUE(lines[0].starts_with("0500 "));
    EXPECT_TRUE(lines[500].starts_with("last "));
    EXPECT_TRUE(lines[501].ends_with("Z new event"));

    // A log over the limit that holds a character cut part-way (not UTF-8) keeps its newer half all
    // the same, so it cannot grow without end.
    fs::remove(home.path() / "credential.log");
    std::string torn = text;
    torn[5] = '\xc3';
    test::write_file(home.path() / "credential.log", torn);
    append_credential_log(home.path(), "after");
    lines = log_lines();
    ASSERT_EQ(lines.size(), 502u);
    EXPECT_TRUE(lines[0].starts_with("0500 "));
    EXPECT_TRUE(lines[501].ends_with("Z after"));

    // At the limit exactly, nothing is dropped.
    fs::remove(home.path() / "credential.log");
    test::write_file(home.path() / "credential.log", std::string(262143, 'z') + "\n");
    append_credential_log(home.path(), "x");
    EXPECT_EQ(log_lines().size(), 2u);
}

// Eight processes recording refusals while eight others see successful answers (each reads the
// record and writes it back): every refusal is counted, and every read finds a whole record.
TEST_F(CredHealth, RefusalsOfManyProcessesAreAllCounted) {
    constexpr int kRefusers = 8, kEach = 50;
    auto results = test::run_forked_together(2 * kRefusers, [&](int i) -> std::string {
        for (int n = 0; n < kEach; ++n) {
            if (i < kRefusers) {
                record_refusal(CredentialPlane::Connect, "invalid token", 1000);
                continue;
            }
            record_acceptance(CredentialPlane::Connect, 2000);
            std::error_code ec;
            if (!fs::exists(refresh_health_path(), ec)) continue;
            std::string text = test::read_file(refresh_health_path());
            if (!json_parse(text)) return "unparsable: " + text;
        }
        return "ok";
    });
    for (const auto& r : results) EXPECT_EQ(r, "ok");
    EXPECT_EQ(refresh_health_read().consecutive_failures, uint32_t(kRefusers * kEach));
    size_t refused = 0;
    for (const auto& line : log_lines()) refused += line.find(" REFUSED plane=connect failures=") != std::string::npos;
    EXPECT_EQ(refused, size_t(kRefusers * kEach));
}

// A log just under its limit, appended to by eight processes at once: the one trim drops only old
// lines, never a line another process appended while it ran.
TEST_F(CredHealth, TrimmingTheLogLosesNoLineAppendedMeanwhile) {
    std::string filler;
    while (filler.size() + 126 <= 262144) filler += std::string(125, 'f') + "\n";
    test::write_file(home.path() / "credential.log", filler);
    constexpr int kProcs = 8, kEach = 100;
    test::run_forked_together(kProcs, [&](int i) {
        for (int n = 0; n < kEach; ++n) append_credential_log(home.path(), fmt::format("P{}-{}", i, n));
        return std::string();
    });
    std::set<std::string> appended;
    size_t fillers = 0;
    for (const auto& line : log_lines()) {
        if (line.starts_with("fff")) ++fillers;
        else appended.insert(line.substr(line.find(' ') + 1));
    }
    EXPECT_EQ(appended.size(), size_t(kProcs * kEach));
    EXPECT_GT(fillers, 0u);
    EXPECT_LT(fillers, filler.size() / 126);
}

}  // namespace
}  // namespace tarn
