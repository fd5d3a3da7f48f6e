/*
 * Covers the decisions of the login command without a server: reading device codes, judging poll
 * answers, drawing the QR code, choosing a workspace and parsing options. Poll replies are built
 * by the small helpers below, turned into an outcome by poll_outcome_of and judged by poll_decide,
 * which also updates the PollState passed to it. That state carries over from one reply to the
 * next, so run_polls feeds whole sequences through one state. Nothing here sleeps; the wait before
 * the next poll is only read from the state.
 */
#include <gtest/gtest.h>

#include "account/login/login.hpp"
#include "foundation/ids/machine.hpp"
#include "support/testing.hpp"

namespace tarn::account {
namespace {

JsonResult answer(std::string_view json) { return Json::parse(json); }
// A RequestError holds either an HTTP status with a message, as here, or a plain Error when no
// reply arrived, as in no_answer. Polling treats the two differently.
JsonResult http_error(uint16_t status, std::string message) {
    return std::unexpected(RequestError(HttpError{status, std::move(message)}));
}
JsonResult no_answer(std::string message) { return std::unexpected(RequestError(Error(std::move(message)))); }

// The interval defaults to 5 and is kept within 1 to 60; the lifetime defaults to 600 and is kept
// within 30 to 3600. A value of the wrong kind takes the default instead of being clamped, so -3
// gives 5 and not 1.
TEST(LoginCodes, DefaultsAndClamps) {
    struct Case {
        const char* answer;
        uint64_t interval, expires_in;
    } cases[] = {
        {R"({"device_code":"d"})", 5, 600},
        {R"({"device_code":"d","interval":0,"expires_in":5})", 1, 30},
        {R"({"device_code":"d","interval":300,"expires_in":86400})", 60, 3600},
        {R"({"device_code":"d","interval":-3,"expires_in":"9"})", 5, 600},
    };
    for (const auto& c : cases) {
        auto codes = device_codes_of(Json::parse(c.answer));
        ASSERT_TRUE(codes) << c.answer;
        EXPECT_EQ(codes->interval, c.interval) << c.answer;
        EXPECT_EQ(codes->expires_in, c.expires_in) << c.answer;
    }
    auto codes = device_codes_of(Json::parse(R"({"device_code":"d","verification_uri":"https://v/d"})"));
    // The complete address falls back to the plain one, and a missing user code is left empty.
    // Only device_code is required.
    EXPECT_EQ(codes->verification_uri_complete, "https://v/d");
    EXPECT_EQ(codes->user_code, "");
    for (const char* bad : {R"({"user_code":"X"})", R"({"device_code":7})", "null"}) {
        auto r = device_codes_of(Json::parse(bad));
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, "server did not return a device_code");
    }

    // Hyphens are ignored when counting, and exactly eight characters are shown as two groups of
    // four. Other lengths are shown as they came.
    for (auto [code, shown] : {std::pair{"ABCD-EFGH", "ABCD-EFGH"}, {"ABCDEFGH", "ABCD-EFGH"}, {"AB-CD-EF-GH", "ABCD-EFGH"},
                               {"ABC-123", "ABC-123"}, {"ABCDEFGHI", "ABCDEFGHI"}, {"", ""}})
        EXPECT_EQ(user_code_display(code), shown) << code;
}

// Feeds poll answers to the decision table and records the wait before each next poll.
struct PollRun {
    std::vector<uint64_t> delays;
    PollStep last;
};
PollRun run_polls(uint64_t interval, const std::vector<JsonResult>& replies) {
    // The second value is the current delay, which starts out equal to the interval.
    PollState state{interval, interval, 0};
    PollRun run;
    for (const JsonResult& reply : replies) {
        run.last = poll_decide(state, poll_outcome_of(reply), "https://v");
        // The reply that ends the wait adds no delay, so five replies ending in failure leave four
        // entries.
        if (run.last.verdict != PollVerdict::Wait) break;
        run.delays.push_back(state.delay);
    }
    return run;
}

TEST(LoginPolling, SlowDownAddsAnIntervalAndPendingResetsIt) {
    JsonResult pending = answer(R"({"error":"authorization_pending"})");
    // The first answer raises the wait from 5 to 10. The second has no known code, so its status
    // 429 counts as slowing down too and gives 15. An ordinary pending answer returns it to 5.
    auto run = run_polls(5, {http_error(400, "slow_down"), http_error(429, "request failed"), pending});
    EXPECT_EQ(run.delays, (std::vector<uint64_t>{10, 15, 5}));

    // A code decides whatever the status; only without a known code does the status decide.
    run = run_polls(2, {http_error(400, "authorization_pending"), answer(R"({"error":"slow_down"})")});
    EXPECT_EQ(run.delays, (std::vector<uint64_t>{2, 4}));
}

TEST(LoginPolling, FifthUnexplainedFailureInARowGivesUp) {
    JsonResult pending = answer(R"({"error":"authorization_pending"})");
    JsonResult e500 = http_error(500, "internal");
    JsonResult dropped = no_answer("connection reset by peer");
    // The pending answer in the middle resets the count, so four failures on each side of it never
    // reach five.
    auto run = run_polls(3, {e500, dropped, e500, dropped, pending, e500, e500, e500, e500, pending});
    EXPECT_EQ(run.last.verdict, PollVerdict::Wait);
    EXPECT_EQ(run.delays.size(), 10u);

    run = run_polls(3, {e500, e500, dropped, e500, dropped});
    // Unexplained failures use up the allowance but do not lengthen the wait.
    EXPECT_EQ(run.delays, (std::vector<uint64_t>{3, 3, 3, 3}));
    EXPECT_EQ(run.last.verdict, PollVerdict::Failed);
    EXPECT_EQ(run.last.error, "lost contact with https://v while waiting for approval: connection reset by peer");

    run = run_polls(1, {e500, e500, e500, e500, http_error(502, "bad gateway")});
    // The message quotes the last failure only, and puts the status in front when there was one.
    EXPECT_EQ(run.last.error, "lost contact with https://v while waiting for approval: HTTP 502: bad gateway");
}

TEST(LoginPolling, DecisionsThatEndTheWait) {
    struct Case {
        JsonResult reply;
        PollVerdict verdict;
        const char* error;
    } cases[] = {
        {http_error(403, "access_denied"), PollVerdict::Failed, "login was denied in the browser"},
        {http_error(403, "request failed"), PollVerdict::Failed, "login was denied in the browser"},
        {answer(R"({"error":"access_denied"})"), PollVerdict::Failed, "login was denied in the browser"},
        {http_error(410, "expired_token"), PollVerdict::Failed,
         "this login request has expired or was already used — run `tarn login` again"},
        {http_error(400, "invalid_request"), PollVerdict::Failed,
         "the server rejected this login request — run `tarn login` again"},
        {answer(R"({"access_token":"t"})"), PollVerdict::Approved, ""},
        {answer("null"), PollVerdict::Approved, ""},  // a 2xx body that is not JSON
    };
    // A 403 means denied even when its code is unknown, and a 400 with an unknown code means
    // rejected. A successful reply without an error code counts as approval whatever its body, so
    // Approved alone does not prove that a token came with it.
    for (const auto& c : cases) {
        PollState state{5, 5, 0};
        PollStep step = poll_decide(state, poll_outcome_of(c.reply), "https://v");
        EXPECT_EQ(step.verdict, c.verdict) << c.error;
        EXPECT_EQ(step.error, c.error);
    }
}

TEST(LoginQr, RaisesTheLevelWithinTheSameVersion) {
    auto hello = qr_encode("hello");
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->version, 1);
    // Five bytes fit version 1 even at level H, the strongest, so the spare room goes to error
    // correction without making the picture larger.
    EXPECT_EQ(hello->level, 'H');
    // Seventeen bytes fill version 1 at level L; no higher level fits it.
    auto full = qr_encode("abcdefghijklmnopq");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->version, 1);
    EXPECT_EQ(full->level, 'L');
    // Byte mode holds at most 2'953 bytes in the largest symbol, so this input cannot be encoded
    // at all.
    EXPECT_FALSE(qr_encode(std::string(3000, 'x')));
}

TEST(LoginQr, HalfBlockCellsWithALightBorder) {
    auto sym = qr_encode("hello");
    ASSERT_TRUE(sym);
    ASSERT_EQ(sym->width, 21);
    std::string picture = qr_render(*sym);
    std::vector<std::string> lines;
    // Relies on each line ending in a newline, the last one included. Without it nl would be npos,
    // nl + 1 would wrap to 0 and the loop would start again.
    for (size_t at = 0; at < picture.size();) {
        size_t nl = picture.find('\n', at);
        lines.push_back(picture.substr(at, nl - at));
        at = nl + 1;
    }
    // 29 modules high, two rows per line.
    ASSERT_EQ(lines.size(), 15u);
    // One character shows two modules: the foreground colour paints the upper one and the
    // background the lower one. Codes 97 and 107 are bright white, 30 and 40 black.
    std::string light_cell = "\x1b[97;107m▀";
    std::string light_line;
    // The width is 21 modules plus a border of four on each side, which gives 29.
    for (int i = 0; i < 29; ++i) light_line += light_cell;
    // Colours are reset at the end of each line so that they do not spill into the rest of the
    // terminal.
    EXPECT_EQ(lines[0], light_line + "\x1b[0m");
    EXPECT_EQ(lines[1], lines[0]);
    // Line 2 holds the finder pattern's first two rows: its left edge is dark over dark, then its
    // top edge is dark over its light inside.
    EXPECT_TRUE(lines[2].starts_with(light_cell + light_cell + light_cell + light_cell + "\x1b[30;40m▀" +
                                     "\x1b[30;107m▀"));
    // The last line's lower half lies below the picture and reads light.
    EXPECT_EQ(lines[14], lines[0]);
}

// An explicit request comes first, then the workspace claimed by the token, then the best role in
// the list. A list that is missing or empty cannot disprove a request, so ws-q is accepted there.
// With nothing to go on the result is a success without a value, not an error.
TEST(LoginWorkspace, TokenPathChoice) {
    std::vector<Json> listed = {Json::parse(R"({"workspace_id":"ws-m","role":"member"})"),
                                Json::parse(R"({"workspace_id":"ws-x"})"),
                                Json::parse(R"({"workspace_id":"ws-a1","role":"admin"})"),
                                Json::parse(R"({"workspace_id":"ws-a2","role":"admin"})")};
    using Opt = std::optional<std::string>;
    using List = std::optional<std::vector<Json>>;
    struct Case {
        Opt requested, claim;
        List list;
        Opt want;
    } cases[] = {
        {"ws-m", {}, listed, "ws-m"},
        {"ws-q", {}, std::nullopt, "ws-q"},          // list unknown
        {"ws-q", {}, std::vector<Json>{}, "ws-q"},   // list empty
        {{}, "ws-claim", listed, "ws-claim"},
        {{}, {}, listed, "ws-a1"},                    // best rank, earlier entry on a tie
        {{}, {}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        auto r = token_login_workspace(c.requested, c.claim, c.list);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, c.want);
    }
    // The same request against a list that has entries is refused, and the token's own claim is
    // not used in its place.
    auto refused = token_login_workspace("ws-q", "ws-claim", listed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "this token has no access to workspace ws-q.\nIt can reach: ws-m, ws-x, ws-a1, ws-a2\n"
              "Re-run with one of those, or without --workspace.");
}

TEST(LoginOptions, ServerBrowserAndHost) {
    test::ScopedEnv mesh{"VEXIL_MESH_SERVER_URL", "  https://mesh.example/ "};
    // The flag wins over the positional address, which wins over the environment variable.
    // Surrounding spaces and trailing slashes are removed from whichever is used.
    struct Case {
        std::vector<std::string> words;
        const char* server;
    } cases[] = {
        {{"https://pos//", "--server", "https://flag/"}, "https://flag"},
        {{"https://pos//", "--qr"}, "https://pos"},
        {{"--no-browser"}, "https://mesh.example"},
    };
    for (const auto& c : cases) EXPECT_EQ(login_options(c.words).server, c.server);
    {
        test::ScopedEnv blank{"VEXIL_MESH_SERVER_URL", " "};
        // A variable holding only spaces counts as unset, so the built-in address applies.
        EXPECT_EQ(login_options(std::vector<std::string>{}).server, kDefaultServerUrl);
    }
    // `--browser` is a boolean of this command: it does not swallow the server.
    std::vector<std::string> words = {"--browser", "https://pos", "--token", "", "-w", "ws-1"};
    LoginOptions o = login_options(words);
    EXPECT_EQ(o.server, "https://pos");
    EXPECT_TRUE(o.flags.browser);
    // An empty token argument is kept as an empty string, distinct from the flag not being given.
    EXPECT_EQ(o.token, "");
    EXPECT_EQ(o.workspace, "ws-1");

    // All three SSH variables are set here so that the result does not depend on the shell that
    // runs the tests. A blank one counts as unset.
    test::ScopedEnv conn{"SSH_CONNECTION", std::nullopt};
    test::ScopedEnv client{"SSH_CLIENT", " "};
    test::ScopedEnv tty{"SSH_TTY", std::nullopt};
    EXPECT_TRUE(browser_wanted({}));
    // When both flags are given, the refusal wins.
    EXPECT_FALSE(browser_wanted({.no_browser = true, .browser = true}));
    test::ScopedEnv ssh{"SSH_TTY", "/dev/pts/1"};
    EXPECT_FALSE(browser_wanted({}));
    // Asking for the browser outright overrides the SSH check, which only decides the default.
    EXPECT_TRUE(browser_wanted({.browser = true}));

    // Each run of other characters becomes one hyphen, and hyphens at the ends are dropped. The
    // two bytes of "é" are one run, so they give a single hyphen. A name with nothing usable
    // becomes empty.
    for (auto [raw, want] : {std::pair{"my host.local", "my-host.local"}, {"  --a__b!!c--", "a__b-c"},
                             {"héllo", "h-llo"}, {"***", ""}})
        EXPECT_EQ(hostname_reduce(raw), want) << raw;
    {
        test::ScopedEnv host{"HOSTNAME", "  given-name "};
        EXPECT_EQ(machine_hostname(), "given-name");
    }
    test::ScopedEnv host{"HOSTNAME", " "};
    // With a blank variable the name comes from elsewhere and differs between machines, so only
    // its presence can be checked.
    EXPECT_FALSE(machine_hostname().empty());
}

}  // namespace
}  // namespace tarn::account
