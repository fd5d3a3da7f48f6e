// The client's pure pieces: the service-call body, URL and answer; the roster's folding of
// registrations; the quiet-machines budget and record; the display functions and the session row
// line; the listing report; session references and suggestions; the session dispatcher's tables;
// the workspace flag scan.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "client/sessioncmd.hpp"
#include "client/sessionlist.hpp"
#include "foundation/credentials/remotews.hpp"
#include "remote/display.hpp"
#include "remote/fanout.hpp"
#include "remote/quiet.hpp"
#include "remote/roster.hpp"
#include "remote/servicecall.hpp"
#include "support/testing.hpp"

namespace tarn::client {
using namespace remote;
namespace {

Json J(std::string_view text) { return *json_parse(text); }

TEST(ServiceCall, BodyUrlAndAnswer) {
    EXPECT_EQ(json_compact(service_call_body(J(R"(["a","b",{}])"), std::nullopt)), R"(["a","b",{}])");
    EXPECT_EQ(json_compact(service_call_body(Json::array(), Json::object())), R"({"_args":[],"_kwargs":{}})");
    EXPECT_EQ(service_call_url("http://127.0.0.1:9/", "ws-1", "tarnkit-machine-a:b", "a b/c"),
              "http://127.0.0.1:9/ws-1/services/tarnkit-machine-a%3Ab/a%20b%2Fc");

    struct Case {
        const char* reply;
        const char* value;  // nullptr: a refusal
        const char* error;
    };
    const Case cases[] = {
        {R"({"result":null})", "null", nullptr},
        {R"({"result":5,"type":"error"})", "5", nullptr},
        {R"({"type":"ok"})", R"({"type":"ok"})", nullptr},
        {R"([1])", "[1]", nullptr},
        {R"({"result":{"type":"error","message":"gone"}})", nullptr, "svc: a b/c refused — gone"},
        {R"({"type":"error","error":7,"message":"busy"})", nullptr, "svc: a b/c refused — busy"},
        {R"({"type":"error"})", nullptr, "svc: a b/c refused — (no detail)"},
    };
    for (const Case& c : cases) {
        auto got = service_answer("svc", "a b/c", J(c.reply));
        if (c.value) {
            ASSERT_TRUE(got) << c.reply;
            EXPECT_EQ(json_compact(*got), c.value) << c.reply;
        } else {
            ASSERT_FALSE(got) << c.reply;
            EXPECT_EQ(got.error().message, c.error);
        }
    }
}

TEST(ServiceCall, SmallHelpers) {
    EXPECT_EQ(machine_short_name("tarnkit-machine-reef"), "reef");
    EXPECT_EQ(machine_short_name("reef"), "reef");
    EXPECT_EQ(machine_short_name("tarnkit-machine-"), "");
    EXPECT_EQ(hex_decode("0aFF"), (std::vector<uint8_t>{10, 255}));
    EXPECT_EQ(hex_decode(""), std::vector<uint8_t>{});
    EXPECT_FALSE(hex_decode("abc"));
    EXPECT_FALSE(hex_decode("0g"));
    EXPECT_EQ(str_field(J(R"({"a":"x","b":1})"), "a"), "x");
    EXPECT_EQ(str_field(J(R"({"a":"x","b":1})"), "b"), "");
    EXPECT_EQ(str_field(J("[]"), "a"), "");
    {
        test::ScopedEnv v("TARN_VERBOSE", "TRUE");
        EXPECT_FALSE(verbose_enabled());
    }
    test::ScopedEnv v("TARN_VERBOSE", "yes");
    EXPECT_TRUE(verbose_enabled());
}

TEST(RemoteWorkspace, FlagScan) {
    using W = std::vector<std::string>;
    struct Case {
        W words;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {{"session", "list", "--workspace", "ws-2"}, "ws-2"},
        {{"session", "list", "--workspace=ws-3"}, "ws-3"},
        {{"-w", "ws-4", "session"}, "ws-4"},
        {{"session", "-w=ws-5"}, "ws-5"},
        {{"session", "list", "-w"}, std::nullopt},
        {{"session", "--", "-w", "x"}, std::nullopt},
        {{"a", "b", "c", "-w", "x"}, std::nullopt},  // the third bare word ends the scan
        {{"a", "b", "-w", "x"}, "x"},
    };
    for (const Case& c : cases) EXPECT_EQ(workspace_flag_in(c.words), c.want) << fmt::format("{}", fmt::join(c.words, " "));
}

TEST(Roster, FoldsRegistrationsOfOneMachine) {
    auto rows = machine_rows_of(J(R"([
        {"id":"tarnkit-machine-a","config":{"type":"tarnkit-machine","machineId":"m","impl":"keplard"},"presence":"PRESENT","attached":true},
        {"id":"tarnkit-machine-x2","config":{"type":"tarnkit-machine"},"presence":"STALE","wake_failed_at":-5},
        {"id":"tarnkit-machine-b","config":{"type":"tarnkit-machine","machineId":"m","planes":[1,"exec"]},"presence":"ABSENT","presence_since":7},
        {"id":"browser-1","config":{"type":"browser"}},
        {"id":"tarnkit-machine-reef","config":{"type":"tarnkit-machine","machineId":"","planes":[]},"attached":"true","wake_failed_at":1.5},
        {"id":"box7","config":{"type":"tarnkit-machine"}},
        {"id":"tarnkit-machine-x1","config":{"type":"tarnkit-machine","machineId":"x2"},"presence":"PRESENT"},
        {"config":{"type":"tarnkit-machine"}}
    ])"));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].machine_id, "m");
    EXPECT_EQ(rows[0].service_id, "tarnkit-machine-b");
    EXPECT_EQ(rows[0].presence, "ABSENT");
    EXPECT_EQ(rows[0].presence_since, 7u);
    EXPECT_TRUE(rows[0].attached);
    ASSERT_EQ(rows[0].registrations.size(), 2u);
    EXPECT_EQ(rows[0].registrations[0].planes, std::vector<std::string>{"exec"});
    EXPECT_EQ(rows[0].registrations[1].service_id, "tarnkit-machine-a");
    EXPECT_EQ(rows[0].registrations[1].kind, "keplard");
    EXPECT_EQ(rows[1].machine_id, "x2");
    EXPECT_EQ(rows[1].service_id, "tarnkit-machine-x1");  // whatever the reply order
    EXPECT_FALSE(rows[1].wake_failed_at);
    EXPECT_EQ(rows[1].registrations[1].planes, (std::vector<std::string>{"exec", "agent", "files", "serve"}));
    EXPECT_EQ(rows[2].machine_id, "reef");
    EXPECT_FALSE(rows[2].attached);
    EXPECT_TRUE(rows[2].registrations[0].planes.empty());
    EXPECT_EQ(rows[3].machine_id, "box7");
    EXPECT_TRUE(machine_rows_of(J(R"({"services":[]})")).empty());

    auto rescue_only = machine_rows_of(J(R"([{"id":"r","config":{"type":"tarnkit-machine","impl":"keplard"},"presence":"PRESENT"}])"));
    ASSERT_EQ(rescue_only.size(), 1u);
    EXPECT_EQ(rescue_only[0].presence, "");
}

TEST(Roster, PickMachine) {
    const std::vector<RosterEntry> two{{"tarnkit-machine-ab", "PRESENT"}, {"tarnkit-machine-abc", ""}};
    EXPECT_EQ(pick_machine(two, "tarnkit-machine-ab").value(), "tarnkit-machine-ab");
    EXPECT_EQ(pick_machine(two, "abc").value(), "tarnkit-machine-abc");
    EXPECT_EQ(pick_machine(two, "ab").error().message,
              "'ab' matches 2 machines: tarnkit-machine-ab, tarnkit-machine-abc — name one exactly");
    EXPECT_EQ(pick_machine(two, "zz").error().message, "no machine matching 'zz'");
    EXPECT_EQ(pick_machine(two, std::nullopt).error().message, "multiple machines — specify -m <machine>");
    EXPECT_EQ(pick_machine({}, "").error().message, "no machines online (is the daemon running + logged in?)");
}

TEST(Quiet, BudgetAndTransportFailures) {
    const uint64_t now = 100'000'000;
    const uint64_t min = 60'000;
    struct Case {
        std::optional<uint64_t> failure_ago, success_ago;
        int want;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 3}, {10 * min, std::nullopt, 1}, {10 * min, 20 * min, 1},
        {10 * min, 2 * min, 3},          {120 * min, std::nullopt, 3}, {20 * min, 10 * min, 3},
    };
    for (const Case& c : cases) {
        QuietEntry e;
        if (c.failure_ago) e.last_failure_ms = now - *c.failure_ago;
        if (c.success_ago) e.last_success_ms = now - *c.success_ago;
        EXPECT_EQ(attempt_budget_of(&e, now), c.want);
    }
    EXPECT_EQ(attempt_budget_of(nullptr, now), 3);
    QuietEntry future{now + 5000, std::nullopt};  // a clock behind the record: the failure is recent
    EXPECT_EQ(attempt_budget_of(&future, now), 1);

