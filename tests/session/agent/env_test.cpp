// The pure parts of an agent's start: the route description, the proxy mode and `.env` reading,
// the environment store, the secret-name test, the shim PATH, the settings overlay and its
// conflicts, the 1M beta filter, the prompt layers and the stderr tail.
#include <gtest/gtest.h>

#include <unistd.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/credentials/claudeauth.hpp"
#include "foundation/env/store.hpp"
#include "platform/process.hpp"
#include "session/agent/env.hpp"
#include "session/agent/llmroute.hpp"
#include "session/agent/llmwindow.hpp"
#include "session/agent/prompt.hpp"
#include "session/claude/start.hpp"
#include "support/testing.hpp"

namespace tarn::session {
namespace {

using test::J;

TEST(LlmRoute, Describe) {
    // A blank endpoint is a direct route. An account appears only when the path is `/llm/`, a
    // provider segment and then a further segment other than `v1`: `/llm/openai/v1` has none,
    // `/llm/openai/team-a/v1` has `team-a`, and `/other/anthropic/acme` has none because of its
    // first segment. The reported provider is the host with its port, taken after the last `@`, so
    // `u:p@x@h:1` gives `h:1`; a missing scheme does not stop the parse.
    struct Case {
        const char* endpoint;
        const char* want;
    } cases[] = {
        {"   ", R"({"kind":"direct"})"},
        {"", R"({"kind":"direct"})"},
        {" https://gw.example:8443/llm/anthropic/acme ",
         R"({"kind":"proxy","endpoint":"https://gw.example:8443/llm/anthropic/acme","provider":"gw.example:8443","account":"acme"})"},
        {"https://h/llm/openai/v1", R"({"kind":"proxy","endpoint":"https://h/llm/openai/v1","provider":"h"})"},
        {"https://h/llm/anthropic", R"({"kind":"proxy","endpoint":"https://h/llm/anthropic","provider":"h"})"},
        {"https://h/other/anthropic/acme",
         R"({"kind":"proxy","endpoint":"https://h/other/anthropic/acme","provider":"h"})"},
        {"https://u:p@x@h:1/llm/openai/team-a/v1",
         R"({"kind":"proxy","endpoint":"https://u:p@x@h:1/llm/openai/team-a/v1","provider":"h:1","account":"team-a"})"},
        {"h:9/llm/anthropic/a", R"({"kind":"proxy","endpoint":"h:9/llm/anthropic/a","provider":"h:9","account":"a"})"},
        {"http://127.0.0.1:5000", R"({"kind":"proxy","endpoint":"http://127.0.0.1:5000","provider":"127.0.0.1:5000"})"},
    };
    for (const auto& c : cases) {
        auto got = llm_route_describe(c.endpoint);
        // Both sides go through the same compact writer, so spacing in the expected literals
        // cannot make a case fail.
        EXPECT_EQ(json_compact(got), json_compact(J(c.want))) << c.endpoint;
    }
}

TEST(ClaudeAuth, EnvFileAndProxyModes) {
    // `X` is given twice to fix that the later line wins, and `noequals` to fix that a line
    // without `=` is dropped instead of failing the whole text.
    auto map = env_text_parse("# c\n  X=1 \nnoequals\nA= spaced \nX=2\n\nE=\n");
    EXPECT_EQ(map.at("X"), "2");
    EXPECT_EQ(map.at("A"), " spaced");  // the value as it stands after the line's trim
    EXPECT_FALSE(map.contains("noequals"));
    // A variable set to nothing reads as absent through this lookup, which is what lets an empty
    // key count as no key in the proxy cases below.
    EXPECT_FALSE(env_map_get(map, "E"));

    // The mode ignores case and outer spaces, so ` Vexil-PROXY ` works like `vexil`. In that mode
    // the token becomes the API key and the URL loses its trailing slashes, but a URL ending in
    // `/v1` or a missing token yields no pairs at all, not half a route. `custom` passes its own
    // values on and leaves out an empty key; an unknown mode yields nothing even with a base URL
    // present.
    struct Case {
        const char* env;
        std::vector<EnvPair> want;
    } cases[] = {
        {"TARNKIT_CLAUDE_PROXY= Vexil-PROXY \nTARNKIT_VEXIL_PROXY_URL=https://p/x//\nVEXIL_TOKEN=vt\n",
         {{"ANTHROPIC_BASE_URL", "https://p/x"}, {"ANTHROPIC_API_KEY", "vt"}}},
        {"TARNKIT_CLAUDE_PROXY=vexil\nTARNKIT_VEXIL_PROXY_URL=https://p/v1/\nVEXIL_TOKEN=vt\n", {}},
        {"TARNKIT_CLAUDE_PROXY=vexil\nTARNKIT_VEXIL_PROXY_URL=https://p/\n", {}},
        {"TARNKIT_CLAUDE_PROXY=custom\nANTHROPIC_BASE_URL=https://c\nANTHROPIC_API_KEY=\n",
         {{"ANTHROPIC_BASE_URL", "https://c"}}},
        {"TARNKIT_CLAUDE_PROXY=other\nANTHROPIC_BASE_URL=https://c\n", {}},
        {"", {}},
    };
    // The pairs are compared as a vector, so their order counts: base URL first, then key.
    for (const auto& c : cases) EXPECT_EQ(claude_proxy_env_from(env_text_parse(c.env)), c.want) << c.env;

    // Spaces and trailing slashes go before the ending is tested, otherwise `/v1//` would slip
    // past the check.
    EXPECT_EQ(proxy_url_normalize(" https://p/v1// ").error().message,
              "proxy URL must not end in /v1 — the SDK appends it, producing double /v1/v1/messages");
    // Only a whole last segment `v1` is refused; `/v1x` merely begins like it.
    EXPECT_EQ(*proxy_url_normalize("https://p/v1x/"), "https://p/v1x");
}

TEST(EnvStore, ReadingAndEffectivePairs) {
    // The version is required, while a missing revision below reads as 0.
    EXPECT_FALSE(envstore_parse(R"({"revision":3})"));
    auto bare = envstore_parse(R"({"version":1})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->revision, 0u);
    // One value that is not a string makes the whole document unreadable; the variable is not just
    // skipped.
    EXPECT_FALSE(envstore_parse(R"({"version":1,"machine":{"vars":{"A":1}}})"));

    auto st = envstore_parse(R"({"version":1,"revision":4,
        "machine":{"vars":{"Z":"z","A":"a","B":"m"},"removed":["Q"]},
        "sessions":{"s1":{"vars":{"A":"s"},"removed":["B"]}}})");
    ASSERT_TRUE(st);
    // Set variables come first, sorted by name whatever their order in the file (`Z`, `A`, `B`
    // becomes `A`, `B`, `Z`), then the removed ones as pairs without a value.
    std::vector<EnvPair> machine_only{{"A", "a"}, {"B", "m"}, {"Z", "z"}, {"Q", std::nullopt}};
    EXPECT_EQ(envstore_pairs(*st, std::nullopt), machine_only);
    // A session the store does not know gets the machine's pairs, the same as when no session is
    // named.
    EXPECT_EQ(envstore_pairs(*st, "other"), machine_only);
    // Session pairs are appended, not merged, so `A` occurs twice, as `a` and then `s`, and `B` as
    // `m` and then removed. The session's word prevails only for a consumer that applies the pairs
    // in order.
    auto with_session = machine_only;
    with_session.push_back({"A", "s"});
    with_session.push_back({"B", std::nullopt});
    EXPECT_EQ(envstore_pairs(*st, "s1"), with_session);

    test::TempDir d;
    // A missing file and a malformed one both give no pairs and no error.
    EXPECT_TRUE(envstore_effective(d.path(), "s1").empty());
    test::write_file(d / "env.json", "{not json");
    EXPECT_TRUE(envstore_effective(d.path(), "s1").empty());
}

TEST(AgentEnv, SecretNamesShimAndOverlay) {
    // Case does not matter, and the telling word may stand inside the name, as in
    // `API_PASSWORD_FILE`. `CLAUDE_CODE_MAX_CONTEXT_TOKENS` guards against a plain substring
    // search for `TOKEN`, which would hide a harmless number.
    for (auto [name, secret] : std::vector<std::pair<const char*, bool>>{{"ANTHROPIC_BASE_URL", false},
                                                                         {"CLAUDE_CODE_MAX_CONTEXT_TOKENS", false},
                                                                         {"ANTHROPIC_API_KEY", true},
                                                                         {"MY_service_Token", true},
                                                                         {"API_PASSWORD_FILE", true},
                                                                         {"HOME", false}})
        EXPECT_EQ(secret_like_name(name), secret) << name;

    // The shim directory ends up first and exactly once: its later occurrence is dropped too.
    EXPECT_EQ(plat::path_with_shim_in("/s", "/s:/usr/bin:/s"), "/s:/usr/bin");
    EXPECT_EQ(plat::path_with_shim_in("/s", "/s"), "/s");
    // An empty PATH must not leave a trailing colon, since an empty PATH element means the current
    // directory.
    EXPECT_EQ(plat::path_with_shim_in("/s", ""), "/s");
    EXPECT_FALSE(plat::path_with_shim("/usr/bin"));

    // An entry without a value marks a variable to be removed, which is different from one set to
    // an empty string.
    AgentEnv env{{"ANTHROPIC_API_KEY", "k"},
                 {"ANTHROPIC_BASE_URL", "https://g"},
                 {"ANTHROPIC_BETAS", std::nullopt},
                 {"CLAUDE_CODE_ENABLE_TODO_TOOLS", "1"},
                 {"DISABLE_AUTOUPDATER", "1"}};
    // Of five entries two reach the overlay: the key is left out as a secret, the betas have no
    // value, and `DISABLE_AUTOUPDATER` is not carried over.
    EXPECT_EQ(json_compact(*settings_env_overlay(env)),
              R"({"env":{"ANTHROPIC_BASE_URL":"https://g","CLAUDE_CODE_ENABLE_TODO_TOOLS":"1"}})");
    // When nothing is left to overlay, the answer is no overlay at all, not an empty `env` object.
    EXPECT_FALSE(settings_env_overlay(AgentEnv{{"ANTHROPIC_API_KEY", "k"}}));

    // Added only now, because the exact overlay text checked above has no model in it.
    env["ANTHROPIC_MODEL"] = "mine";
    // Five file entries give two conflicts. `DISABLE_AUTOUPDATER` agrees with the session, `X` is
    // not set by it, and the base URL is a number, not a string, so it is passed over.
    auto lines = settings_conflicts(
        R"({"env":{"ANTHROPIC_API_KEY":"theirs","ANTHROPIC_MODEL":"file-model","DISABLE_AUTOUPDATER":"1","X":"y","ANTHROPIC_BASE_URL":5}})",
        env);
    ASSERT_EQ(lines.size(), 2u);
    // Both sides of a secret are masked, so the line tells that the keys differ without printing
    // either.
    EXPECT_EQ(lines[0], "~/.claude/settings.json sets ANTHROPIC_API_KEY = <secret> but this session uses <secret> — "
                        "the daemon wins here (--settings); the FILE still wins for a `claude` you run yourself");
    EXPECT_EQ(lines[1], "~/.claude/settings.json sets ANTHROPIC_MODEL = file-model but this session uses mine — the "
                        "daemon wins here (--settings); the FILE still wins for a `claude` you run yourself");
    EXPECT_TRUE(settings_conflicts(R"({"env":[1]})", env).empty());
    EXPECT_TRUE(settings_conflicts("nope", env).empty());
}

TEST(ContextWindow, BetaFilterAndModelTests) {
    // Without a `[1m]` tag on the model the 1M beta is taken out of the list and the rest is
    // joined again without spaces: `a, context-1m-2025-08-07 ,b` becomes `a,b`. If it was the only
    // entry the variable is left without a value, not set to an empty string. A log line is
    // expected only where something was taken out.
    struct Case {
        const char* model;
        const char* betas;
        std::optional<std::string> want;
        bool logged;
    } cases[] = {
        {"claude-x", "context-1m-2025-08-07", std::nullopt, true},
        {"claude-x", "a, context-1m-2025-08-07 ,b", "a,b", true},
        {"claude-x[1m]", "context-1m-2025-08-07", "context-1m-2025-08-07", false},
        {"claude-x", "a,b", "a,b", false},
    };
    for (const auto& c : cases) {
        AgentEnv env{{"ANTHROPIC_MODEL", c.model}, {"ANTHROPIC_BETAS", c.betas}};
        ::testing::internal::CaptureStderr();
        one_million_beta_filter("s", env);
        auto err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(env.at("ANTHROPIC_BETAS"), c.want) << c.betas;
        EXPECT_EQ(err.find("(it would be refused: #1185)") != std::string::npos, c.logged) << err;
    }
    EXPECT_TRUE(is_claude_model_id(" claude-opus[1m]"));
    // The name must begin with the Claude prefix after trimming; containing it further on is not
    // enough.
    EXPECT_FALSE(is_claude_model_id("gpt-claude-"));
    EXPECT_TRUE(model_has_window_tag(" m[1m] "));
    EXPECT_FALSE(model_has_window_tag("m]"));
}

TEST(SystemPrompt, LayersAndBuiltIn) {
    auto base = base_system_prompt("sess-7");
    EXPECT_TRUE(base.starts_with("# Tarnkit session on Vexil-Mesh\n"));
    EXPECT_NE(base.find("This session is\n`sess-7` (also `$TARNKIT_SESSION_ID`)."), std::string::npos);
    for (const char* heading : {"## Shell commands start in this folder", "## The CLI is `tarn`",
                                "## Publish what you finish — collections", "```sh\n"})
        EXPECT_NE(base.find(heading), std::string::npos) << heading;

    auto bare = system_prompt_join("s", std::nullopt, std::nullopt, std::nullopt);
    // The built-in prompt loses its trailing whitespace here, so that each added layer is set off
    // by exactly one blank line.
    EXPECT_EQ(bare, std::string(trim_end(base_system_prompt("s"))));
    // A blank layer is skipped altogether and leaves no extra blank lines; the others are trimmed
    // before they are joined.
    EXPECT_EQ(system_prompt_join("s", "   ", " acct ", std::nullopt), bare + "\n\nacct");
    EXPECT_EQ(system_prompt_join("s", "w", std::nullopt, "c\n"), bare + "\n\nw\n\nc");

    auto [layer, rev] = workspace_settings_from(J(R"({"systemPrompt":" x ","promptRevision":"3"})"));
    EXPECT_EQ(layer, "x");
    // A revision given as a string is not converted: `"3"` counts as 0.
    EXPECT_EQ(rev, 0u);
    // The revision is kept even when the prompt beside it is blank and gives no layer.
    EXPECT_EQ(workspace_settings_from(J(R"({"systemPrompt":" ","promptRevision":2})")).second, 2u);
    EXPECT_FALSE(workspace_settings_from(J(R"({"systemPrompt":" "})")).first);
}

// Feeds `text` through a pipe to the stderr reader of session "s9"; answers the tail it kept and
// what it printed.
std::pair<std::shared_ptr<StderrTail>, std::string> stderr_read(const std::string& text) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    auto tail = std::make_shared<StderrTail>();
    // Writing from a second thread lets a text larger than the pipe's buffer drain while the
    // reader runs. Closing the write end afterwards is what gives the reader its end of file.
    std::thread writer([&] {
        (void)!::write(fds[1], text.data(), text.size());
        ::close(fds[1]);
    });
    ::testing::internal::CaptureStderr();
    test::run([&]() -> asio::awaitable<void> {
        // The descriptor's ownership passes to the stream here, so this function does not close
        // the read end itself.
        auto stream = plat::pipe_stream(co_await asio::this_coro::executor, plat::UniqueFd(fds[0]));
        co_await stderr_reader("s9", std::move(stream), tail);
    }());
    auto err = ::testing::internal::GetCapturedStderr();
    // The thread uses this function's locals by reference and must be joined before they go;
    // destroying a joinable thread would also end the program.
    writer.join();
    return {tail, err};
}

TEST(StderrTail, KeepsTheLastTwentyCutLines) {
    std::string text;
    for (int i = 1; i <= 24; ++i) text += "line " + std::to_string(i) + "\n   \n";
    text += std::string(500, 'e') + "\n";
    // `é` is two bytes in UTF-8, so this line has 401 bytes but 400 characters: a limit counted in
    // bytes would cut it.
    text += std::string(399, 'a') + "é\nlast without end";
    auto [tail, err] = stderr_read(text);
    auto lines = tail->lines();
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines[0], "line 8");
    EXPECT_EQ(lines[17], std::string(400, 'e') + "…");
    EXPECT_EQ(lines[18], std::string(399, 'a') + "é");  // 400 characters exactly: kept whole
    EXPECT_EQ(lines[19], "last without end");
    // The log gets every non-blank line, including those that have already dropped out of the
    // tail.
    EXPECT_NE(err.find("[tarnkit:agent:s9] stderr: line 1\n"), std::string::npos);
    EXPECT_EQ(err.find("stderr:    \n"), std::string::npos);
}

// Every line a reader with the bound `max` gives for `text`, written through a pipe that is
// closed after it (or, with `hold_open`, kept open while the reader is ended).
std::vector<AgentLineReader::Line> lines_read(const std::string& text, size_t max, bool hold_open = false) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
        size_t done = 0;
        // A write to a pipe may take only part of what it is given, so the rest is offered again
        // until all is written or an error ends the loop.
        while (done < text.size()) {
            ssize_t n = ::write(fds[1], text.data() + done, std::min<size_t>(text.size() - done, 4096));
            if (n <= 0) break;
            done += size_t(n);
        }
        if (!hold_open) ::close(fds[1]);
    });
    // Nothing reads yet at this point, so `hold_open` suits only texts that fit in the pipe's
    // buffer; a longer one would block the writer and this join for good.
    if (hold_open) writer.join();  // all of it is in the pipe before the end is asked for
    std::vector<AgentLineReader::Line> out;
    test::run([&]() -> asio::awaitable<void> {
        auto ex = asio::make_strand(co_await asio::this_coro::executor);
        auto reader = std::make_shared<AgentLineReader>(plat::pipe_stream(ex, plat::UniqueFd(fds[0])), max);
        // The reading runs on the strand the stream was made with, so `end` and `next` are called
        // from the same executor as the stream's own work.
        co_await asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            if (hold_open) reader->end();
            while (auto line = co_await reader->next()) out.push_back(std::move(*line));
        }, asio::use_awaitable);
    }());
    // The write end is closed only after the reader has finished, which proves that `end` stopped
    // it and not an end of file.
    if (hold_open) ::close(fds[1]);
    else writer.join();
    return out;
}

TEST(AgentLineReader, CutsLongLinesOnceAndSkipsTheirRest) {
    using L = AgentLineReader::Line;
    const std::string big(200'000, 'x');  // longer than a pipe's buffer and a read's chunk
    // With a bound of 8, ten digits give `01234567` marked as cut, while exactly eight come whole
    // and unmarked. An empty line counts as a line, a carriage return before the newline is
    // dropped, and a last line without a newline is still given. `abcdefg` plus the two-byte `é`
    // is 9 bytes; cutting at 8 would split the character, so the cut falls back to 7.
    struct Case {
        std::string text;
        std::vector<L> want;
    } cases[] = {
        {"a\r\nb\n\nc", {{"a", false}, {"b", false}, {"", false}, {"c", false}}},
        {"0123456789\nnext\n", {{"01234567", true}, {"next", false}}},
        {"01234567\n", {{"01234567", false}}},
        {big + "\nafter\n" + big + "tail", {{"xxxxxxxx", true}, {"after", false}, {"xxxxxxxx", true}}},
        {"abcdefg\xC3\xA9\n", {{"abcdefg", true}}},  // never inside a character
    };
    for (const auto& c : cases) {
        auto got = lines_read(c.text, 8);
        // Fatal on a mismatch, because the loop below indexes both vectors by the same number.
        ASSERT_EQ(got.size(), c.want.size()) << c.text.substr(0, 40);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].text, c.want[i].text) << c.text.substr(0, 40) << " #" << i;
            EXPECT_EQ(got[i].cut, c.want[i].cut) << c.text.substr(0, 40) << " #" << i;
        }
    }
}

