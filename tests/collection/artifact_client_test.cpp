// The artifact service client: the context a run resolves, URLs and query strings, the reply
// checks of JSON and byte routes, and the route requests as the stand-in receives them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "collection/artifact/client.hpp"
#include "collection/artifact/routes.hpp"
#include "support/testing.hpp"

namespace tarn::collection {
namespace {

using test::J;
using test::token_with;

const std::string kWsToken = token_with(R"({"workspace":"ws-1"})");

TEST(ArtifactContext, FlagsOverrideTheLoginAndTheWorkspaceComesFromTheClaim) {
    const Credentials login{.server = "https://vexil.example", .token = kWsToken};
    const std::string other = token_with(R"({"workspace":"ws-2"})");
    struct Case {
        std::vector<std::string> words;
        std::optional<ArtifactContext> want;  // nothing: the workspace is unknown
    } cases[] = {
        {{}, ArtifactContext{"https://vexil.example", kWsToken, "ws-1"}},
        // Empty values count as absent: the stored server, the stored token and its claim stay.
        {{"--server", "", "--token", "", "--workspace", ""}, ArtifactContext{"https://vexil.example", kWsToken, "ws-1"}},
        {{"--server", "http://127.0.0.1:9", "--workspace", "ws-9"}, ArtifactContext{"http://127.0.0.1:9", kWsToken, "ws-9"}},
        // The claim is read from the token actually used, not the stored one.
        {{"--token", other}, ArtifactContext{"https://vexil.example", other, "ws-2"}},
        {{"--token", token_with(R"({"workspace":7})")}, std::nullopt},
        {{"--token", "opaque-agent-token"}, std::nullopt},
        {{"--token", "opaque-agent-token", "--workspace", "ws-3"},
         ArtifactContext{"https://vexil.example", "opaque-agent-token", "ws-3"}},
    };
    for (const Case& c : cases) {
        // Only the flags take part here; the login is handed in directly, so no stored state is
        // read.
        auto got = artifact_context_from(login, cli_args_split(c.words).flags);
        if (c.want) {
            ASSERT_TRUE(got) << fmt::format("{}", fmt::join(c.words, " "));
            EXPECT_EQ(*got, *c.want);
        } else {
            // Two cases end here: a claim that is a number (7) and a token with no readable claim.
            // The last case shows that the opaque token itself is no error, since the same token
            // with --workspace ws-3 resolves.
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, kWorkspaceUnknown);
        }
    }
}

TEST(ArtifactContext, AStoredLoginIsRequiredEvenWithAToken) {
    test::TempDir home;
    // The home is a fresh empty folder, so no stored login is found, whatever the machine running
    // the test holds.
    test::ScopedEnv env("TARN_HOME", home.path().string());
    // Token and workspace are both given, so the workspace cannot be what is missing: the error
    // has to come from the absent login.
    std::vector<std::string> words{"get", "x", "--token", kWsToken, "--workspace", "ws-1"};
    auto ctx = test::run(artifact_context(cli_args_split(words)));
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error().message, kNotLoggedIn);
}

