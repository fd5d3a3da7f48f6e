// Codex sessions: the decoder from Codex events to Claude rows, the client's handling of the
// app-server's lines (approvals by policy, replies, turn ends), the version check, the permission
// policy, the command line built from the provider, the provider's resolution and the shared
// start operations.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <filesystem>
#include <thread>

#include "session/agent/startops.hpp"
#include "session/codex/auth.hpp"
#include "session/codex/client.hpp"
#include "session/codex/decode.hpp"
#include "session/codex/start.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include "base/text.hpp"
#include "support/testing.hpp"

namespace tarn::session {
namespace {

using test::J;

// One decoder state runs through the whole list, so the order of the events matters, and whatever
// an earlier call left buffered in `st` still counts in the next one. An event may give no row,
// which is why the result can be empty.
std::vector<Json> decode_all(CodexDecoderState& st, const std::vector<const char*>& events) {
    std::vector<Json> rows;
    for (const char* e : events)
        for (auto& r : codex_event_to_transcript(st, J(e))) rows.push_back(std::move(r));
    return rows;
}

// Deltas are held in `pending_text` until something closes the text: the turn end, which writes
// them as one assistant row before its result, or a whole message, which takes their place.
TEST(CodexDecode, StreamedTextBecomesOneRowAtTheTurnEnd) {
    CodexDecoderState st;
    st.model_label = "gpt-5";
    // None of these may write a row yet: the two deltas are buffered, and the rest must be passed
    // over, including empty reasoning and an event whose `type` is a number rather than a string.
    EXPECT_TRUE(decode_all(st, {R"({"type":"agent_message_delta","delta":"Hel"})",
                                R"({"type":"agent_message_delta","delta":"lo"})",
                                R"({"type":"token_count"})", R"({"type":"agent_reasoning","text":""})",
                                R"({"type":7})", R"({"type":"agent_reasoning_delta","delta":"x"})"})
                    .empty());
    auto rows = codex_turn_end_rows(st, CodexTurnOutcome::completed);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], J(R"({"type":"assistant","message":{"role":"assistant","model":"gpt-5",
                              "content":[{"type":"text","text":"Hello"}]}})"));
    EXPECT_EQ(rows[1], J(R"({"type":"result","subtype":"success","is_error":false})"));
    // The flush has to empty the buffer, because the same state decodes the next turn and "Hello"
    // would otherwise be written again there.
    EXPECT_TRUE(st.pending_text.empty());

    // A whole message after the deltas replaces them: the turn end adds only its result.
    decode_all(st, {R"({"type":"agent_message_delta","delta":"draft"})"});
    rows = decode_all(st, {R"({"type":"agent_message","message":"final"})"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["message"]["content"][0]["text"], "final");
    rows = codex_turn_end_rows(st, CodexTurnOutcome::aborted);
    // Comparing the whole vector shows that "draft" is gone: had the buffer survived the whole
    // message, an assistant row would stand before this result.
    EXPECT_EQ(rows, std::vector<Json>{J(R"({"type":"result","subtype":"turn_aborted","is_error":true})")});
}

TEST(CodexDecode, StreamedTextPastTheCapGoesOutAsFurtherRowsLosingNothing) {
    CodexDecoderState st;
    // A tiny cap lets short strings overflow. The first two deltas make 9 bytes, "abcdefgé", and a
    // cut at exactly 8 would fall between the two bytes of "é".
    st.pending_cap = 8;
    std::string streamed;
    std::vector<Json> rows;
    // "é" is two bytes: a piece never ends inside it.
    for (const char* d : {"abcdef", "gé", "hijklmnop", "q"}) {
        streamed += d;
        Json ev = Json::object();
        ev["type"] = "agent_message_delta";
        ev["delta"] = d;
        for (auto& r : codex_event_to_transcript(st, ev)) rows.push_back(std::move(r));
        // Checked after each delta, so the cap bounds what is held between events and not just
        // what is left at the end of the turn.
        EXPECT_LE(st.pending_text.size(), 8u);
    }
    for (auto& r : codex_turn_end_rows(st, CodexTurnOutcome::completed)) rows.push_back(std::move(r));
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows.back()["type"], "result");
    std::string joined;
    // The last row is the turn's result and has no message content, so the loop stops before it.
    // Writing the bound as `i + 1 < size` also avoids an unsigned wrap on an empty vector.
    for (size_t i = 0; i + 1 < rows.size(); ++i) {
        const std::string piece = rows[i]["message"]["content"][0]["text"];
        EXPECT_TRUE(is_valid_utf8(piece)) << i;
        EXPECT_LE(piece.size(), 8u) << i;
        joined += piece;
    }
    // Joining the pieces in row order must give back the stream byte for byte, which catches a
    // lost or repeated character as well as pieces out of order.
    EXPECT_EQ(joined, streamed);

    // The whole message after spilled deltas writes only what they did not; one that differs from
    // them is written whole.
    rows = decode_all(st, {R"({"type":"agent_message_delta","delta":"0123456789"})",
                           R"({"type":"agent_message","message":"0123456789AB"})"});
    // The ten streamed bytes pass the cap of 8, so "01234567" goes out and "89" stays pending. The
    // whole message begins with what went out, so its row holds the remaining "89AB", and the
    // pending "89" is not written a second time.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["message"]["content"][0]["text"], "01234567");
    EXPECT_EQ(rows[1]["message"]["content"][0]["text"], "89AB");
    rows = decode_all(st, {R"({"type":"agent_message_delta","delta":"0123456789"})",
                           R"({"type":"agent_message","message":"something else"})"});
    // The first row is again the spilled "01234567", which cannot be taken back once written. The
    // message does not begin with it, so no remainder can be cut and the full text follows.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1]["message"]["content"][0]["text"], "something else");
    // A single row here is the result alone: the whole message also dropped the pending "89".
    EXPECT_EQ(codex_turn_end_rows(st, CodexTurnOutcome::completed).size(), 1u);
}

