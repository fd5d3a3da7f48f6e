// The collection service calls against the stand-in: the root feed made only when the service
// says it is missing, names resolved to ids, the organisation route and the access that needs no
// workspace.
#include <gtest/gtest.h>

#include "collection/service.hpp"
#include "support/testing.hpp"

namespace tarn::collection {
namespace {

using test::J;

// Picks the HTTP requests whose path ends in the given text, in journal order. The result is a
// copy made at the time of the call, so a test has to call it again to see later requests.
std::vector<Json> requests(test::Standin& standin, std::string_view path_end) {
    std::vector<Json> out;
    for (const Json& e : standin.journal())
        if (json_str(e, "kind") == "http" && json_str(e, "path").value_or("").ends_with(path_end)) out.push_back(e);
    return out;
}

TEST(CollectionService, RootFeedIsMadeOnlyWhenMissing) {
    test::Standin standin;
    const ArtifactContext ctx{standin.url(), "t", "ws-1"};

    // A read that failed says nothing about the feed: creating one then could make a second.
    standin.set_switch("artifacts_fail", J(R"({"read":{"status":502,"body":{"error":"bad gateway"},"times":1}})"));
    auto failed = test::run(collection_ensure(ctx));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "HTTP 502: bad gateway");
    // A 200 answer with an "error" in its body is a failure as well. Its message begins with the
    // name of the call, "read: busy", as there is no HTTP status to blame.
    standin.set_switch("artifacts_fail", J(R"({"read":{"status":200,"body":{"error":"busy"},"times":1}})"));
    failed = test::run(collection_ensure(ctx));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "read: busy");
    EXPECT_TRUE(requests(standin, "/create").empty());

    // No fault is left, so this read finds the feed really missing and creates it. The request
    // body is then taken from the journal, which shows what was sent.
    auto made = test::run(collection_ensure(ctx));
    ASSERT_TRUE(made) << made.error().message;
    auto creates = requests(standin, "/create");
    ASSERT_EQ(creates.size(), 1u);
    Json body = J(json_str(creates[0], "text")->c_str());
    EXPECT_EQ(test::keys_of(body), (std::vector<std::string>{"alias", "type", "config", "manifest"}));
    EXPECT_EQ(json_compact(body["manifest"]), R"({"title":"Feed","description":"Published deliverables, by collection."})");
    EXPECT_EQ(body["config"]["is_collection"], true);
    EXPECT_EQ(body["config"]["collection_schema"]["required"], J(R"(["title","description"])"));

    // The second call finds the feed by reading and returns the same value. The create count stays
    // at 1, so repeating the call is harmless.
    auto again = test::run(collection_ensure(ctx));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *made);
    EXPECT_EQ(requests(standin, "/create").size(), 1u);

    // A 2xx answer without an id is the service's way of saying "none".
    standin.set_switch("artifacts_fail", J(R"({"read":{"status":200,"body":{},"times":1}})"));
    // The result has two layers: the outer one says whether the call worked, the inner one whether
    // anything was found. Here the call worked and the inner value is empty, which is the case
    // that allows a create.
    auto lookup = test::run(artifact_lookup(ctx, "collections"));
    ASSERT_TRUE(lookup);
    EXPECT_FALSE(*lookup);
}

TEST(CollectionService, NamesResolveToIds) {
    test::Standin standin;
    const ArtifactContext ctx{standin.url(), "t", "ws-1"};
    auto made = test::run(collection_post(ctx, "create", J(R"({"alias":"collections/notes","type":"collection"})")));
    ASSERT_TRUE(made);
    // The prefix is optional and may even be repeated: all three spellings lead to the alias
    // "collections/notes".
    for (const char* name : {"notes", "collections/notes", "collections/collections/notes"}) {
        auto id = test::run(collection_resolve(ctx, name));
        ASSERT_TRUE(id) << name;
        EXPECT_EQ(*id, artifact_id_of(*made));
    }
    auto missing = test::run(collection_resolve(ctx, "collections/Nope"));
    ASSERT_FALSE(missing);
    // The message repeats the name as it was typed, prefix included, so the suggested command can
    // be traced back to the input.
    EXPECT_EQ(missing.error().message,
              "no collection 'collections/Nope' — create it with: tarn collection create collections/Nope --title \"…\"");
}

TEST(CollectionService, OrganisationRouteAndAccessWithoutWorkspace) {
    test::Standin standin;
    standin.set_switch("org_replies", J(R"({"creations":{"body":{"items":[]}},"bad":{"body":{"error":"nope"}}})"));
    // The server address ends in extra slashes and the workspace is empty. The path recorded below
    // still starts with a single slash, and the organisation call works without a workspace.
    const ArtifactContext ctx{standin.url() + "//", "t", ""};
    auto reply = test::run(collection_org_post(ctx, "team one", "creations", J(R"({"q":"x"})")));
    ASSERT_TRUE(reply) << reply.error().message;
    auto sent = requests(standin, "/creations");
    ASSERT_EQ(sent.size(), 1u);
    // The organisation name is a path segment, so its space has to be sent as %20.
    EXPECT_EQ(json_str(sent[0], "raw"), "/orgs/team%20one/creations");
    auto refused = test::run(collection_org_post(ctx, "o", "bad", Json::object()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "bad: nope");

    test::TempDir home;
    test::ScopedEnv env("TARN_HOME", home.path().string());
    // The token carries a "sub" but no workspace, so the credentials identify a user without
    // saying which workspace is meant.
    test::write_file(home / "credentials.json",
                     json_compact(Json{{"server", standin.url()}, {"token", test::token_with(R"({"sub":"u"})")}}));
    // An empty --server counts as not given, and the address comes from the credentials file. The
    // missing workspace is returned as an empty string, not as an error.
    auto auth = test::run(collection_auth(cli_args_split(std::vector<std::string>{"subscriptions", "--server", ""})));
    ASSERT_TRUE(auth) << auth.error().message;
    EXPECT_EQ(auth->server, standin.url());
    EXPECT_EQ(auth->workspace, "");
    // The stricter context of the workspace verbs still names what is missing.
    auto strict = test::run(artifact_context(cli_args_split(std::vector<std::string>{"show"})));
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().message, kWorkspaceUnknown);
}

}  // namespace
}  // namespace tarn::collection
