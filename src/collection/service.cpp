/*
 * Builds the requests that collection commands send and reads the words they are given. Names are
 * brought to one form first, as an alias under "collections/" or a bare slug, so both spellings
 * reach the same record. artifact_lookup separates "not there" from "could not ask", and
 * collection_ensure depends on that difference before it creates the root feed. Contexts are
 * passed by value into the coroutines, so each call owns its server, token and workspace while it
 * waits.
 */
#include "collection/service.hpp"

#include <cctype>

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/http/url.hpp"

namespace tarn::collection {

namespace {

constexpr std::string_view kCollectionsPrefix = "collections/";

// Strips the prefix as often as it occurs: "collections/collections/main" becomes "main". The
// result is a view into the argument and is valid only as long as that text.
std::string_view without_collections_prefix(std::string_view name) {
    while (name.starts_with(kCollectionsPrefix)) name.remove_prefix(kCollectionsPrefix.size());
    return name;
}

}  // namespace

// Like the usual context, except that an unknown workspace is allowed and comes back as an empty
// string. Any failure to get fresh credentials is reported as not being logged in.
asio::awaitable<Result<ArtifactContext>> collection_auth(ParsedWords words) {
    auto login = co_await credentials_fresh();
    if (!login) co_return fail(std::string(kNotLoggedIn));
    auto ctx = artifact_context_from(*login, words.flags);
    // The case is recognised by its message text, so rewording "workspace unknown" where that
    // error is made would turn it into a failure here. A good context and every other error are
    // returned unchanged.
    if (ctx || ctx.error().message.find("workspace unknown") == std::string::npos) co_return ctx;
    // The --server and --token flags win over the stored login.
    co_return ArtifactContext{flag_or_default(words, "server", login->server),
                              flag_or_default(words, "token", login->token), ""};
}

// Removes all trailing slashes, so that joining a path with "/" gives exactly one: "host//"
// becomes "host".
std::string server_base(const ArtifactContext& ctx) {
    std::string_view s = ctx.server;
    while (s.ends_with('/')) s.remove_suffix(1);
    return std::string(s);
}

asio::awaitable<std::expected<Json, RequestError>> collection_org_post(ArtifactContext ctx, std::string org,
                                                                       std::string op, Json body) {
    // The URL is built before `ctx` is moved into the request below. The org is encoded because it
    // fills one path segment; `op` goes in as it is, so it must already be fit for a path.
    std::string url = fmt::format("{}/orgs/{}/{}", server_base(ctx), url_encode_component(org), op);
    auto reply = co_await artifact_json(std::move(ctx), "POST", std::move(url), std::move(body));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // A reply that arrived can still be refused by this check. Its error is wrapped as a
    // RequestError, so callers handle a single error type.
    auto passed = artifact_reply_check(op, std::move(*reply));
    if (!passed) co_return std::unexpected(RequestError(std::move(passed.error())));
    co_return std::move(*passed);
}

// Returns the reply as artifact_json gives it, without the artifact_reply_check that
// collection_org_post applies.
asio::awaitable<JsonResult> collection_post_variant(ArtifactContext ctx, std::string op, Json body) {
    std::string url = fmt::format("{}/subscriptions/{}", server_base(ctx), op);
    co_return co_await artifact_json(std::move(ctx), "POST", std::move(url), std::move(body));
}

// Has three outcomes: an error when the request failed, an empty optional when there is no such
// record, and otherwise the record itself.
asio::awaitable<Result<std::optional<Json>>> artifact_lookup(ArtifactContext ctx, std::string id_or_alias) {
    // Built before the call: g++ 12 rejects a braced list inside a co_await.
    QueryParams by_id{{"artifact_id", std::move(id_or_alias)}};
    auto reply = co_await collection_get(std::move(ctx), "read", std::move(by_id));
    if (!reply) {
        // Only a 404 means absent. Other statuses and transport failures stay errors, so a caller
        // does not create something because the service was unreachable.
        if (reply.error().http && reply.error().http->status == 404) co_return std::optional<Json>{};
        co_return fail(std::move(reply.error()));
    }
    // An answer without an "id" is also taken as absent, so a returned record has that member.
    if (!reply->is_object() || !reply->contains("id")) co_return std::optional<Json>{};
    co_return std::optional<Json>(std::move(*reply));
}

// Stripping before adding makes this repeatable: "main" and "collections/main" both give
// "collections/main".
std::string collection_ref(std::string_view name) {
    return std::string(kCollectionsPrefix) + std::string(without_collections_prefix(name));
}

asio::awaitable<Result<std::string>> collection_resolve(ArtifactContext ctx, std::string name) {
    auto record = co_await artifact_read(std::move(ctx), collection_ref(name));
    if (!record)
        co_return failf("no collection '{0}' — create it with: tarn collection create {0} --title \"…\"", name);
    co_return artifact_id_of(*record);
}

Json feed_schema() {
    Json title = Json::object();
    title["type"] = "string";
    title["minLength"] = 3;
    title["maxLength"] = 80;
    // Not a standard JSON Schema keyword; it names the sibling value that the title must differ
    // from.
    title["notEqualTo"] = "slug";
    title["description"] = "The collection's name, as a person would say it aloud.";
    Json description = Json::object();
    description["type"] = "string";
    description["minLength"] = 40;
    description["maxLength"] = 500;
    description["description"] = "What belongs in this collection and who it is for. One or two sentences.";

    Json s = Json::object();
    s["type"] = "object";
    s["description"] = "A collection needs a name a reader recognises and a description that says what belongs in it.";
    s["required"] = Json::array({"title", "description"});
    s["properties"] = Json::object();
    s["properties"]["title"] = std::move(title);
    s["properties"]["description"] = std::move(description);
    return s;
}

Json root_feed_body() {
    Json body = Json::object();
    // Must stay the word that collection_ensure looks up and the stem of kCollectionsPrefix. With
    // another alias the look-up would miss the feed and try to create it again.
    body["alias"] = "collections";
    body["type"] = "collection";
    body["config"] = Json::object();
    body["config"]["is_collection"] = true;
    body["config"]["collection_schema"] = feed_schema();
    body["manifest"] = Json::object();
    body["manifest"]["title"] = "Feed";
    body["manifest"]["description"] = "Published deliverables, by collection.";
    return body;
}

Json collection_manifest(std::string_view title, std::string_view description, const ParsedWords& args) {
    Json m = Json::object();
    m["title"] = title;
    m["description"] = description;
    m["icon"] = flag_or_default(args, "icon", "");
    m["audience"] = flag_or_default(args, "audience", "both");
    m["submit"] = flag_or_default(args, "submit", "open");
    // The publish sequence compares this value with "editorial"; the default "post" therefore
    // leads to a status of "published".
    m["review"] = flag_or_default(args, "review", "post");
    return m;
}

// The look-up and the create are two separate requests, so two overlapping calls can both find
// nothing. A caller that runs them side by side has to serialise them, as collection_publish does
// under serialise_collections.
asio::awaitable<Result<std::string>> collection_ensure(ArtifactContext ctx) {
    // Passes a copy of `ctx`, because the create request below still needs it.
    auto feed = co_await artifact_lookup(ctx, "collections");
    if (!feed) co_return fail(std::move(feed.error()));
    if (*feed) co_return artifact_id_of(**feed);
    auto created = co_await collection_post(std::move(ctx), "create", root_feed_body());
    if (!created) co_return fail(std::move(created.error()));
    co_return artifact_id_of(*created);
}

// Keeps ASCII letters and digits in lower case and turns each run of other bytes into one "-",
// with none at either end. " Q3 Report: Final! " gives "q3-report-final". No text gives nothing,
// while text without a letter or digit gives an empty string.
std::optional<std::string> collection_slug(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string out;
    for (char c : to_lower_ascii(trim(*text))) {
        // std::isalnum is undefined for negative values, which a plain char can hold for bytes of
        // non-ASCII text. The test below 0x80 then keeps the result independent of the locale.
        auto u = static_cast<unsigned char>(c);
        if (u < 0x80 && std::isalnum(u)) {
            out += c;
        } else if (!out.empty() && out.back() != '-') {
            out += '-';
        }
    }
    while (out.ends_with('-')) out.pop_back();
    return out;
}

Result<std::string> follow_target(const ParsedWords& args, std::string_view verb) {
    std::optional<std::string> word;
    // The first positional is the verb, so the target is the second. A second word that is present
    // but empty is refused with the usage text, without falling back to --in.
    if (args.positionals.size() > 1) {
        word = args.positionals[1];
    } else {
        word = args_value_of(args.flags, "in");
    }
    if (!word || word->empty()) return failf("usage: tarn collection {} <slug|id> [--workspace <ws>]", verb);
    return std::string(without_collections_prefix(*word));
}

Json follow_body(std::string_view workspace, std::string_view collection) {
    Json body = Json::object();
    body["workspace"] = workspace;
    body["collection"] = collection;
    return body;
}

// Counts the verb as a positional: "publish ./out" has two and yields "./out", while "publish"
// alone yields the usage text. An empty second word is accepted.
Result<std::string> required_target(const ParsedWords& args, std::string_view usage) {
    if (args.positionals.size() < 2) return fail(std::string(usage));
    return args.positionals[1];
}

// The context comes first, so a login or workspace error is reported before a missing target word.
asio::awaitable<Result<VerbTarget>> verb_target(ParsedWords args, std::string usage) {
    auto ctx = co_await artifact_context(args);
    if (!ctx) co_return fail(std::move(ctx.error()));
    auto subject = required_target(args, usage);
    if (!subject) co_return fail(std::move(subject.error()));
    co_return VerbTarget{std::move(*ctx), std::move(*subject)};
}

}  // namespace tarn::collection
