/*
 * Changes a creation's status or advertised channel by rewriting its manifest, and lists the
 * creations that cite it. The two setters share one pattern: fetch the record, copy its manifest,
 * change the members concerned and hand the whole manifest to `creation_edit`. The verbs around
 * them resolve the target, check the flags, choose the values to store and word the output. The
 * current time is passed into the helpers as `now`, so they never read the clock themselves.
 */
#include "collection/creations/acts.hpp"

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "channel/admission/share.hpp"
#include "collection/artifact/command.hpp"
#include "collection/creations/edits.hpp"
#include "collection/service.hpp"
#include "collection/views.hpp"

namespace tarn::collection {

namespace {

constexpr std::string_view kChannelSayWhich =
    "say which: tarn creations channel <creationId> <channelIdOrLabel>   (or --off)";

}  // namespace

asio::awaitable<Result<Json>> creation_status_set(ArtifactContext ctx, std::string id, std::string status,
                                                  std::optional<std::string> reason, uint64_t now) {
    auto record = co_await creation_fetch(ctx, id);
    if (!record) co_return fail(std::move(record.error()));
    // Starting from the stored manifest keeps the members this change does not concern, because
    // the edit is given a whole manifest and not a difference.
    Json manifest = manifest_of(*record);
    manifest["status"] = std::move(status);
    // A default-built Json is null and stays null when there is no reason.
    Json withdrawn;
    if (reason) {
        withdrawn = Json::object();
        withdrawn["by"] = "";
        withdrawn["reason"] = std::move(*reason);
        withdrawn["at"] = now;
    }
    // Assigned in both cases, so approving a creation that was rejected earlier also clears the
    // old withdrawal record. Setting it only when a reason exists would leave a published creation
    // still carrying one.
    manifest["withdrawn"] = std::move(withdrawn);
    co_return co_await creation_edit(std::move(ctx), std::move(id), std::nullopt, std::move(manifest), std::nullopt);
}

// Follows the same read, change and write steps as `creation_status_set` but leaves `status` and
// `withdrawn` as they were read. For a removal the member is set to null rather than erased from
// the manifest.
asio::awaitable<Result<Json>> creation_channel_set(ArtifactContext ctx, std::string id, Json channel) {
    auto record = co_await creation_fetch(ctx, id);
    if (!record) co_return fail(std::move(record.error()));
    Json manifest = manifest_of(*record);
    manifest["channel"] = std::move(channel);
    co_return co_await creation_edit(std::move(ctx), std::move(id), std::nullopt, std::move(manifest), std::nullopt);
}

std::string cited_by_view(std::string_view id, const Json& items) {
    // Anything that is not an array gives the same sentence as an empty list, so the loop below
    // runs only over real rows.
    if (!items.is_array() || items.empty()) return fmt::format("nothing cites {} yet\n", id);
    std::string out;
    for (const Json& item : items) out += creation_manifest_view(item);
    return out;
}

asio::awaitable<Result<void>> withdraw_verb(const ParsedWords& args) {
    auto target = co_await verb_target(args, "usage: tarn collection withdraw <creationId> --reason \"…\"");
    if (!target) co_return fail(std::move(target.error()));
    auto reason = args_value_of(args.flags, "reason");
    // Trimming serves the check only. A reason of three spaces is refused, while " wrong data "
    // passes and is stored with its spaces.
    if (!reason || trim_unicode(*reason).empty())
        co_return fail("--reason is required — a retraction without one tells the next reader nothing");
    // The context is moved because this is its last use; the subject is passed without a move
    // since the message below prints it.
    auto reply = co_await creation_status_set(std::move(target->ctx), target->subject, "withdrawn", std::move(reason),
                                              now_ms());
    if (!reply) co_return fail(std::move(reply.error()));
    if (args_has_flag(args.flags, "json")) co_return print_json_result(*reply);
    co_return print_result(
        fmt::format("withdrew {} — it leaves the feed but stays readable by permalink\n", target->subject));
}

// Both outcomes go through `creation_status_set`: approval stores "published" with no reason, and
// rejection stores "withdrawn" with one. A rejected creation therefore has the same status as one
// withdrawn with `withdraw_verb`, and only the reason can tell them apart.
asio::awaitable<Result<void>> review_verb(const ParsedWords& args) {
    auto target =
        co_await verb_target(args, "usage: tarn collection review <creationId> --approve | --reject --reason \"…\"");
    if (!target) co_return fail(std::move(target.error()));
    // The reference stays valid across the awaits: `target` lives in the coroutine's frame, and
    // only its `ctx` is moved from.
    const std::string& id = target->subject;
    // Tested before --reject, so approval is what happens when both flags are present.
    if (args_has_flag(args.flags, "approve")) {
        auto reply = co_await creation_status_set(std::move(target->ctx), id, "published", std::nullopt, now_ms());
        if (!reply) co_return fail(std::move(reply.error()));
        co_return print_result(fmt::format("approved {} — it is now in the feed\n", id));
    }
    // With neither flag the verb stops before the creation is fetched or changed; there is no
    // default decision.
    if (!args_has_flag(args.flags, "reject")) co_return fail("pass --approve or --reject");
    // A --reason written with an empty value is a reason too: the moderator chose to give none.
    std::string reason = args_value_of(args.flags, "reason").value_or("rejected in review");
    auto reply = co_await creation_status_set(std::move(target->ctx), id, "withdrawn", std::move(reason), now_ms());
    if (!reply) co_return fail(std::move(reply.error()));
    co_return print_result(fmt::format("rejected {}\n", id));
}

asio::awaitable<Result<void>> cited_by_verb(const ParsedWords& args) {
    auto target = co_await verb_target(args, "usage: tarn collection cited-by <creationId>");
    if (!target) co_return fail(std::move(target.error()));
    QueryParams cites{{"cites", target->subject}};
    auto reply = co_await collection_get(std::move(target->ctx), "creations_list", std::move(cites));
    if (!reply) co_return fail(std::move(reply.error()));
    const Json* found = json_arr(*reply, "items");
    // A reply without an `items` array is handled as an empty list, printing [] with --json and
    // the "nothing cites" line otherwise. The JSON output is the list alone, not the reply around
    // it.
    Json items = found ? *found : Json::array();
    if (args_has_flag(args.flags, "json")) co_return print_json_result(items);
    co_return print_result(cited_by_view(target->subject, items));
}

// Returns the text instead of printing it, so `channel_verb` does the printing and the caller
// supplies the time used to describe the channel's state.
asio::awaitable<Result<std::string>> creation_channel(ArtifactContext ctx, std::string id, const ParsedWords& args,
                                                      uint64_t now) {
    std::optional<std::string> name;
    if (args.positionals.size() > 2) {
        name = args.positionals[2];
    } else if (auto flag = args_value_of(args.flags, "channel"); flag && !flag->empty()) {
        name = std::move(flag);
    }
    const bool off = args_has_flag(args.flags, "off");
    // Equality catches both bad cases at once: a name together with --off is true == true, and
    // neither of them is false == false. Past this line exactly one was given.
    if (name.has_value() == off) co_return fail(std::string(kChannelSayWhich));

    // The stamp is settled before the creation is touched: a door that is missing, disabled or
    // has no address never reaches a reader.
    Json stamp;
    if (name) {
        auto made = co_await channel::chancli_channel_urls(*name);
        if (!made) co_return fail(std::move(made.error()));
        stamp = std::move(*made);
    }
    // With --off the stamp is still null here, which is what removes the channel. It is not moved,
    // because the closing message reads the id and state from it.
    auto reply = co_await creation_channel_set(std::move(ctx), id, stamp);
    if (!reply) co_return fail(std::move(reply.error()));
    if (args_has_flag(args.flags, "json")) co_return json_pretty(*reply) + "\n";
    if (off) co_return fmt::format("{} no longer carries a channel — readers get no door\n", id);
    co_return fmt::format("{} now carries channel {}\n{}", id, shown_text(stamp, "id"),
                          creation_channel_state(stamp, now));
}

// Resolves credentials and subject, then leaves the choice between a channel and --off to
// `creation_channel`; a refusal from there is returned and nothing is printed here.
asio::awaitable<Result<void>> channel_verb(const ParsedWords& args) {
    auto target =
        co_await verb_target(args, "usage: tarn creations channel <creationId> <channelIdOrLabel>   (or --off)");
    if (!target) co_return fail(std::move(target.error()));
    auto text = co_await creation_channel(std::move(target->ctx), target->subject, args, now_ms());
    if (!text) co_return fail(std::move(text.error()));
    co_return print_result(*text);
}

}  // namespace tarn::collection