// The call id ties a tool's result row to its use row, so both must turn the same Codex id into
// the same string.
TEST(CodexDecode, ToolRowsCarryTheCallIdAndTheirInputs) {
    CodexDecoderState st;
    auto rows = decode_all(st, {R"({"type":"exec_command_begin","call_id":17,"command":["git","status"],"cwd":"/p"})",
                                R"({"type":"exec_command_end","call_id":17,"exit_code":0,"stdout":"ok"})",
                                R"({"type":"mcp_tool_call_begin","call_id":"c2","server":"s"})",
                                R"({"type":"patch_apply_end","call_id":true,"applied":true})"});
    ASSERT_EQ(rows.size(), 4u);
    // The numeric id 17 becomes the string "17", and the command's words are joined with spaces
    // into one line.
    EXPECT_EQ(rows[0]["message"]["content"][0],
              J(R"({"type":"tool_use","id":"17","name":"CodexBash","input":{"command":"git status","cwd":"/p"}})"));
    // No `model_label` was set on this state, so the rows fall back to "codex".
    EXPECT_EQ(rows[0]["message"]["model"], "codex");
    // The tool result's content is a string holding JSON, not a nested object. The event had no
    // `stderr`, and it is written as an empty string.
    EXPECT_EQ(rows[1], J(R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result",
                              "tool_use_id":"17","content":"{\"exitCode\":0,\"stdout\":\"ok\",\"stderr\":\"\"}"}]}})"));
    EXPECT_EQ(rows[2]["message"]["content"][0]["name"], "CodexMcpTool");
    // The event named no arguments; the key is still written, as null.
    EXPECT_EQ(rows[2]["message"]["content"][0]["input"], J(R"({"server":"s","arguments":null})"));
    // An id that is neither text nor a number becomes an empty string rather than "true", and the
    // row is still written.
    EXPECT_EQ(rows[3]["message"]["content"][0]["tool_use_id"], "");
}

