// The start-up housekeeping the end-to-end tests reach only coarsely: which logs the retention
// deletes or cuts under each setting, the ledger's line format and single append, and how the
// provider sync reads the configuration's answer.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "base/clock.hpp"
#include "daemon/records/ledger.hpp"
#include "daemon/records/logretention.hpp"
#include "daemon/records/providers.hpp"
#include "support/testing.hpp"

namespace tarn::daemon {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

constexpr uint64_t kNow = 1'800'000'000'000;
constexpr uint64_t kDay = 86'400'000;

void touch_at(const fs::path& p, uint64_t ms, std::string_view bytes = "x\n") {
    write_file(p, bytes);
    auto sys = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
    fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
}

TEST(LogTail, CutsAfterTheFirstLineBreakOfTheTail) {
    const std::tuple<std::string, size_t, std::string> cases[] = {
        {"short", 10, "short"},
        {"aaaa\nbbbb\ncc", 6, "cc"},        // tail "bbb\ncc"
        {"abcdefgh", 3, "fgh"},             // no break: the bytes as they are
        {"abcdef\n", 3, "ef\n"},            // the break is the last byte: kept as is
        {"a\nbcdef", 6, "bcdef"},
    };
    for (const auto& [text, n, want] : cases) EXPECT_EQ(log_tail_at_line(text, n), want) << text << " " << n;
}

TEST(LogRetention, CountAgeAndSizeRulesPerDirectory) {
    TempDir d;
    // Twelve recent rotated logs, one 15 days old, two non-rotated names, and the live logs.
    for (int i = 0; i < 12; ++i) touch_at(d / fmt::format("daemon-x{}.log", i), kNow - uint64_t(i + 1) * 60'000);
    touch_at(d / "daemon-old.log", kNow - 15 * kDay);
    touch_at(d / "daemon.log.1", kNow - 30 * kDay);
    touch_at(d / "other.log", kNow - 30 * kDay);
    std::string big(100, 'a');
    big[40] = '\n';
    touch_at(d / "daemon-supervised.log", kNow, big);
    touch_at(d / "daemon.log", kNow, big);
    fs::create_directories(d / "logs");
    touch_at(d / "logs" / "daemon-a.log", kNow - 20 * kDay);
    touch_at(d / "logs" / "daemon-b.log", kNow);

    RetentionSettings s{.keep_files = 10, .max_age_days = 14, .max_bytes = 80};
    RetentionReport r = log_retention(d.path(), {"daemon.log"}, s, kNow);
    EXPECT_EQ(r.deleted, 4u);  // x10, x11, old; logs/daemon-a
    EXPECT_EQ(r.truncated, 1u);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(fs::exists(d / fmt::format("daemon-x{}.log", i))) << i;
    for (auto gone : {"daemon-x10.log", "daemon-x11.log", "daemon-old.log", "logs/daemon-a.log"})
        EXPECT_FALSE(fs::exists(d / gone)) << gone;
    for (auto kept : {"daemon.log.1", "other.log", "logs/daemon-b.log"}) EXPECT_TRUE(fs::exists(d / kept)) << kept;
    // The tail of 20 bytes starts at 80, after the break at 40: no break inside, kept whole.
    EXPECT_EQ(read_file(d / "daemon-supervised.log"), std::string(20, 'a'));
    EXPECT_EQ(read_file(d / "daemon.log"), big);  // protected
    EXPECT_EQ(r.reclaimed, 4 * 2u + 80u);
}

TEST(LogRetention, ZeroSettingsAndOddLimits) {
    TempDir d;
    for (int i = 0; i < 3; ++i) touch_at(d / fmt::format("daemon-{}.log", i), kNow - 400 * kDay);
    touch_at(d / "daemon-supervised.log", kNow, "abc\ndef");
    // Age 0: no age rule; max bytes 0: no cut.
    EXPECT_EQ(log_retention(d.path(), {}, {.keep_files = 5, .max_age_days = 0, .max_bytes = 0}, kNow).deleted, 0u);
    // Limit below 4 keeps one byte.
    auto r = log_retention(d.path(), {}, {.keep_files = 0, .max_age_days = 0, .max_bytes = 2}, kNow);
    EXPECT_EQ(r.deleted, 3u);
    EXPECT_EQ(r.truncated, 1u);
    EXPECT_EQ(read_file(d / "daemon-supervised.log"), "f");
    // A state directory that does not exist is nothing to do.
    EXPECT_EQ(log_retention(d / "missing", {}, {}, kNow).deleted, 0u);
}

TEST(LogRetention, SettingsKeepZeroAndIgnoreJunk) {
    ScopedEnv keep("TARNKIT_LOG_KEEP_FILES", "0");
    ScopedEnv age("TARNKIT_LOG_MAX_AGE_DAYS", "x");
    ScopedEnv bytes("TARNKIT_LOG_MAX_BYTES", " 7 ");
    RetentionSettings s = retention_settings_from_env();
    EXPECT_EQ(s.keep_files, 0u);
    EXPECT_EQ(s.max_age_days, 14u);
    EXPECT_EQ(s.max_bytes, 7u);
}

TEST(DeployLedger, FieldsAndEpochLine) {
    EXPECT_EQ(ledger_field_clean("a\tb\nc\rd"), "a b c d");
    EXPECT_EQ(short_commit7("abcdef123456"), "abcdef1");
    EXPECT_EQ(short_commit7("ééééééééé"), "ééééééé");
    EXPECT_EQ(short_commit7("abc"), "abc");
    EXPECT_EQ(utc_timestamp_from_ms(1'700'000'000'999), "2023-11-14T22:13:20Z");

    TempDir d;
    const fs::path path = d / "deep" / "l.log";
    DeployActor terminal{"me\tyou", "", false};
    LedgerRow row{"daemon-arrived", "abcdef1234", "unknown", "here", "note\nmore"};
    ASSERT_TRUE(deploy_ledger_append(path, "T", terminal, row));
    DeployActor agent{"h", "s-1", true};
    ASSERT_TRUE(deploy_ledger_append(path, "T2", agent, {"fleet-roll", "1234567abc", "abcdef1999", "d", "n"}));
    EXPECT_EQ(read_file(path),
              "T\tme you\t\tledger-epoch\tdaemon rolls are recorded on this box from here; ABSENCE OF A ROW BELOW THIS "
              "LINE MEANS NOBODY ROLLED, absence above it means no updater could record one\t\n"
              "T\tme you\tabcdef1\tdaemon-arrived\tfrom=unknown dir=here attrib=unattributed | note more\t\n"
              "T2\th\t1234567\tfleet-roll\tfrom=abcdef1 dir=d | n\ts-1\n");
    // A parent that is a regular file: the error, nothing written.
    write_file(d / "file", "x");
    auto r = deploy_ledger_append(d / "file" / "l.log", "T", terminal, row);
    ASSERT_FALSE(r);
}

TEST(DeployLedger, ConcurrentWritersNeverSplitALine) {
    TempDir d;
    const fs::path path = d / "l.log";
    write_file(path, "x\tx\t\tledger-epoch\tx\t\n");
    const std::string note(3000, 'n');
    std::vector<pid_t> kids;
    for (int k = 0; k < 4; ++k) {
        pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0; i < 50; ++i)
                (void)deploy_ledger_append(path, "T", {"a", "", false}, {"k", "c", "f", "d", note});
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t p : kids) waitpid(p, nullptr, 0);
    std::string text = read_file(path);
    size_t lines = 0;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1, ++lines) {
        if (lines == 0) continue;
        EXPECT_EQ(text.substr(at, nl - at), "T\ta\tc\tk\tfrom=f dir=d attrib=unattributed | " + note + "\t");
    }
    EXPECT_EQ(lines, 201u);
}

