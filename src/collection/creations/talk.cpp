/*
 * Turns parsed words into requests on one creation: resolve the target, read the creation, write,
 * then print. Comments and likes are created under the creation's collection and point back to the
 * creation from their manifest, so both verbs first load the creation together with its parent. A
 * comment is stored before its letter is sent, and the letter's outcome only adds output. A like
 * is decided from the caller's current reaction, and the state is read again afterwards for
 * printing.
 */
#include "collection/creations/talk.hpp"

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "collection/artifact/command.hpp"
#include "collection/creations/edits.hpp"
#include "collection/service.hpp"
#include "collection/views.hpp"
#include "remote/delivery.hpp"
#include "remote/servicecall.hpp"
#include "session/send/message.hpp"

namespace tarn::collection {

namespace {

// The creation as the verbs that add children need it: the record, and the collection it sits in.
struct Placed {
    Json record;
    // Becomes the `parent_id` of new comments and reactions, and is the collection whose feedback
    // setting route_comment reads.
    std::string parent;
};

// Fetches the creation and insists on a `parent_id`, since a child artifact could not be placed
// without one. `missing` is the noun that opens the refusal: "post" and id 7 give "post 7 is not
// in a collection". The arguments are references held across the fetch, so the caller must keep
// them alive until the await ends.
asio::awaitable<Result<Placed>> placed_creation(const ArtifactContext& ctx, const std::string& id,
                                                std::string_view missing) {
    auto record = co_await creation_fetch(ctx, id);
    if (!record) co_return fail(std::move(record.error()));
    auto parent = json_str(*record, "parent_id");
    if (!parent) co_return failf("{} {} is not in a collection", missing, id);
    Placed placed{std::move(*record), std::move(*parent)};
    co_return placed;
}

// The creation's own id as the service names it, else the id as typed.
std::string own_id(const Json& record, const std::string& typed) {
    // Children should point to the id the service stores, which may differ from what the user
    // typed.
    auto id = json_str(record, "id");
    return id ? *id : typed;
}

// Routes the comment to the publishing session's inbox: the line to print under the comment, or
// nothing when the creation does not route. Any failure on the way becomes the line.
asio::awaitable<std::optional<std::string>> route_comment(const ArtifactContext& ctx, const Placed& creation,
                                                          const std::string& typed, const std::string& text) {
    // A failed read of the collection is not reported: feedback_off gets a null pointer in its
    // place, and the creation's own setting is still checked.
    auto collection = co_await artifact_read(ctx, creation.parent);
    if (feedback_off(collection ? &*collection : nullptr) || feedback_off(&creation.record)) co_return std::nullopt;
    const Json& manifest = object_member(creation.record, "manifest");
    // Trimmed, so a session id of blanks counts as none and the comment is simply not routed.
    const std::string session(trim(json_str(object_member(manifest, "origin"), "sessionId").value_or("")));
    if (session.empty()) co_return std::nullopt;

    // Empty when the command runs outside a session; the letter then has an empty sender and its
    // body says "someone".
    const std::optional<std::string> caller = remote::own_session_id();
    const std::string title = json_str(manifest, "title").value_or("(untitled)");
    remote::LetterFields letter;
    letter.message_id = session::random_id10();
    letter.from_session = caller.value_or("");
    letter.to = session;
    letter.body = comment_letter_body(caller ? "session " + *caller : "someone", title,
                                      json_str(creation.record, "id").value_or(""), text);
    letter.subject = fmt::format("Comment on \"{}\"", title);
    letter.urgency = "normal";
    letter.timestamp = now_ms();

    // The session id comes from the creation's manifest, so it is escaped for printing, while the
    // unescaped value is used to reach the session.
    const std::string shown = terminal_safe(session);
    // Shared by both failure points below, reaching the session and sending the letter. It returns
    // text rather than an error because the comment is already stored by then.
    auto unreachable = [&](const Error& e) {
        return fmt::format("→ session {} could not be reached ({}); the comment is still on the creation — `tarn "
                           "collection read {} --comments`",
                           shown, terminal_safe(e.message), typed);
    };
    auto reached = co_await remote::reach_session(session);
    if (!reached) co_return unreachable(reached.error());
    Json args = Json::object();
    args["message"] = remote::inbox_message_json(letter);
    auto reply = co_await remote::session_rpc(reached->creds, reached->workspace, reached->machine,
                                              reached->session_id, "sendInboxMessage", std::move(args));
    if (!reply) co_return unreachable(reply.error());
    // Uses the same message id as the letter, so the delivery note can be matched to what was
    // sent.
    remote::note_line(remote::describe_letter_delivery(terminal_safe(reached->session_id), letter.message_id, *reply));
    co_return fmt::format("→ delivered to session {}'s inbox", shown);
}

// The reply's `count` is the number of likes, and its `mine`, when present, is the artifact id of
// the caller's own reaction. react_verb relies on both.
asio::awaitable<Result<Json>> reactions_of(const ArtifactContext& ctx, const std::string& creation) {
    QueryParams by_creation{{"creation", creation}};
    auto reply = co_await collection_get(ctx, "creation_reactions", std::move(by_creation));
    if (!reply) co_return fail(std::move(reply.error()));
    co_return std::move(*reply);
}

}  // namespace

std::string comment_letter_body(std::string_view author, std::string_view title, std::string_view id,
                                std::string_view comment) {
    // The numbered fields let the id appear four times from one argument. The comment is passed as
    // an argument, not as part of the format, so braces in it are printed as they are.
    return fmt::format(
        "{0} commented on your creation \"{1}\" ({2}):\n\n{3}\n\nReply where the next reader will find it — the "
        "discussion lives on the creation, not in this inbox:\n  tarn creations comment {2} \"…\"\n  tarn creations "
        "read {2} --comments    # the full thread\n\nTo stop routing comments on this creation here:\n  tarn "
        "creations feedback {2} --off",
        author, title, id, comment);
}

// For id 7, mine true, count 3 and changed false this gives "liked 7  ♥3  (already so)". `mine` is
// the state after the verb, not the action asked for.
std::string reaction_line(std::string_view id, bool mine, uint64_t count, bool changed) {
    return fmt::format("{} {}  ♥{}{}\n", mine ? "liked" : "unliked", id, count, changed ? "" : "  (already so)");
}

asio::awaitable<Result<void>> comment_verb(const ParsedWords& args) {
    auto target =
        co_await verb_target(args, "usage: tarn creations comment <creationId> \"…\" [--reply-to <commentId>]");
    if (!target) co_return fail(std::move(target.error()));
    const ArtifactContext& ctx = target->ctx;
    const std::string& id = target->subject;
    // Positionals 0 and 1 are the verb and the creation id, so the text is the third word. It wins
    // over --body, which is read only when that word is absent.
    std::optional<std::string> text =
        args.positionals.size() > 2 ? std::optional(args.positionals[2]) : args_value_of(args.flags, "body");
    // Trimming serves the test alone; the comment is stored with its spacing as typed.
    if (!text || trim_unicode(*text).empty())
        co_return fail("a comment needs a body: tarn creations comment <creationId> \"…\"");

    auto creation = co_await placed_creation(ctx, id, "post");
    if (!creation) co_return fail(std::move(creation.error()));
    std::optional<std::string> reply_to = args_value_of(args.flags, "reply-to");
    // The underscore spelling is accepted too, but only when the hyphenated flag gave no value.
    if (!reply_to) reply_to = args_value_of(args.flags, "reply_to");
    Json manifest = Json::object();
    // This field ties the comment to its creation; `parent_id` below names the collection that
    // both sit in.
    manifest["post"] = own_id(creation->record, id);
    manifest["body"] = *text;
    manifest["at"] = now_ms();
    // A top-level comment stores an explicit null here, and an empty flag value is treated the
    // same way.
    manifest["reply_to"] = reply_to && !reply_to->empty() ? Json(*reply_to) : Json();
    Json body = Json::object();
    body["type"] = "comment";
    body["parent_id"] = creation->parent;
    body["manifest"] = std::move(manifest);
    auto made = co_await collection_post(ctx, "create", std::move(body));
    if (!made) co_return fail(std::move(made.error()));

    // Must come after the create has succeeded, so that no letter announces a comment that was not
    // stored. With --json the routing still happens, but its returned line is not printed.
    auto routed = co_await route_comment(ctx, *creation, id, *text);
    if (args_has_flag(args.flags, "json")) co_return print_json_result(*made);
    std::string out = fmt::format("commented on {}\n", id);
    if (routed) out += fmt::format("  {}\n", *routed);
    co_return print_result(out);
}

// Makes the caller's like match the wish and does nothing when it already does. Of the four
// combinations of `remove` and `mine`, only removing an existing like and adding a missing one
// send a write, so repeating the command does not add a second reaction after the first is
// visible.
asio::awaitable<Result<void>> react_verb(const ParsedWords& args) {
    auto target = co_await verb_target(args, "usage: tarn creations react <creationId> [--remove]");
    if (!target) co_return fail(std::move(target.error()));
    const ArtifactContext& ctx = target->ctx;
    const std::string& id = target->subject;
    auto creation = co_await placed_creation(ctx, id, "creation");
    if (!creation) co_return fail(std::move(creation.error()));
    // Both reaction reads and the new reaction's manifest must use this same id, or the reads
    // would not find the like just made.
    const std::string creation_id = own_id(creation->record, id);

    auto before = co_await reactions_of(ctx, creation_id);
    if (!before) co_return fail(std::move(before.error()));
    const std::optional<std::string> mine = json_str(*before, "mine");
    const bool remove = args_has_flag(args.flags, "remove") || args_has_flag(args.flags, "unlike") ||
                        args_has_flag(args.flags, "undo");
    bool changed = false;
    if (remove && mine) {
        Json gone = Json::object();
        // A like is an artifact of its own, so undoing it deletes the reaction's id, not the
        // creation's.
        gone["artifact_id"] = *mine;
        auto done = co_await collection_post(ctx, "delete", std::move(gone));
        if (!done) co_return fail(std::move(done.error()));
        changed = true;
    } else if (!remove && !mine) {
        Json manifest = Json::object();
        manifest["creation"] = creation_id;
        manifest["at"] = now_ms();
        Json body = Json::object();
        body["type"] = "reaction";
        body["parent_id"] = creation->parent;
        body["manifest"] = std::move(manifest);
        auto made = co_await collection_post(ctx, "create", std::move(body));
        if (!made) co_return fail(std::move(made.error()));
        changed = true;
    }

    // Read again instead of adding or subtracting one, because other readers may have reacted in
    // the meantime. If this read fails the verb fails, although the change above has already been
    // made.
    auto after = co_await reactions_of(ctx, creation_id);
    if (!after) co_return fail(std::move(after.error()));
    const uint64_t count = json_u64(*after, "count").value_or(0);
    const bool reacted = json_str(*after, "mine").has_value();
    if (args_has_flag(args.flags, "json")) {
        Json shown = Json::object();
        // Output shows the id as typed, while the requests used the service's own id.
        shown["creation"] = id;
        shown["count"] = count;
        shown["reacted"] = reacted;
        shown["changed"] = changed;
        co_return print_json_result(shown);
    }
    co_return print_result(reaction_line(id, reacted, count, changed));
}

asio::awaitable<Result<void>> feedback_verb(const ParsedWords& args) {
    auto target = co_await verb_target(args, "usage: tarn creations feedback <creationId> --off|--on");
    if (!target) co_return fail(std::move(target.error()));
    const std::string& id = target->subject;
    const bool off = args_has_flag(args.flags, "off");
    // Equal values mean that both flags or neither were given. Either way the wish is unclear, so
    // the verb stops before any request for the creation.
    if (off == args_has_flag(args.flags, "on"))
        co_return fail("say which: tarn creations feedback <creationId> --off   (or --on)");
    auto record = co_await creation_fetch(target->ctx, id);
    if (!record) co_return fail(std::move(record.error()));
    Json manifest = manifest_of(*record);
    // Stored as an explicit true or false; the other manifest fields go back as they were read.
    manifest["feedback"] = !off;
    // The context can be moved out here because this is its last use; `id` refers to another
    // member of the target and stays valid.
    auto edited = co_await creation_edit(std::move(target->ctx), id, std::nullopt, std::move(manifest), std::nullopt);
    if (!edited) co_return fail(std::move(edited.error()));
    co_return print_result(fmt::format("comments on {} will {} be routed to the publishing session\n", id,
                                       off ? "no longer" : "now"));
}

}  // namespace tarn::collection