// No value means the turn did not fail, so an error that is present but says nothing must still
// give a text; otherwise a failed turn would read as a good one.
TEST(CodexDecode, FailureTextsAndEventTexts) {
    const std::string undescribed = "the model runtime ended this turn with an error it did not describe";
    struct Case {
        const char* holder;
        std::optional<std::string> text;
    };
    // Absent and null errors both count as no failure. Texts are trimmed, a blank one becomes the
    // stock sentence, and an object without a message has its JSON appended to that sentence so
    // the code 429 is not lost.
    for (const auto& c : std::vector<Case>{
             {R"({})", std::nullopt},
             {R"({"error":null})", std::nullopt},
             {R"({"error":"  boom "})", "boom"},
             {R"({"error":"  "})", undescribed},
             {R"({"error":{"message":" quota "}})", "quota"},
             {R"({"error":{"code":429}})", undescribed + ": {\"code\":429}"},
         })
        EXPECT_EQ(codex_turn_failure_text(J(c.holder)), c.text) << c.holder;
    // The texts of the content parts are joined without a separator, and a part without text is
    // skipped.
    EXPECT_EQ(codex_event_text(J(R"({"content":[{"text":"a"},{"x":1},{"text":"b"}]})")), "ab");
    EXPECT_EQ(codex_event_text(J(R"({"delta":{"text":"d"}})")), "d");
    // A `message` that is not a string does not end the search: the decoder goes on to `text`.
    EXPECT_EQ(codex_event_text(J(R"({"message":5,"text":"t"})")), "t");
    CodexDecoderState st;
    auto rows = codex_turn_end_rows(st, CodexTurnOutcome::failed, "quota");
    EXPECT_EQ(rows, std::vector<Json>{J(R"({"type":"result","subtype":"error_during_execution","is_error":true,
                                           "result":"quota"})")});
}

// The lowest version accepted here is 0.100.0. The parts must be compared as numbers: as text,
// "0.99" would sort after "0.100" and the older CLI would pass.
TEST(CodexStart, VersionCheck) {
    for (const char* ok : {"codex-cli 0.100.0", "codex-cli 1.2.3", "codex-cli 0.104.0-alpha.1", "x codex-cli v2.0.0\n"})
        EXPECT_EQ(codex_version_refusal(ok), std::nullopt) << ok;
    // Output that cannot be read as a version is refused with the same text as an old one: a
    // missing "codex-cli" name, two parts instead of three, a part too large for a 32-bit integer,
    // or nothing at all.
    for (const char* old : {"codex-cli 0.99.0", "codex 1.2.3", "codex-cli 1.2", "codex-cli 1.99999999999.0", ""})
        EXPECT_EQ(codex_version_refusal(old), std::string(kCodexTooOld)) << old;
}

TEST(CodexStart, TheVersionProbeSaysWhenItTimedOut) {
    test::TempDir dir;
    // Writes a small shell script to stand in for the CLI and returns its path. The owner's
    // execute permission is needed for the probe to be able to start it.
    auto script = [&](const char* name, const char* body) {
        const auto p = dir / name;
        test::write_file(p, std::string("#!/bin/sh\n") + body + "\n");
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
        return p.string();
    };
    // The script would print an acceptable version if it were waited for, so a refusal can come
    // only from the one-second limit running out before the 30-second sleep.
    const auto hung = test::run(codex_version_check(script("hung", "sleep 30; echo codex-cli 9.9.9"), std::chrono::seconds(1)));
    ASSERT_FALSE(hung);
    // A CLI that never answers is not "too old".
    EXPECT_EQ(hung.error().message, codex_version_timeout_text(std::chrono::seconds(1)));
    EXPECT_NE(hung.error().message.find("timed out after 1 s"), std::string::npos) << hung.error().message;
    // Finding the text at position 0 means the message starts with it; whatever follows the limit
    // is left open.
    EXPECT_EQ(codex_version_timeout_text(kCodexVersionLimit).find("`codex --version` timed out after 20 s"), 0u);
    EXPECT_TRUE(test::run(codex_version_check(script("new", "echo codex-cli 0.100.0"))));
    const auto old = test::run(codex_version_check(script("old", "echo codex-cli 0.99.0")));
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().message, kCodexTooOld);
    // A path with no program behind it has its own message, so the user is not told to upgrade a
    // CLI that is not installed.
    const auto missing = test::run(codex_version_check((dir / "absent").string()));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, kCodexNotFound);
}

// The mode is matched exactly. No mode at all acts as "yolo", the widest setting, while a mode the
// mapping does not know, such as "Plan" with a capital, gets on-request approval and a sandbox
// that can write to the workspace.
TEST(CodexStart, PermissionModeMapsToApprovalAndSandbox) {
    struct Case {
        std::optional<std::string> mode;
        std::string_view approval, sandbox;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, "never", "danger-full-access"},
                                           {"yolo", "never", "danger-full-access"},
                                           {"acceptEdits", "on-request", "workspace-write"},
                                           {"safe-yolo", "on-request", "workspace-write"},
                                           {"read-only", "on-request", "read-only"},
                                           {"plan", "on-request", "read-only"},
                                           {"Plan", "on-request", "workspace-write"},
                                           {"default", "on-request", "workspace-write"}}) {
        const CodexPolicy p = codex_policy_for(c.mode);
        EXPECT_EQ(codex_approval_text(p.approval), c.approval) << c.mode.value_or("(none)");
        EXPECT_EQ(codex_sandbox_text(p.sandbox), c.sandbox) << c.mode.value_or("(none)");
    }
}