    EXPECT_TRUE(is_transport_failure("HTTP 504: timeout: no reply within 60s"));
    EXPECT_TRUE(is_transport_failure("HTTP 502: bad gateway"));
    EXPECT_TRUE(is_transport_failure("no reply within 3s (client deadline) for POST /x"));
    EXPECT_FALSE(is_transport_failure("HTTP 500: boom"));
    EXPECT_FALSE(is_transport_failure("svc: listSessions refused — gone"));
}

TEST(Quiet, RecordTextAndParse) {
    QuietRecord r;
    r["tarnkit-machine-b"] = {5, std::nullopt};
    r["tarnkit-machine-a"] = {7, 9};
    const std::string text = quiet_record_text(r);
    EXPECT_EQ(text, "{\n  \"machines\": {\n    \"tarnkit-machine-a\": {\n      \"last_failure_ms\": 7,\n"
                    "      \"last_success_ms\": 9\n    },\n    \"tarnkit-machine-b\": {\n      \"last_failure_ms\": 5\n"
                    "    }\n  }\n}\n");
    auto back = quiet_record_parse(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->at("tarnkit-machine-a").last_success_ms, 9u);
    EXPECT_TRUE(quiet_record_parse(R"({"other":1})").value().empty());
    EXPECT_FALSE(quiet_record_parse(R"({"x":null,"machines":{"a":{"last_failure_ms":null}}})").value().at("a").last_failure_ms);
    EXPECT_FALSE(quiet_record_parse(R"({"machines": 5})"));
    EXPECT_FALSE(quiet_record_parse("not json"));
    EXPECT_FALSE(quiet_record_parse(R"({"machines":{"a":{"last_failure_ms":"x"}}})"));
}

TEST(Quiet, OutcomesOnDisk) {
    test::TempDir dir;
    test::ScopedEnv home("TARN_HOME", dir.path().string());
    EXPECT_FALSE(outcome_changes_record("tarnkit-machine-a", true));
    EXPECT_TRUE(outcome_changes_record("tarnkit-machine-a", false));
    record_machine_outcome("tarnkit-machine-a", true);
    EXPECT_FALSE(std::filesystem::exists(quiet_record_path()));  // never failed: not tracked
    record_machine_outcome("tarnkit-machine-a", false);
    EXPECT_EQ(attempt_budget("tarnkit-machine-a"), 1);
    // Once a machine failed, its next answer has to reach the disk, or it would stay quiet.
    EXPECT_TRUE(outcome_changes_record("tarnkit-machine-a", true));
    EXPECT_FALSE(outcome_changes_record("tarnkit-machine-b", true));
    record_machine_outcome("tarnkit-machine-a", true);
    EXPECT_EQ(attempt_budget("tarnkit-machine-a"), 3);
    EXPECT_EQ(std::filesystem::status(quiet_record_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // No temporary is left beside the record.
    size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

TEST(Display, Titles) {
    struct Case {
        const char* metadata;
        std::optional<std::string_view> fallback;
        const char* want;
    };
    const Case cases[] = {
        {R"({"customTitle":"   ","summary":{"text":" S "}})", std::nullopt, "S"},
        {R"({"summary":"plain","path":"/home/u/proj/"})", std::nullopt, "proj"},
        {R"({"path":""})", "/fallback/x", "untitled"},
        {R"({"path":"proj"})", std::nullopt, "proj"},
        {R"({})", "C:\\work\\app\\", "app"},
        {R"({})", "C:\\", "C:"},
        {R"({})", "///", "untitled"},
        {R"({})", std::nullopt, "untitled"},
    };
    for (const Case& c : cases) EXPECT_EQ(session_display_title(J(c.metadata), c.fallback), c.want) << c.metadata;

    EXPECT_EQ(session_handle(J(R"({"projectName":"My Cool App!","friendlyName":"blue-otter"})")), "my-cool-app:blue-otter");
    EXPECT_EQ(session_handle(J(R"({"projectName":"--","friendlyName":"blue-otter"})")), "blue-otter");
    EXPECT_EQ(session_handle(J(R"({"projectName":"Été 2024","friendlyName":"x"})")), "t-2024:x");
    EXPECT_EQ(session_handle(J(R"({"friendlyName":"  "})")), "  ");
    EXPECT_FALSE(session_handle(J(R"({"projectName":"p"})")));

    EXPECT_EQ(machine_display_name(J(R"({"metadata":{"displayName":"","host":"h"}})")), "h");
    EXPECT_EQ(machine_display_name(J(R"({"machineId":"m"})")), "m");
    EXPECT_EQ(machine_display_name(J(R"({})")), "unknown");

    EXPECT_EQ(title_set_time(J(R"({"summary":{"text":"t","updatedAt":5}})"), std::nullopt), 5u);
    EXPECT_FALSE(title_set_time(J(R"({"summary":{"text":"t","updatedAt":-5}})"), std::nullopt));
    EXPECT_FALSE(title_set_time(J(R"({"summary":{"text":"t","updatedAt":1.5}})"), std::nullopt));
    EXPECT_FALSE(title_set_time(J(R"({"customTitle":"c","summary":{"text":"t","updatedAt":5}})"), std::nullopt));

    const std::pair<uint64_t, const char*> ages[] = {
        {0, "0s"}, {90'999, "90s"}, {91'000, "1m"}, {5'400'999, "90m"}, {172'800'999, "48h"}, {172'801'000, "2d"}};
    for (auto [ms, want] : ages) EXPECT_EQ(format_age(ms), want) << ms;
    EXPECT_EQ(format_age_ago(0), "0s ago");
    EXPECT_EQ(code_span("a`b"), "`a\\`b`");
    EXPECT_EQ(utf8_clip("ééé", 3), "ééé");
    EXPECT_EQ(utf8_clip("éééé", 3), "éé…");
}

TEST(Display, RowLine) {
    const uint64_t now = 1'000'000'000;
    EXPECT_EQ(session_row_line(J(R"({"sessionId":"s1"})"), now),
              "  s1 · untitled [set ?] — \x1b[35mcannot tell\x1b[0m · claude · -");
    const std::string title30(30, 't');
    EXPECT_EQ(session_row_line(J(fmt::format(R"({{"sessionId":"s","metadata":{{"customTitle":"{}","active":true,
        "lifecycleState":"running","flavor":"codex","path":"/p","touching":"  "}}}})", title30)), now),
              fmt::format("  s · {}… [set ?] — \x1b[32mrunning\x1b[0m · codex · /p", std::string(23, 't')));
    EXPECT_EQ(session_row_line(J(fmt::format(R"({{"sessionId":"s","directory":"/d","metadata":{{"customTitle":"{}",
        "friendlyName":"f","active":false,"hibernated":true,"agentExitedAt":3,"touching":" src "}}}})", title30)), now),
              fmt::format("  s · f · {}… [set ?] — \x1b[31mexited\x1b[0m · claude · /d · touching src", std::string(19, 't')));
    auto summary_at = [&](uint64_t ago) {
        return session_row_line(J(fmt::format(R"({{"sessionId":"s","metadata":{{"summary":{{"text":"T","updatedAt":{}}},
            "active":"yes"}}}})", now - ago)), now);
    };
    EXPECT_EQ(summary_at(7'200'000), "  s · T [set 2h⚠] — \x1b[35mcannot tell\x1b[0m · claude · -");
    EXPECT_EQ(summary_at(7'199'999), "  s · T [set 1h] — \x1b[35mcannot tell\x1b[0m · claude · -");
    EXPECT_NE(session_row_line(J(fmt::format(R"({{"metadata":{{"summary":{{"text":"T","updatedAt":{}}}}}}})", now + 5)), now)
                  .find("[set ?]"),
              std::string::npos);

    EXPECT_EQ(list_filter_note(std::nullopt, false, std::nullopt), "");
    EXPECT_EQ(list_filter_note("m", true, "t"), " (machine=m, active, grep=t)");
}