TEST(ArtifactUrls, BaseUrlQueryStringAndHeaderLookup) {
    // The workspace goes into the path for a numeric loopback host and in front of the host name
    // for a domain, as the next line shows. The trailing slash of the server is dropped, so no
    // double slash appears before ws-1.
    EXPECT_EQ(artifacts_base_url({"http://127.0.0.1:8080/", "t", "ws-1"}), "http://127.0.0.1:8080/ws-1/artifacts");
    EXPECT_EQ(artifacts_base_url({"https://vexil.example", "t", "ws-1"}), "https://ws-1.vexil.example/artifacts");

    // Parameters keep their given order and a repeated key is sent twice, as with tags. Encoding
    // works on UTF-8 bytes, so é becomes %C3%A9, while ~ . _ - pass unchanged and a slash or comma
    // does not.
    const std::pair<QueryParams, std::string> queries[] = {
        {{}, ""},
        // A parameter without a value is left out, and with it the "?" when none is left.
        {{{"parent_id", ""}}, ""},
        {{{"artifact_id", "a b/c"}, {"version", ""}}, "?artifact_id=a%20b%2Fc"},
        {{{"tags", "a"}, {"q", "x&y=z~._-"}, {"tags", "b"}}, "?tags=a&q=x%26y%3Dz~._-&tags=b"},
        {{{"paths", "a,b,c"}}, "?paths=a%2Cb%2Cc"},
        {{{"q", "é"}}, "?q=%C3%A9"},
    };
    for (const auto& [params, want] : queries) EXPECT_EQ(query_string(params), want) << want;

    // The repeated etag pins down that the first match wins. The stored names are lower case while
    // the lookups are not, so the comparison has to ignore case; the quotes around the etag value
    // are kept.
    const HttpHeaders headers{{"content-type", "text/plain"}, {"etag", "\"abc\""}, {"etag", "second"}};
    EXPECT_EQ(http_header_get(headers, "ETag"), "\"abc\"");
    EXPECT_EQ(http_header_get(headers, "CONTENT-TYPE"), "text/plain");
    EXPECT_EQ(http_header_get(headers, "retry-after"), std::nullopt);
    EXPECT_EQ(http_header_get({}, "etag"), std::nullopt);
}