// The provider's options are written when both the base URL and the key are there; with one of
// them missing, Codex is started without them.
TEST(CodexStart, ProviderOptionsOnlyWithBothHalves) {
    auto both = codex_launch({"https://gw/v1", "sk-secret", "gpt-5"}, std::nullopt);
    // The arguments carry the name of the environment variable, and the key itself travels in
    // `env`, so it does not show up in the command line. The option values keep their own double
    // quotes as part of the argument.
    EXPECT_EQ(both.args, (std::vector<std::string>{
                             "app-server", "--listen", "stdio://", "-c", R"(model_provider="tarnkit")", "-c",
                             R"(model_providers.tarnkit.name="tarnkit")", "-c",
                             R"(model_providers.tarnkit.base_url="https://gw/v1")", "-c",
                             R"(model_providers.tarnkit.env_key="TARNKIT_CODEX_API_KEY")", "-c",
                             R"(model_providers.tarnkit.wire_api="responses")", "-c", R"(model="gpt-5")"}));
    EXPECT_EQ(both.env, (std::vector<std::pair<std::string, std::string>>{{"TARNKIT_CODEX_API_KEY", "sk-secret"}}));
    // Half a provider adds neither options nor environment, not even the key when that is the half
    // present. The model does not depend on the provider and is still passed.
    for (const CodexProvider& half : {CodexProvider{std::nullopt, "sk", "m"}, CodexProvider{"https://gw", std::nullopt, "m"}}) {
        auto l = codex_launch(half, std::nullopt);
        EXPECT_EQ(l.args, (std::vector<std::string>{"app-server", "--listen", "stdio://", "-c", R"(model="m")"}));
        EXPECT_TRUE(l.env.empty());
    }
    // With no provider and no model, the search server's options follow directly after the three
    // fixed arguments, which `begin() + 3` skips. The quote inside the path must be escaped, or it
    // would end the quoted value early.
    auto searched = codex_launch({}, SearchToolEntry{"/bin/t\"arn", {"__mcp_search"}, {}});
    EXPECT_EQ(std::vector<std::string>(searched.args.begin() + 3, searched.args.end()),
              (std::vector<std::string>{"-c", R"(mcp_servers.vexil_search.command="/bin/t\"arn")", "-c",
                                        R"(mcp_servers.vexil_search.args=["__mcp_search"])"}));
}

// Values come from three layers, the later ones winning: the `.env` file, the process environment,
// then the store. The pick works on the merged result, going through the names for each setting in
// order.
TEST(CodexAuth, ProviderResolutionOrder) {
    test::TempDir dir;
    std::vector<test::ScopedEnv> clean;
    // Unsets each name the resolver lists, so that a variable set on the machine running the tests
    // cannot decide the outcome.
    for (auto n : codex_env_names()) clean.emplace_back(std::string(n), std::nullopt);
    test::write_file(dir / ".env", "# c\nTARNKIT_CODEX_API_BASE=\nTARNKIT_CODEX_API_KEY=from-file\nOPENAI_MODEL=fm\n");
    test::ScopedEnv base("LLM_API_BASE", "https://env");
    // The first base name present is empty: no base, whatever the later names hold.
    auto p = codex_provider_pick(codex_env_resolve(dir.path(), {}));
    EXPECT_EQ(p.base_url, std::nullopt);
    EXPECT_EQ(p.api_key, "from-file");
    EXPECT_EQ(p.model, "fm");
    test::ScopedEnv key("TARNKIT_CODEX_API_KEY", "from-env");
    EXPECT_EQ(codex_provider_pick(codex_env_resolve(dir.path(), {})).api_key, "from-env");
    EXPECT_EQ(codex_provider_pick(codex_env_resolve(dir.path(), {{"TARNKIT_CODEX_API_KEY", "from-store"}})).api_key,
              "from-store");
    // A store entry without a value removes the name, even though the file and, for the key, the
    // environment still hold it. With the empty TARNKIT_CODEX_API_BASE gone, the search reaches
    // LLM_API_BASE; in the first pick that empty value had stopped it.
    p = codex_provider_pick(codex_env_resolve(
        dir.path(), {{"TARNKIT_CODEX_API_KEY", std::nullopt}, {"TARNKIT_CODEX_API_BASE", std::nullopt}, {"OTHER", "x"}}));
    EXPECT_EQ(p.api_key, std::nullopt);  // removed by the store; the later key names are absent
    EXPECT_EQ(p.base_url, "https://env");
}

TEST(CodexAuth, KeyMask) {
    // The mask shows the first 8 and last 4 characters, which for 12 characters would be the whole
    // key, so such a key is hidden entirely. From 13 on, at least one character stays hidden.
    EXPECT_EQ(codex_key_mask("123456789012"), "***");
    EXPECT_EQ(codex_key_mask("1234567890123"), "12345678…0123");
    // Lengths and cuts count characters, not bytes: these 13 letters take 26 bytes, and a
    // byte-based cut would show four letters at the front, not eight.
    EXPECT_EQ(codex_key_mask("ééééééééééééé"), "éééééééé…éééé");
}

