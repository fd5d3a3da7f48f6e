/*
 * Carries out the follow verbs by turning command words into one service request and its reply
 * into text. Each verb obtains a context, calls a request function that returns the finished text,
 * and passes that to `print_or_fail`, so printing happens only at the outer edge. The request
 * functions all go through `subscription_call`, which turns both a failed request and a refusal
 * inside a reply into an error. With `json` set they skip the text views.
 */
#include "collection/browse/follow.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "collection/artifact/command.hpp"
#include "collection/service.hpp"
#include "collection/views.hpp"

namespace tarn::collection {

namespace {

// Shared by the empty follow list and by an empty feed whose total is zero, so both give the same
// hint.
constexpr std::string_view kFollowNone =
    "you follow no collections — follow one with: tarn collection subscribe <slug> --workspace <ws>\n";

std::string pretty(const Json& value) { return json_pretty(value) + "\n"; }

// `find` yields npos when there is no newline; taking the smaller of that and the size then
// selects the whole text. "a\nb" gives "a".
std::string first_line(std::string_view text) {
    return std::string(trim(text.substr(0, std::min(text.find('\n'), text.size()))));
}

Result<void> print_or_fail(Result<std::string> text) {
    if (!text) return fail(std::move(text.error()));
    return print_result(*text);
}

// `args` is held by reference across suspensions, so the caller must keep it alive until this
// finishes; the strings are taken by value and belong to the coroutine. The context is resolved
// before the target, so its error is reported first when both would fail.
asio::awaitable<Result<void>> follow_verb(const ParsedWords& args, std::string verb, std::string op) {
    auto ctx = co_await artifact_context(args);
    if (!ctx) co_return fail(std::move(ctx.error()));
    auto target = follow_target(args, verb);
    if (!target) co_return fail(std::move(target.error()));
    co_return print_or_fail(
        co_await follow_change(std::move(*ctx), std::move(op), std::move(*target), args_has_flag(args.flags, "json")));
}

}  // namespace

// `op` is passed on without being moved because the reply check needs it again after the request.
asio::awaitable<Result<Json>> subscription_call(ArtifactContext ctx, std::string op, Json body) {
    auto reply = co_await collection_post_variant(std::move(ctx), op, std::move(body));
    if (!reply) co_return fail(std::move(reply.error()));
    co_return artifact_reply_check(op, std::move(*reply));
}

asio::awaitable<Result<std::string>> follow_change(ArtifactContext ctx, std::string op, std::string collection,
                                                   bool json) {
    // Copied out first because `ctx` is moved into the call below, while the messages still need
    // the workspace.
    const std::string workspace = ctx.workspace;
    auto reply = co_await subscription_call(std::move(ctx), op, follow_body(workspace, collection));
    if (!reply) co_return fail(std::move(reply.error()));
    if (json) co_return pretty(*reply);
    // The request carried the names unescaped; only these copies for display are altered.
    const std::string shown = terminal_safe(collection);
    const std::string ws = terminal_safe(workspace);
    if (op == "add")
        co_return fmt::format("following {} in {}\n{}see what is new:  tarn collection updates\n", shown, ws,
                              kInterestNote);
    // Only an explicit true counts as a removal. A false or missing `removed` falls through to the
    // hint about how references are stored.
    if (json_bool(*reply, "removed") == true) co_return fmt::format("unfollowed {} in {}\n", shown, ws);
    co_return fmt::format(
        "nothing to unfollow: {} in {} is not in your list.\n"
        "`tarn collection subscriptions` prints the references exactly as they are stored.\n",
        shown, ws);
}

// The collection is padded to 34 columns to line up the workspaces; a longer name is not cut and
// pushes its workspace to the right.
std::string subscriptions_view(const Json& items) {
    if (!items.is_array() || items.empty()) return std::string(kFollowNone);
    std::string out;
    for (const Json& entry : items)
        out += fmt::format("• {:<34} {}\n", shown_text(entry, "collection"), shown_text(entry, "workspace"));
    return out + "\n" + std::string(kInterestNote);
}

asio::awaitable<Result<std::string>> follow_list(ArtifactContext ctx, bool json) {
    auto reply = co_await subscription_call(std::move(ctx), "list", Json::object());
    if (!reply) co_return fail(std::move(reply.error()));
    const Json* items = json_arr(*reply, "items");
    // A reply without an `items` array is treated as an empty list, in the JSON form as well as in
    // the view.
    const Json list = items ? *items : Json::array();
    if (json) co_return pretty(list);
    co_return subscriptions_view(list);
}

// A limit that does not parse is left out without an error: `--limit ten` sends a body with no
// `limit`.
Json updates_body(const ParsedWords& args) {
    Json body = Json::object();
    if (auto limit = args_value_of(args.flags, "limit"))
        if (auto n = parse_u64_decimal(*limit)) body["limit"] = *n;
    if (auto kind = args_value_of(args.flags, "kind"); kind && !kind->empty()) body["kind"] = *kind;
    return body;
}

std::string updates_view(const Json& reply) {
    const Json* items = json_arr(reply, "items");
    const Json& collections = object_member(reply, "collections");
    // An empty feed has two meanings, told apart by the total: 0 means nothing is followed, while
    // 3 gives "nothing new from the 3 collection(s) you follow".
    if (!items || items->empty()) {
        const uint64_t total = json_u64(collections, "total").value_or(0);
        if (total == 0) return std::string(kFollowNone);
        return fmt::format("nothing new from the {} collection(s) you follow.\n{}", total, kInterestNote);
    }
    std::string out;
    for (const Json& item : *items) {
        const Json& manifest = object_member(item, "manifest");
        const std::string id = shown_text(item, "id");
        const std::string kind = shown_text(manifest, "kind");
        // Kept unescaped here, because it is cut to its first line below and only that line is
        // then escaped for printing.
        const std::string summary = json_str(manifest, "summary").value_or("");
        const std::string title = shown_text(manifest, "title");
        // The id stands in for a missing title, so the bullet still names the creation.
        out += fmt::format("• {}\n", title.empty() ? id : title);
        out += fmt::format("    {}{}  {}\n", shown_text(item, "workspace"), kind.empty() ? "" : " · " + kind, id);
        if (!summary.empty()) out += fmt::format("    {}\n", terminal_safe(first_line(summary)));
        out += fmt::format("    tarn creations read {}\n", id);
    }
    // Anything but an explicit true counts as incomplete, so a reply that omits `complete` still
    // gets a closing note.
    if (json_bool(reply, "complete") == true) return out;
    const std::vector<std::string> missing = shown_texts(collections, "unavailable");
    const std::string joined = fmt::format("{}", fmt::join(missing, ", "));
    // Workspaces that did not answer take precedence: when some are named, the paging hint is not
    // printed.
    if (!joined.empty()) return out + fmt::format("\n(incomplete: these workspaces did not answer — {})\n", joined);
    return out + "\n(this is a page, not everything — ask for more with --limit)\n";
}

asio::awaitable<Result<std::string>> follow_updates(ArtifactContext ctx, Json body, bool json) {
    auto reply = co_await subscription_call(std::move(ctx), "feed", std::move(body));
    if (!reply) co_return fail(std::move(reply.error()));
    if (json) co_return pretty(*reply);
    co_return updates_view(*reply);
}

// The two words differ on purpose: "subscribe" goes to the target parsing, "add" is the operation
// sent to the service and tested in `follow_change`.
asio::awaitable<Result<void>> subscribe_verb(const ParsedWords& args) {
    co_return co_await follow_verb(args, "subscribe", "add");
}

asio::awaitable<Result<void>> unsubscribe_verb(const ParsedWords& args) {
    co_return co_await follow_verb(args, "unsubscribe", "remove");
}

// Takes its context from `collection_auth`, where `follow_verb` uses `artifact_context`, because
// no workspace goes into this request.
asio::awaitable<Result<void>> subscriptions_verb(const ParsedWords& args) {
    auto ctx = co_await collection_auth(args);
    if (!ctx) co_return fail(std::move(ctx.error()));
    co_return print_or_fail(co_await follow_list(std::move(*ctx), args_has_flag(args.flags, "json")));
}

asio::awaitable<Result<void>> updates_verb(const ParsedWords& args) {
    auto ctx = co_await collection_auth(args);
    if (!ctx) co_return fail(std::move(ctx.error()));
    co_return print_or_fail(
        co_await follow_updates(std::move(*ctx), updates_body(args), args_has_flag(args.flags, "json")));
}

}  // namespace tarn::collection
