// The workspace commands without a server: the ladder that picks the workspace a command acts in
// (with the stored selection as its third rung), the selection file, the THIS COMPUTER cell of the
// account's listing, and the text and patch of a workspace system prompt change.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <limits>

#include "account/workspaces/attachcli.hpp"
#include "account/workspaces/workspace.hpp"
#include "account/workspaces/wsprompt.hpp"
#include "foundation/credentials/remotews.hpp"
#include "support/testing.hpp"

namespace tarn::account {
namespace {

// A state directory logged in to ws-1 with ws-2 attached.
struct TwoServed {
    test::TempDir home;
    test::ScopedEnv th{"TARN_HOME", home.path().string()};
    test::ScopedEnv env_ws{"TARNKIT_WORKSPACE", std::nullopt};
    test::ScopedEnv vexil_ws{"VEXIL_WORKSPACE", std::nullopt};
    TwoServed() {
        test::write_file(home / "credentials.json",
                         json_compact(Json{{"server", "http://127.0.0.1:1"},
                                           {"token", test::token_with(R"({"workspace":"ws-1"})")}}));
        WorkspaceAttachment ws2{Credentials{}, true, std::nullopt};
        ws2.creds.server = "http://127.0.0.1:2";
        ws2.creds.token = test::token_with(R"({"workspace":"ws-2"})");
        std::filesystem::create_directories(home / "workspaces");
        test::write_file(home / "workspaces" / "ws-2.json", workspace_attachment_to_json(ws2));
    }
};

TEST(WorkspaceLadder, FirstRungThatAnswersWinsAndTheSelectionSaysSo) {
    TwoServed box;
    struct Case {
        std::optional<std::string> flag, env, selection_file;
        std::string want;  // "<workspace> <rung>" or the error
    };
    const std::string not_served =
        "not attached to workspace 'nope' — attached to: ws-1, ws-2. Attach it with `tarn attach nope`.";
    const Case cases[] = {
        {{}, {}, {}, "ws-1 3"},
        {"  ", {}, {}, "ws-1 3"},  // a blank -w is no -w
        {{}, {}, "ws-2\n", "ws-2 2"},
        {{}, {}, "  ws-2  \nws-1\n", "ws-2 2"},
        {{}, {}, " \n", "ws-1 3"},
        {{}, {}, "ws-1\n", "ws-1 2"},
        {{}, "ws-1", "ws-2\n", "ws-1 1"},
        {"ws-2", "ws-1", "ws-1\n", "ws-2 0"},
        {"nope", {}, {}, not_served},
        // Only a name that came from the selection carries the hint about clearing it.
        {{}, {}, "nope\n", not_served + std::string(kSelectionNotServedHint)},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(workspace_selection_path());
        if (c.selection_file) test::write_file(workspace_selection_path(), *c.selection_file);
        test::ScopedEnv env("TARNKIT_WORKSPACE", c.env);
        auto got = test::run(remote_creds_and_ws(c.flag));
        const std::string seen = got ? fmt::format("{} {}", got->workspace, static_cast<int>(got->source))
                                     : got.error().message;
        EXPECT_EQ(seen, c.want) << c.flag.value_or("-") << " / " << c.env.value_or("-") << " / "
                                << c.selection_file.value_or("-");
        if (got && got->workspace == "ws-2") { EXPECT_EQ(got->creds.server, "http://127.0.0.1:2"); }
    }
}

TEST(WorkspaceLadder, HostCredentialsFollowTheServedListAndItsChanges) {
    TwoServed box;
    auto place = test::run(remote_creds_and_ws(std::string("ws-1")));
    ASSERT_TRUE(place) << place.error().message;
    ASSERT_TRUE(place->chosen);
    EXPECT_TRUE(place->chosen->primary);
    EXPECT_EQ(place->served.size(), 2u);
    struct Case {
        std::string workspace, want_server;
    };
    const Case cases[] = {
        {"ws-1", "http://127.0.0.1:1"},
        {"ws-2", "http://127.0.0.1:2"},
        // Shared with this account but not served here: dialled with the context's own.
        {"ws-shared", "http://127.0.0.1:1"},
    };
    for (const Case& c : cases) {
        auto creds = test::run(host_workspace_credential(*place, c.workspace));
        ASSERT_TRUE(creds) << c.workspace << ": " << creds.error().message;
        EXPECT_EQ(creds->server, c.want_server) << c.workspace;
    }
    auto ws2 = test::run(host_workspace_credential(*place, "ws-2"));
    ASSERT_TRUE(ws2);
    EXPECT_EQ(ws2->refresh_token, std::nullopt);

    // Detached between the pick and the dial: the stale entry is not used.
    auto picked = test::run(remote_creds_and_ws(std::string("ws-2")));
    ASSERT_TRUE(picked) << picked.error().message;
    std::filesystem::remove(box.home / "workspaces" / "ws-2.json");
    auto gone = test::run(remote_credential(*picked->chosen));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "not attached to workspace 'ws-2' — run `tarn attach ws-2`");
    auto via_host = test::run(host_workspace_credential(*place, "ws-2"));
    ASSERT_FALSE(via_host);
    EXPECT_EQ(via_host.error().message, gone.error().message);
}

TEST(WorkspaceLadder, ChoiceWithoutCredential) {
    TwoServed box;
    test::ScopedEnv env("TARNKIT_WORKSPACE", "ws-2");
    auto c = remote_workspace_and_source(std::nullopt);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->workspace, "ws-2");
    EXPECT_EQ(workspace_source_text(c->source), "$TARNKIT_WORKSPACE (this agent session's workspace)");
    ASSERT_EQ(c->served.size(), 2u);
    EXPECT_EQ(c->served[0].name, "ws-1");
    EXPECT_EQ(credentials_from_token("http://s", "t").refresh_token, std::nullopt);
}