TEST(StartOps, SessionVariablesAndSwitches) {
    // A parent id of blanks counts as none, so its variable is left out and three remain. A real
    // one is trimmed and added last.
    EXPECT_EQ(agent_session_env("s", "/d", "ws", std::string("  ")).size(), 3u);
    auto env = agent_session_env("s", "/d", "ws", std::string(" p-1 "));
    EXPECT_EQ(env.back(), (std::pair<std::string, std::string>{"TARNKIT_PARENT_SESSION_ID", "p-1"}));
    // The switch's words are matched with their case: "TRUE" does not disable the search, though
    // "true" does in the offer test below.
    for (auto [value, off] : std::vector<std::pair<const char*, bool>>{{"1", true}, {"yes", true}, {"TRUE", false}}) {
        test::ScopedEnv s("TARN_SEARCH_DISABLE", value);
        EXPECT_EQ(search_disabled(), off) << value;
    }
    EXPECT_EQ(search_tool_offer_text("s1", "codex", std::pair<std::string, bool>{"tools.web_search", false}),
              "[tarnkit:codex:s1] this session's model is reached through a gateway: offering the client-side "
              "`web_search` as an ADDITION — this runtime's own `tools.web_search` is untouched");
    // The sync runs once per process, whichever start comes first.
    test::ScopedEnv on("TARN_SKILL_SYNC", std::nullopt);
    // The first result is not checked, since another start in this process may already have run
    // the sync. The second call must report false in either case.
    agent_skills_sync_at_spawn();
    EXPECT_FALSE(agent_skills_sync_at_spawn());
}

// The search server is offered when four things hold together: a non-blank endpoint, a non-blank
// credential, a program given by its path, and no exclusion. Each refused case breaks exactly one
// of them, so a failure points at its own condition.
TEST(StartOps, SearchServerOfferRuleAndConfig) {
    test::ScopedEnv on("TARN_SEARCH_DISABLE", std::nullopt);
    const std::optional<std::string> gw = "https://gw.example/llm/anthropic/acme", cred = "tok";
    struct Case {
        std::optional<std::string> endpoint, credential;
        std::string program;
        bool excluded, offered;
    } cases[] = {
        {gw, cred, "/usr/bin/tarn", false, true},
        {std::string("  "), cred, "/usr/bin/tarn", false, false},  // direct
        {std::nullopt, cred, "/usr/bin/tarn", false, false},
        {gw, std::string(" "), "/usr/bin/tarn", false, false},
        {gw, cred, "tarn", false, false},  // own path unknown
        {gw, cred, "/usr/bin/tarn", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(search_tool_server_entry(c.endpoint, c.credential, c.program, c.excluded).has_value(), c.offered)
            << c.endpoint.value_or("-") << " " << c.program;
    {
        // The switch wins over inputs that would otherwise be offered. The override lives in its
        // own block because the offer made right after it needs the variable unset again.
        test::ScopedEnv off("TARN_SEARCH_DISABLE", "true");
        EXPECT_FALSE(search_tool_server_entry(gw, cred, "/usr/bin/tarn", false));
    }
    auto entry = search_tool_server_entry(gw, cred, "/usr/bin/tarn", false);
    ASSERT_TRUE(entry);
    // The extra pairs land inside the server's own entry, after its command and arguments. Compact
    // text is compared, so the order of the keys is part of the check.
    EXPECT_EQ(json_compact(mcp_search_config(*entry, {{"exposure", "direct"}})),
              R"({"mcpServers":{"vexil_search":{"command":"/usr/bin/tarn","args":["__mcp_search"],"exposure":"direct"}}})");
}

// A client whose frames are collected from its writer channel.
struct ClientFixture {
    // Nothing reads this channel in the background, so frames pile up until a test takes them; the
    // capacity must hold what a test lets build up.
    std::shared_ptr<CodexLineChannel> writer = std::make_shared<CodexLineChannel>(runtime().io(), 64);
    std::shared_ptr<AgentLineChannel> rows = std::make_shared<AgentLineChannel>(runtime().io(), 256);
    std::shared_ptr<CodexClient> client;
    // One decoder state serves the whole fixture, so text streamed by one line is still pending
    // when a later line ends the turn.
    CodexDecoderState st;
    explicit ClientFixture(std::optional<std::string> mode = std::nullopt)
        : client(std::make_shared<CodexClient>(writer, codex_policy_for(mode), std::nullopt, std::nullopt)) {}
    // Goes through `test::run`, so the handler has finished with the line before the test looks at
    // the rows or frames.
    void line(const char* text) { test::run(codex_line_handle(client, st, text, rows)); }
    std::vector<Json> drain(AgentLineChannel& ch) {
        std::vector<Json> out;
        // `try_receive` takes what is already buffered and returns false when there is nothing, so
        // the loop ends without waiting. The work is done in the handler, hence the empty body.
        while (ch.try_receive([&](boost::system::error_code, AgentLine l) { out.push_back(J(l.text.c_str())); })) {
        }
        return out;
    }
    std::vector<Json> frames() {
        std::vector<Json> out;
        while (writer->try_receive([&](boost::system::error_code, std::string s) { out.push_back(J(s.c_str())); })) {
        }
        return out;
    }
};

// The sandbox decides, not the approval policy: "acceptEdits" and "plan" both map to on-request,
// yet the first accepts and the second declines. A method the client does not know still gets an
// empty result, so the server is not left waiting.
TEST(CodexClient, ServerRequestsAreAnsweredByTheSandbox) {
    struct Case {
        std::optional<std::string> mode;
        const char* method;
        const char* result;
    };
    for (const auto& c : std::vector<Case>{
             {std::nullopt, "item/commandExecution/requestApproval", R"({"decision":"accept"})"},
             {"read-only", "item/fileChange/requestApproval", R"({"decision":"decline"})"},
             // The older requests answer in Codex's review words; "decline" is not one of them.
             {"read-only", "applyPatchApproval", R"({"decision":"denied"})"},
             {"yolo", "execCommandApproval", R"({"decision":"approved"})"},
             {"plan", "mcpServer/elicitation/request", R"({"action":"decline"})"},
             {"acceptEdits", "mcpServer/elicitation/request", R"({"action":"accept"})"},
             {"read-only", "something/else", R"({})"},
         }) {
        // The policy is fixed when the client is built, so each case needs a fixture of its own.
        ClientFixture f(c.mode);
        f.line(fmt::format(R"({{"jsonrpc":"2.0","id":4,"method":"{}","params":{{}}}})", c.method).c_str());
        EXPECT_EQ(f.frames(), std::vector<Json>{J(fmt::format(R"({{"jsonrpc":"2.0","id":4,"result":{}}})", c.result).c_str())})
            << c.method;
    }
    // Each is answered under its own id, whatever its type: Codex matches the answer by it alone.
    for (const char* id : {R"("x")", "-3", "18446744073709551615", "9007199254740993", R"("")"}) {
        ClientFixture f;
        f.line(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"execCommandApproval"}})", id).c_str());
        auto sent = f.frames();
        ASSERT_EQ(sent.size(), 1u) << id;
        EXPECT_EQ(sent[0]["id"], J(id)) << id;
        // The equality above parses both sides the same way and would miss digits lost by both;
        // comparing the printed text does not.
        EXPECT_EQ(json_compact(sent[0]["id"]), id);
    }
}