std::vector<Json> listed(int n, bool active_every_other = false) {
    std::vector<Json> rows;
    for (int i = 0; i < n; ++i) {
        Json r = {{"sessionId", fmt::format("s{}", i)}, {"active", !active_every_other || i % 2 == 0}};
        r["metadata"] = {{"customTitle", fmt::format("Title{}", i)}, {"friendlyName", "fox"}};
        rows.push_back(std::move(r));
    }
    return rows;
}

size_t lines_with(const std::string& text, std::string_view needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(SessionList, Report) {
    FlagMap none;
    auto cap = session_list_report(listed(41), {}, {}, none, true, 0);
    EXPECT_TRUE(cap.starts_with("41 sessions\n"));
    EXPECT_EQ(lines_with(cap, "tarn session send s"), 40u);
    EXPECT_NE(cap.find("  … and 1 more (showing 40 of 41) — `--all` for every row"), std::string::npos);
    EXPECT_EQ(lines_with(session_list_report(listed(41), {}, {}, none, false, 0), "tarn session send s"), 41u);
    EXPECT_EQ(lines_with(session_list_report(listed(41), {}, {}, {{"limit", "0"}}, true, 0), "tarn session send s"), 41u);
    EXPECT_EQ(lines_with(session_list_report(listed(41), {}, {}, {{"limit", "x"}}, true, 0), "tarn session send s"), 40u);
    EXPECT_EQ(lines_with(session_list_report(listed(41), {}, {}, {{"limit", " 2 "}}, false, 0), "tarn session send s"), 2u);

    ListFilters active{std::nullopt, true, std::nullopt};
    EXPECT_TRUE(session_list_report(listed(3, true), active, {}, none, false, 0).starts_with("2 of 3 sessions (active)\n"));
    EXPECT_TRUE(session_list_report(listed(3, true), {std::nullopt, false, "title1"}, {}, none, false, 0)
                    .starts_with("1 of 3 sessions (grep=title1)\n"));
    auto inactive = listed(2);
    for (auto& r : inactive) r["active"] = false;
    EXPECT_EQ(session_list_report(inactive, active, {}, none, false, 0),
              "no session matches (active) — 2 sessions listed, none kept\n");
    // A match never spans two fields: the title's end and the handle's start.
    EXPECT_TRUE(filter_session_rows(listed(1), {std::nullopt, false, "title0fox"}).empty());
    EXPECT_EQ(filter_session_rows(listed(1), {std::nullopt, false, "fox"}).size(), 1u);

    EXPECT_EQ(session_list_report({}, {}, {}, none, false, 0), "no sessions\n");
    EXPECT_EQ(session_list_report({}, {}, {"tarnkit-machine-b"}, none, false, 0),
              "no sessions on the machines that answered (1 did not: tarnkit-machine-b)\n");
    auto two_missing = session_list_report(listed(1), {}, {"x", "y"}, none, false, 0);
    EXPECT_TRUE(two_missing.ends_with(
        "  warning: 2 machines did not answer, so sessions on them are missing from this list: x, y\n"));
}

TEST(Sessions, MatchingAndSuggestions) {
    Json row = {{"sessionId", "abcd"}, {"metadata", {{"projectName", "Proj"}, {"friendlyName", "blue"}}}};
    EXPECT_TRUE(session_matches(row, "abcd"));
    EXPECT_TRUE(session_matches(row, "ab"));
    EXPECT_TRUE(session_matches(row, "PROJ:Blue"));
    EXPECT_FALSE(session_matches(row, "abce"));
    EXPECT_FALSE(session_matches(row, ""));
    EXPECT_TRUE(session_matches(Json{{"metadata", Json::object()}}, ""));

    EXPECT_EQ(suggest_session_ids("ab", {"abc"}), "");
    EXPECT_EQ(suggest_session_ids("sess-1", {"Sess-10", "sess-2", "other", "sess-1"}),
              "\n  did you mean: Sess-10  ·  sess-2\n  (`tarn session list` prints the full id and a ready-to-run "
              "`tarn session send <id> \"…\"` on every row)");
    EXPECT_EQ(suggest_session_ids("abcdef", {"abcxyzzz"}), "");
}

TEST(SessionCommand, Tables) {
    const std::string_view help = session_help_text();
    EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 130);
    EXPECT_TRUE(help.ends_with("must come AFTER the path.\n"));
    EXPECT_EQ(session_verb_key("ls"), "list");
    EXPECT_EQ(session_verb_key("-h"), "");
    EXPECT_EQ(session_verb_key("auto-pilot"), "steer");
    EXPECT_EQ(session_verb_key("set-project-description"), "set-project");
    EXPECT_EQ(session_verb_flags(""), std::vector<std::string>{"--help"});
    EXPECT_EQ(session_verb_flags("list"),
              (std::vector<std::string>{"--active", "--all", "--grep", "--help", "--json", "--limit", "--machine"}));
    EXPECT_EQ(session_verb_flags("inbox list"), (std::vector<std::string>{"--help", "--json", "--limit", "--unread"}));
    EXPECT_EQ(session_verb_flags("steer")->size(), 11u);
    EXPECT_FALSE(session_verb_flags("frobnicate"));
}