TEST(WorkspaceSelection, WrittenWholeOwnerOnlyAndClearedOnce) {
    TwoServed box;
    ASSERT_TRUE(workspace_selection_write("ws-2"));
    ASSERT_TRUE(workspace_selection_write("ws-1"));
    EXPECT_EQ(test::read_file(workspace_selection_path()), "ws-1\n");
    struct stat st{};
    ASSERT_EQ(::stat(workspace_selection_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    // No temporary is left beside it.
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(box.home.path()))
        entries += e.path().filename().string().find("active-workspace") != std::string::npos;
    EXPECT_EQ(entries, 1u);

    auto first = workspace_selection_clear(), second = workspace_selection_clear();
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(*first);
    EXPECT_FALSE(*second);
    EXPECT_EQ(workspace_selection(), std::nullopt);
}

TEST(WorkspaceList, ThisComputerCell) {
    ServedWorkspace own{"ws-1", {}, true, std::nullopt, true};
    ServedWorkspace own_attached{"ws-1", {}, true, std::nullopt, false};
    ServedWorkspace other{"ws-2", {}, false, std::nullopt, false};
    const std::optional<std::string> ws1 = "ws-1";
    EXPECT_EQ(this_computer_cell("ws-1", ws1, {own, other}), "default");
    // Its own workspace stays "default" when an attachment record names it too.
    EXPECT_EQ(this_computer_cell("ws-1", ws1, {own_attached, other}), "default");
    EXPECT_EQ(this_computer_cell("ws-2", ws1, {own, other}), "attached");
    EXPECT_EQ(this_computer_cell("ws-3", ws1, {own, other}), "-");
    EXPECT_EQ(this_computer_cell("ws-1", std::nullopt, {other}), "-");
}

TEST(WorkspacePrompt, SetTextJoinsOperandsAndTextWins) {
    const std::string usage = "usage: tarn workspace prompt set <text>   (use `clear` to remove it)";
    struct Case {
        std::vector<std::string> words;
        std::string want;
    };
    const Case cases[] = {
        {{"set", "hello", "world", "again"}, "hello world again"},
        {{"set", "  two  spaces  inside "}, "two  spaces  inside"},
        {{"set", "ignored", "--text", " wins "}, "wins"},
        {{"set", "   "}, usage},
        {{"set"}, usage},
        {{"set", "words", "--text", "  "}, usage},
    };
    for (const Case& c : cases) {
        auto got = prompt_set_text(cli_args_split(c.words));
        EXPECT_EQ(got ? *got : got.error().message, c.want) << c.words.back();
    }
}

TEST(WorkspacePrompt, PatchCountsTheChangeAndNamesTheWriter) {
    const std::string jwt = test::token_with(R"({"sub":"u1","workspace":"ws-1"})");
    Json set = prompt_patch(Json{{"promptRevision", 41}, {"other", 1}}, std::string("hi"), 1700000000, jwt);
    EXPECT_EQ(set.dump(),
              R"({"systemPrompt":"hi","promptRevision":42,"promptUpdatedAt":1700000000,"promptUpdatedBy":"u1"})");

    struct Case {
        Json stored;
        uint64_t want;
    };
    const uint64_t top = std::numeric_limits<uint64_t>::max();
    const Case revisions[] = {
        {Json::object(), 1}, {nullptr, 1}, {Json{{"promptRevision", "7"}}, 1}, {Json{{"promptRevision", -3}}, 1},
        {Json{{"promptRevision", 2.5}}, 1}, {Json{{"promptRevision", top}}, top},  // held, never wrapped to 0
    };
    for (const Case& c : revisions)
        EXPECT_EQ(prompt_patch(c.stored, std::nullopt, 0, jwt)["promptRevision"].get<uint64_t>(), c.want)
            << c.stored.dump();

    Json cleared = prompt_patch(Json::object(), std::nullopt, 5, "not-a-jwt");
    EXPECT_TRUE(cleared["systemPrompt"].is_null());
    EXPECT_EQ(cleared["promptUpdatedBy"], "unknown");
    EXPECT_EQ(prompt_patch(Json::object(), std::nullopt, 5, test::token_with(R"({"sub":7})"))["promptUpdatedBy"],
              "unknown");
}

}  // namespace
}  // namespace tarn::account