TEST(CodexClient, RepliesReachTheirRequestAndErrorsReadAsText) {
    ClientFixture f;
    // Runs one request together with a coroutine that plays the server: it takes the frame off the
    // writer channel and feeds a reply back through the line handler, which wakes the waiting
    // call.
    auto call = [&](const char* reply) {
        return test::run([&]() -> asio::awaitable<Result<Json>> {
            auto ex = co_await asio::this_coro::executor;
            // Read before the call is made, this is the id the request is about to take, provided
            // no other request is sent on the client in between.
            const uint64_t id = f.client->next_id.load();
            asio::co_spawn(ex, [&f, reply, id]() -> asio::awaitable<void> {
                std::string frame;
                auto [ec, got] = co_await f.writer->async_receive(tarn::as_tuple);
                EXPECT_EQ(J(got.c_str())["id"], id);
                std::string r = fmt::format(fmt::runtime(reply), id);
                // Noise comes first on purpose: a line that is not JSON and a reply to id 999,
                // which nobody sent. Neither may complete or break the pending request.
                co_await codex_line_handle(f.client, f.st, "not json", f.rows);
                co_await codex_line_handle(f.client, f.st, R"({"jsonrpc":"2.0","id":999,"result":{}})", f.rows);
                co_await codex_line_handle(f.client, f.st, r, f.rows);
            }, asio::detached);
            co_return co_await codex_rpc_call(f.client, "thread/start", Json::object(), std::chrono::seconds(5));
        }());
    };
    auto ok = call(R"({{"jsonrpc":"2.0","id":{},"result":{{"thread":{{"id":"t"}}}}}})");
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)["thread"]["id"], "t");
    auto refused = call(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":1}}}})");
    ASSERT_FALSE(refused);
    // An error object without a message reads as the plain word "error".
    EXPECT_EQ(refused.error().message, "error");

    // A request nobody answers times out and leaves no slot; one pending when the process ends fails.
    auto timed = test::run(codex_rpc_call(f.client, "turn/start", Json::object(), std::chrono::milliseconds(50)));
    EXPECT_EQ(timed.error().message, "codex turn/start timed out");
    f.client->exited();
    // Getting the exit text and not a timeout shows that a request made after the exit does not
    // wait out its five seconds.
    auto after = test::run(codex_rpc_call(f.client, "initialize", Json::object(), std::chrono::seconds(5)));
    EXPECT_EQ(after.error().message, "codex app-server exited");
}