TEST(AgentLineReader, AnEndedReaderGivesWhatThePipeHoldsThoughItsWriteEndStaysOpen) {
    // The bound of 64 is longer than any of these lines, so only the ending of the reader is under
    // test.
    auto got = lines_read("one\ntwo\nthree without end", 64, true);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].text, "one");
    EXPECT_EQ(got[2].text, "three without end");
}

TEST(StderrTail, AnOverlongLineIsLoggedCutOnceAndTheStreamGoesOn) {
    // Three times the bound shows that the excess is thrown away: were it handed on in pieces, the
    // note would repeat and the tail would hold more than two lines.
    auto [tail, err] = stderr_read(std::string(kAgentStderrLineMax * 3, 'y') + "\nafter\n");
    const std::string note = "[tarnkit:agent:s9] stderr line longer than 65536 bytes cut; its rest is skipped\n";
    ASSERT_NE(err.find(note), std::string::npos);
    // First and last occurrence being the same place means the note was printed once. The fatal
    // check before it matters, since two failed searches would also compare equal.
    EXPECT_EQ(err.find(note), err.rfind(note));
    // The log shows the line up to the reader's bound, far more than the 400 characters the tail
    // keeps of a line.
    EXPECT_NE(err.find("[tarnkit:agent:s9] stderr: " + std::string(kAgentStderrLineMax, 'y') + "…\n"),
              std::string::npos);
    EXPECT_NE(err.find("[tarnkit:agent:s9] stderr: after\n"), std::string::npos);
    EXPECT_EQ(tail->lines().size(), 2u);
}

}  // namespace
}  // namespace tarn::session