TEST(ProviderSync, ReadsTheManifestLeniently) {
    auto ok = [](Json v) { return JsonResult(std::move(v)); };
    auto refused = [](std::string msg) {
        RequestError e{Error(std::move(msg))};
        return JsonResult(std::unexpected(e));
    };
    auto http = [](uint16_t status, std::string msg) {
        return JsonResult(std::unexpected(RequestError{HttpError{status, std::move(msg)}}));
    };
    auto list = [](const std::variant<Json, ProvidersNotSynced>& v) { return std::get<Json>(v); };
    auto reason = [](const std::variant<Json, ProvidersNotSynced>& v) { return std::get<ProvidersNotSynced>(v).reason; };

    EXPECT_EQ(list(provider_list_of(ok(Json::parse(R"({"manifest":{"providers":[{"id":"a"}]}})")))).size(), 1u);
    EXPECT_EQ(list(provider_list_of(ok(Json::parse(R"({"manifest":{"providers":null}})")))), Json::array());
    EXPECT_EQ(list(provider_list_of(ok(Json::parse(R"({})")))), Json::array());
    EXPECT_EQ(list(provider_list_of(http(404, "gone"))), Json::array());
    EXPECT_EQ(reason(provider_list_of(http(500, "boom"))), "cannot read tarnkit-app-config: HTTP 500: boom");
    // A transport failure is no answer, whatever its text holds: the list is kept.
    EXPECT_EQ(reason(provider_list_of(refused("connect 10.0.0.1:40404: host not found"))),
              "cannot read tarnkit-app-config: connect 10.0.0.1:40404: host not found");
    const std::pair<const char*, const char*> kinds[] = {
        {R"("x")", "a string"}, {"1", "a number"}, {"true", "a boolean"}, {"{}", "an object"}};
    for (auto [v, kind] : kinds)
        EXPECT_EQ(reason(provider_list_of(ok(Json::parse(fmt::format(R"({{"manifest":{{"providers":{}}}}})", v))))),
                  fmt::format("the tarnkit-app-config manifest has a 'providers' field that is not an array (got {})",
                              kind));
}

TEST(ProviderSync, WritesOnlyWhatChanged) {
    TempDir d;
    const fs::path file = d / "providers.json";
    Json two = Json::parse(R"([{"id":"a"},{"id":"b"}])");
    EXPECT_TRUE(std::holds_alternative<ProvidersWritten>(providers_file_update(file, two)));
    EXPECT_EQ(Json::parse(read_file(file)), Json::parse(R"({"providers":[{"id":"a"},{"id":"b"}]})"));
    EXPECT_TRUE(std::holds_alternative<ProvidersUnchanged>(providers_file_update(file, two)));
    EXPECT_EQ(provider_sync_line(ProvidersUnchanged{2}), "");
    // The directory that should hold it is a file: the failure, nothing replaced.
    write_file(d / "f", "x");
    auto failed = providers_file_update(d / "f" / "providers.json", two);
    ASSERT_TRUE(std::holds_alternative<ProvidersWriteFailed>(failed));
    EXPECT_TRUE(provider_sync_line(failed).starts_with("[tarnkit:providers] sync failed: "));
    EXPECT_EQ(read_file(d / "f"), "x");
}

}  // namespace
}  // namespace tarn::daemon