// Codex can report one turn's end twice, in an older and a newer form. The turn id, "t1" in both,
// is what lets the client drop the second report.
TEST(CodexClient, ATurnEndsOnceWhenBothEndNotificationsArrive) {
    ClientFixture f;
    // Carries the signal that the turn is over to whoever waits for it; the bool says whether it
    // ended badly.
    auto done = std::make_shared<CodexTurnDone>(runtime().io(), 1);
    f.client->turn_done_set(done);
    f.line(R"({"jsonrpc":"2.0","method":"item/agentMessage/delta","params":{"delta":"Hi"}})");
    f.line(R"({"jsonrpc":"2.0","method":"codex/event/task_complete","params":{"msg":{"type":"task_complete","turn_id":"t1"}}})");
    f.line(R"({"jsonrpc":"2.0","method":"turn/completed","params":{"turn":{"id":"t1","status":"completed"}}})");
    auto rows = f.drain(*f.rows);
    // Three lines give two rows: the delta is held, the first end writes "Hi" and the result, and
    // the second end adds nothing.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["message"]["model"], "codex");
    EXPECT_EQ(rows[1]["subtype"], "success");

    // After a switch the rows carry the model the session now asks for.
    f.client->set_model("gpt-5-mini");
    f.line(R"({"jsonrpc":"2.0","method":"item/completed","params":{"item":{"type":"agentMessage","text":"Yo"}}})");
    rows = f.drain(*f.rows);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["message"]["model"], "gpt-5-mini");
    // Starts as true, so the later check passes only if a value of false really was received.
    bool bad = true;
    EXPECT_TRUE(done->try_receive([&](boost::system::error_code, bool b) { bad = b; }));
    EXPECT_FALSE(bad);

    // "failed" without an error is a completed turn; an errored status is an aborted one.
    f.line(R"({"jsonrpc":"2.0","method":"turn/completed","params":{"turn":{"id":"t2","status":"failed"}}})");
    f.line(R"({"jsonrpc":"2.0","method":"turn/completed","params":{"turnId":"t3","status":"Errored"}})");
    // The three ends have different ids, so none is taken for a repeat. The id may sit in
    // `turn.id` or in `turnId`, and an error's message makes the turn failed even with no status,
    // its text becoming the result.
    f.line(R"({"jsonrpc":"2.0","method":"turn/completed","params":{"turn":{"id":"t4","error":{"message":"quota"}}}})");
    rows = f.drain(*f.rows);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["subtype"], "success");
    EXPECT_EQ(rows[1]["subtype"], "turn_aborted");
    EXPECT_EQ(rows[2]["result"], "quota");
}