TEST(SessionCommand, ChecksBeforeRunning) {
    auto refused = [](std::vector<std::string> words) {
        auto r = test::run(session_command(std::move(words)));
        return r ? std::string() : r.error().message;
    };
    EXPECT_NE(refused({"inbox", "list", "--subject", "x"}).find("tarn session inbox list: unknown flag `--subject`"),
              std::string::npos);
    EXPECT_NE(refused({"inbox", "--urgency"}).find("`--urgency` needs a value"), std::string::npos);
    EXPECT_NE(refused({"list", "--json=1"}).find("with a space, not `--json=<value>`"), std::string::npos);
    EXPECT_EQ(refused({"export", "s1"}), "tarn session export: --out <dir> is required");
    EXPECT_EQ(refused({"export", "-o", "d"}), "usage: tarn session export <session-id> --out <dir>");
    EXPECT_EQ(refused({"verify", "s1"}), "tarn session verify: --against <bundle-dir> is required");
    EXPECT_NE(refused({"stop", "s1", "--yes"}).find("tarn session abort: unknown flag `--yes`"), std::string::npos);
    EXPECT_TRUE(refused({"-m", "laptop", "import"}).starts_with("usage: tarn session import <bundle-dir>"));
    EXPECT_EQ(refused({"LIST"}), "unknown session command: LIST");
}

}  // namespace
}  // namespace tarn::client