TEST(ArtifactReplies, ReplyCheckIdAndByteRouteRefusals) {
    // Only a string under the key error of an object is a refusal, and the operation name is put
    // in front of it.
    EXPECT_EQ(artifact_reply_check("create", J(R"({"error":"alias taken"})")).error().message, "create: alias taken");
    // These replies must come back unchanged: an error that is an object, no error at all, and
    // values that are not objects. The last one is a JSON string whose text happens to be "error",
    // not an object with that key.
    for (const char* passes : {R"({"error":{"code":1},"id":"a"})", R"({"id":"a"})", "[]", "null", R"("error")"})
        EXPECT_EQ(*artifact_reply_check("create", J(passes)), J(passes)) << passes;

    EXPECT_EQ(artifact_id_of(J(R"({"id":"art-1"})")), "art-1");
    // An id of another type counts as no id, and a reply that is not an object does too; both give
    // an empty string instead of an error.
    EXPECT_EQ(artifact_id_of(J(R"({"id":7})")), "");
    EXPECT_EQ(artifact_id_of(J("[]")), "");

    struct Case {
        uint16_t status;
        std::string body;
        std::optional<std::string> want;
    } cases[] = {
        {200, R"({"error":"ignored on success"})", std::nullopt},
        {299, "", std::nullopt},
        {413, "{}", "upload sub dir/a+b.png failed (HTTP 413): upload failed"},
        {404, R"({"error":"not found"})", "upload sub dir/a+b.png failed (HTTP 404): not found"},
        {502, "<html>bad gateway</html>", "upload sub dir/a+b.png failed (HTTP 502): upload failed"},
        {400, R"({"error":["not","a string"]})", "upload sub dir/a+b.png failed (HTTP 400): upload failed"},
        // A server's text reaches the terminal escaped.
        {500, R"({"error":"boom\u001b[2J"})", "upload sub dir/a+b.png failed (HTTP 500): boom\\x1b[2J"},
    };
    for (const Case& c : cases) {
        // The status decides first: 200 and 299 give no refusal whatever the body says. Otherwise
        // the message is built from the action, the status and the body's error string, and the
        // last argument stands in when the body is not JSON, has no error or holds one that is not
        // a string.
        auto refused = byte_route_refusal({c.status, {}, c.body}, "upload sub dir/a+b.png", "upload failed");
        EXPECT_EQ(refused ? std::optional(refused->message) : std::nullopt, c.want) << c.body;
    }
}

// The routes against the stand-in's artifact service, journal entries read as sent.
class ArtifactRoutes : public ::testing::Test {
protected:
    test::Standin standin{{"--routes", "artifacts"}};
    ArtifactContext ctx{standin.url(), kWsToken, "ws-1"};

    // Each match overwrites the one before, so the result is the last journal entry whose path
    // contains the given part. Call it right after the request of interest, because a later
    // request to the same route hides the earlier one.
    Json last(std::string_view path_part) {
        Json found;
        for (const Json& e : standin.journal())
            if (json_str(e, "path").value_or("").find(path_part) != std::string::npos) found = e;
        return found;
    }
};

TEST_F(ArtifactRoutes, ReadYieldsOnlyARecordWithAnId) {
    auto made = test::run(artifact_create(ctx, {.alias = "collections/notes", .type = "feed"}));
    ASSERT_TRUE(made) << made.error().message;
    auto read = test::run(artifact_read(ctx, "collections/notes"));
    ASSERT_TRUE(read);
    EXPECT_EQ(artifact_id_of(*read), artifact_id_of(*made));
    // The slash of the alias is encoded here because it sits in a query value; in a file path it
    // stays a slash.
    EXPECT_EQ(json_str(last("/read"), "raw"), "/ws-1/artifacts/read?artifact_id=collections%2Fnotes");

    // A missing artifact, a reply without `id` and a 200 carrying `error` all read as nothing.
    EXPECT_FALSE(test::run(artifact_read(ctx, "nope")));
    // The err record does have an id, so only its error field can make the read yield nothing.
    standin.set_switch("artifacts_read", J(R"({"no-id": {"alias": "x"}, "err": {"id": "e", "error": "gone"}})"));
    EXPECT_FALSE(test::run(artifact_read(ctx, "no-id")));
    EXPECT_FALSE(test::run(artifact_read(ctx, "err")));
    EXPECT_FALSE(test::run(artifact_read(ctx, "")));
    // An empty id does not stop the request: it still goes out, with the parameter and its "?"
    // left off.
    EXPECT_EQ(json_str(last("/read"), "raw"), "/ws-1/artifacts/read");

    // The byte-for-byte route keeps whatever a 2xx reply holds; the collection read does not.
    auto fetched = test::run(artifact_fetch(ctx, "err"));
    ASSERT_TRUE(fetched);
    EXPECT_EQ(json_str(*fetched, "error"), "gone");
    auto missing = test::run(artifact_fetch(ctx, "nope"));
    ASSERT_FALSE(missing);
    // The HTTP part of the error is set because the server did answer, here with a 404.
    ASSERT_TRUE(missing.error().http);
    EXPECT_EQ(missing.error().message, "HTTP 404: not found");
}

TEST_F(ArtifactRoutes, CollectionOperationsApplyTheReplyCheckAndKeepTheStatus) {
    auto made = test::run(collection_post(ctx, "create", J(R"({"alias":"feed","type":"collection"})")));
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(json_str(last("/create"), "text"), R"({"alias":"feed","type":"collection"})");

    auto again = test::run(collection_post(ctx, "create", J(R"({"alias":"feed","type":"collection"})")));
    ASSERT_FALSE(again);
    // The alias feed is already taken by the first create, and the caller can still tell this
    // conflict by its status.
    EXPECT_EQ(again.error().http->status, 409);

    standin.set_switch("artifacts_fail", J(R"({"create": {"status": 200, "body": {"error": "quota exceeded"}}})"));
    auto refused = test::run(collection_post(ctx, "create", J(R"({"type":"x"})")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "create: quota exceeded");
    // The exchange itself succeeded with a 200, so the refusal comes from the reply check and
    // carries no HTTP status.
    EXPECT_FALSE(refused.error().http);

    // With times set to 1 the failure is used up by the next call, which is why the second list
    // below succeeds.
    standin.set_switch("artifacts_fail", J(R"({"list": {"status": 502, "body": "<html>", "times": 1}})"));
    auto bad_gateway = test::run(collection_get(ctx, "list", {}));
    ASSERT_FALSE(bad_gateway);
    EXPECT_EQ(bad_gateway.error().http->status, 502);
    EXPECT_TRUE(test::run(collection_get(ctx, "list", {{"parent_id", ""}})));
}

TEST_F(ArtifactRoutes, BodiesAndQueriesAsSent) {
    // The manifest keys are deliberately out of alphabetical order: the body must keep them as
    // given, b before a.
    ArtifactCreate create{.alias = "notes", .type = "dataset", .config = J(R"({"is_collection":true,"mode":"mutable"})"),
                          .manifest = J(R"({"b":1,"a":2})")};
    auto made = test::run(artifact_create(ctx, create));
    ASSERT_TRUE(made);
    EXPECT_EQ(json_str(last("/create"), "text"),
              R"({"alias":"notes","type":"dataset","config":{"is_collection":true,"mode":"mutable"},"manifest":{"b":1,"a":2}})");
    // No alias, an empty config and no manifest: only the type goes out.
    EXPECT_EQ(json_compact(artifact_create_body({.type = "generic"})), R"({"type":"generic"})");

    const std::string id = artifact_id_of(*made);
    ASSERT_TRUE(test::run(artifact_storage_usage(ctx)));
    EXPECT_EQ(json_str(last("/storage_usage"), "text"), "{}");

    // An empty manifest is a value to store, so it is sent as {} and not dropped, while fields
    // that were not set stay out of the body.
    ASSERT_TRUE(test::run(artifact_edit(ctx, {.id = id, .manifest = J("{}"), .type = "t", .stage = true})));
    EXPECT_EQ(json_str(last("/edit"), "text"), fmt::format(R"({{"artifact_id":"{}","manifest":{{}},"type":"t","stage":true}})", id));
    // Permissions have no route of their own: they travel as an edit that holds only
    // config.permissions.
    ASSERT_TRUE(test::run(artifact_set_permissions(ctx, id, J(R"({"p2":"rw","*":"r"})"))));
    EXPECT_EQ(json_str(last("/edit"), "text"),
              fmt::format(R"({{"artifact_id":"{}","config":{{"permissions":{{"p2":"rw","*":"r"}}}}}})", id));
    // The empty third argument leaves no trace in the body; only the version is sent.
    ASSERT_TRUE(test::run(artifact_commit(ctx, id, "", "v-final")));
    EXPECT_EQ(json_str(last("/commit"), "text"), fmt::format(R"({{"artifact_id":"{}","version":"v-final"}})", id));

    auto put = test::run(artifact_file_put(ctx, id, "a b/rep.PDF", "%PDF"));
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 200);
    Json entry = last("/files/");
    EXPECT_EQ(json_str(entry, "raw"), fmt::format("/ws-1/artifacts/{}/files/a%20b/rep.PDF", id));
    bool typed = false;
    // Header names are compared in lower case because their spelling on the wire is not fixed. The
    // type comes from the extension, with .PDF read like .pdf.
    for (const Json& h : entry["headers"])
        typed |= to_lower_ascii(h[0].get<std::string>()) == "content-type" && h[1] == "application/pdf";
    EXPECT_TRUE(typed) << entry.dump();

    // Mutable: the write is live, so the listing and the download see it at once.
    auto listing = test::run(artifact_list_files(ctx, "notes", ""));
    ASSERT_TRUE(listing);
    EXPECT_EQ((*listing)["files"][0]["path"], "a b/rep.PDF");
    auto got = test::run(artifact_file_get(ctx, "notes", "a b/rep.PDF", ""));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, "%PDF");
    auto gone = test::run(artifact_file_delete(ctx, id, "missing.txt"));
    // A 404 on a byte route is still a delivered reply, so the call succeeds and
    // byte_route_refusal has to turn the status into an error.
    ASSERT_TRUE(gone);
    EXPECT_EQ(byte_route_refusal(*gone, "rm-file", "remove failed")->message, "rm-file failed (HTTP 404): not found");
}

TEST(ArtifactTransport, ACredentialNeverTravelsInTheClear) {
    // A --server on plain http:// to another host would show the token to the path.
    ArtifactContext ctx{"http://vexil.example", kWsToken, "ws-1"};
    auto read = test::run(artifact_fetch(ctx, "x"));
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().message.starts_with("refusing to send this machine's credential to the artifact service"))
        << read.error().message;
    // The upload is checked as well as the read, so that a JSON route and a byte route both refuse
    // before the token leaves.
    auto put = test::run(artifact_file_put(ctx, "x", "a.txt", "bytes"));
    ASSERT_FALSE(put);
    EXPECT_TRUE(put.error().message.starts_with("refusing to send")) << put.error().message;
}

}  // namespace
}  // namespace tarn::collection