// Follows four messages through the feed: one that is taken and completes, one that waits and is
// then refused by Codex, one caught by the exit, and one sent after the feed has closed. Each step
// waits for the frame or state before it, so the order of the blocks cannot be changed.
TEST(CodexClient, ThePumpRunsOneTurnAtATime) {
    ClientFixture f;
    // A turn is started on a thread, so the id has to be set before the pump sends its first
    // `turn/start`.
    f.client->set_thread_id("thr");
    auto [feeder, turns] = feed_new(runtime().io().get_executor());
    // What the pump tells of each stored message: taken (on its way in), and had by the agent.
    auto marks = std::make_shared<std::pair<std::mutex, std::vector<std::pair<uint64_t, bool>>>>();
    turns->marked = [marks](uint64_t seq, bool written) {
        std::lock_guard lk(marks->first);
        marks->second.emplace_back(seq, written);
    };
    auto marked = [marks] {
        std::lock_guard lk(marks->first);
        return marks->second;
    };
    using Marks = std::vector<std::pair<uint64_t, bool>>;
    asio::co_spawn(runtime().io(), codex_turn_pump(f.client, turns, f.rows), asio::detached);
    uint64_t seq = 0;
    auto write = [&, feeder = feeder](std::string text) {
        auto done = std::make_shared<std::atomic<int>>(0);  // 1 written, 2 refused
        // The counter rises on the test thread when the lambda is made, so messages are numbered 1
        // to 4 in the order of the calls. The captures are copies because the coroutine goes on
        // after `write` has returned.
        asio::co_spawn(runtime().io(), [feeder, text, done, seq = ++seq]() -> asio::awaitable<void> {
            auto r = co_await feed_write(feeder, text, seq);
            *done = r ? 1 : 2;
        }, asio::detached);
        return done;
    };
    auto next_frame = [&] {
        std::optional<Json> got;
        EXPECT_TRUE(test::wait_until([&] {
            return f.writer->try_receive([&](boost::system::error_code, std::string s) { got = J(s.c_str()); });
        }));
        return got.value_or(Json());
    };
    auto a = write("first");
    Json start = next_frame();
    EXPECT_EQ(start["method"], "turn/start");
    EXPECT_EQ(start["params"]["input"][0]["text"], "first");
    // On its way in, and written only once Codex has taken the turn.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(*a, 0);
    EXPECT_EQ(marked(), (Marks{{1, false}}));
    // Codex's reply is what completes the write: it names the turn, after which the feed reports
    // the line as written and the second mark, {1, true}, appears.
    f.line(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"turn":{{"id":"t1"}}}}}})", start["id"].get<uint64_t>())
               .c_str());
    EXPECT_TRUE(test::wait_until([&] { return *a == 1; }));
    EXPECT_EQ(marked().size(), 2u);

    // A line sent while the turn runs waits for its end, and is not on its way to the agent yet.
    auto b = write("second");
    // The pause gives a pump that wrongly ran turns side by side the time to show it, through a
    // finished write or a mark for message 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(*b, 0);
    EXPECT_EQ(marked(), (Marks{{1, false}, {1, true}}));
    f.line(R"({"jsonrpc":"2.0","method":"turn/completed","params":{"turn":{"id":"t1","status":"completed"}}})");
    start = next_frame();
    EXPECT_EQ(start["params"]["input"][0]["text"], "second");

    // A refused turn is a failed result row, which answers its line, and the pump goes on.
    f.line(fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"message":"busy"}}}})", start["id"].get<uint64_t>())
               .c_str());
    EXPECT_TRUE(test::wait_until([&] { return *b == 1; }));
    std::optional<Json> row;
    EXPECT_TRUE(test::wait_until([&] {
        f.rows->try_receive([&](boost::system::error_code, AgentLine l) {
            if (!l.text.starts_with("\x01answering ")) row = J(l.text.c_str());  // the marks of the stamp
        });
        return row && (*row)["subtype"] != "success";  // the first turn's own end comes first
    }));
    EXPECT_EQ(row, J(R"({"type":"result","subtype":"error_during_execution","is_error":true,"result":"busy"})"));
    // A turn Codex refused was on its way in, never had.
    EXPECT_EQ(marked(), (Marks{{1, false}, {1, true}, {2, false}}));

    // The app-server going before it took a turn owes that turn nothing: its line is refused, with
    // no result row, once the feed is closed, so its sender starts a fresh agent for it.
    auto c = write("third");
    start = next_frame();
    EXPECT_EQ(start["params"]["input"][0]["text"], "third");
    // The exit comes after the third `turn/start` was sent but before any reply, so it is unknown
    // to Codex's side of the feed and must not be counted as taken.
    EXPECT_FALSE(f.client->exited());
    EXPECT_TRUE(test::wait_until([&] { return *c == 2; }));
    EXPECT_TRUE(feeder->closed());
    std::vector<std::string> left;
    while (f.rows->try_receive([&](boost::system::error_code, AgentLine l) {
        if (!l.text.starts_with("\x01answering ")) left.push_back(l.text);
    })) {
    }
    EXPECT_EQ(left, std::vector<std::string>{});
    // With the feed closed, a new write is refused as well instead of waiting for a pump that will
    // not take it.
    auto after = write("fourth");
    EXPECT_TRUE(test::wait_until([&] { return *after == 2; }));
}

TEST(CodexClient, TurnParamsAndText) {
    ClientFixture f("read-only");
    f.client->set_model("m2");
    // The policy's sandbox is spelled "readOnly" here, unlike the "read-only" of the sandbox text,
    // and the model is the one set after the client was built.
    EXPECT_EQ(codex_turn_params(*f.client, "thr", "go"),
              J(R"({"threadId":"thr","input":[{"type":"text","text":"go"}],"approvalPolicy":"on-request",
                   "sandboxPolicy":{"type":"readOnly"},"model":"m2"})"));
    EXPECT_EQ(codex_turn_text(R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"hi"}]}})"),
              "hi");
    // Text that does not parse as a stored row is passed on unchanged, so a plain message
    // containing a brace is not lost.
    EXPECT_EQ(codex_turn_text("plain {"), "plain {");
}

}  // namespace
}  // namespace tarn::session
