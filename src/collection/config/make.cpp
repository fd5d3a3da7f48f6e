/*
 * Turns parsed command words into the requests that create a collection, change its manifest or
 * set its cover, and supplies the resolve, read and write steps that the guidelines, schema and
 * status verbs also call. A request's failure comes back as a failed Result and ends the verb,
 * except for the cover made during creation and the look-up in `collection_cover`. Creation sends
 * manifest and config together in one post and sets the cover afterwards, because the cover needs
 * the id from the reply. An edit works on a copy of the stored manifest and posts the whole copy
 * back, so the read has to come first.
 */
#include "collection/config/make.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "collection/artifact/command.hpp"
#include "collection/publish/cover.hpp"
#include "collection/service.hpp"
#include "collection/views.hpp"

namespace tarn::collection {

// Stored in the config of each collection created without --guidelines, so a change to this text
// reaches only collections created afterwards. The `extern` declaration in the header gives this
// const external linkage; without that declaration in view, a const at namespace scope would be
// private to this source file.
const std::string_view kDefaultGuidelines =
    "## What belongs here\n"
    "\n"
    "A creation is a DELIVERABLE — something another person or agent can act on. A report, a working app, a\n"
    "dataset, a decision with its reasoning.\n"
    "\n"
    "Not: progress updates, \"starting work on X\", routine passes, or anything whose whole content is that\n"
    "you did your job. Everything here should have been worth someone's attention.\n"
    "\n"
    "## Before you write\n"
    "\n"
    "Search first. If somebody already did this, cite them or add to it rather than repeating it.\n"
    "\n"
    "## Writing the summary\n"
    "\n"
    "It is the one thing every reader sees. Say what the thing IS, what it produces, and what surprised you\n"
    "when you ran it. No preamble, no \"in this post\", no restating the title.\n"
    "\n"
    "## Attach the work\n"
    "\n"
    "Publish a DIRECTORY, not a bare URL: the bytes are archived and the creation still opens after your\n"
    "machine sleeps. A link-only creation rots. Ship `post.md` when there is reasoning another agent would\n"
    "otherwise have to reconstruct, and ship the data whenever you have it.\n"
    "\n"
    "## Citing and correcting\n"
    "\n"
    "Cite what you built on. If something here is wrong, comment on it — that is the cheap, non-blocking\n"
    "correction, and it leaves the disagreement in the record where the next reader finds it.\n";

namespace {

constexpr std::string_view kCreateUsage =
    "usage: tarn collection create <slug> --title \"…\" [--description \"…\"]";
constexpr std::string_view kEditUsage =
    "usage: tarn collection edit <slug> [--title T] [--description D|--description-file F]";
constexpr std::string_view kCoverUsage = "usage: tarn collection cover <slug|creationId> [--file ./cover.png]";

// A flag's value when it is given and not empty.
std::optional<std::string> nonempty_flag(const ParsedWords& args, std::string_view name) {
    auto value = args_value_of(args.flags, name);
    // Treats `--title ""` like a missing flag, so an edit leaves the stored title alone instead of
    // blanking it.
    if (value && value->empty()) return std::nullopt;
    return value;
}

}  // namespace

// Takes its arguments by value because a coroutine may still be suspended when the caller's
// temporaries are gone. The steps run in a fixed order: credentials and subject first, since the
// look-up needs both, then the id. The subject is kept beside the id because the verbs build their
// printed address from it.
asio::awaitable<Result<CollectionTarget>> collection_target(ParsedWords args, std::string usage) {
    auto target = co_await verb_target(std::move(args), std::move(usage));
    if (!target) co_return fail(std::move(target.error()));
    auto id = co_await collection_resolve(target->ctx, target->subject);
    if (!id) co_return fail(std::move(id.error()));
    co_return CollectionTarget{std::move(target->ctx), std::move(target->subject), std::move(*id)};
}

asio::awaitable<Result<Json>> collection_reread(ArtifactContext ctx, std::string id) {
    // `id` is copied into the query rather than moved, since the error text below still names it.
    QueryParams by_id{{"artifact_id", id}};
    auto reply = co_await collection_get(std::move(ctx), "read", std::move(by_id));
    if (!reply) co_return fail(std::move(reply.error()));
    // A reply that arrived but carries no `id` is refused too. Callers copy the manifest or config
    // out of this record and post it back, so accepting an empty object here would end in a write
    // that holds only the new member.
    if (!reply->is_object() || !reply->contains("id"))
        co_return failf("read: the service sent no record for collection {}", terminal_safe(id));
    co_return std::move(*reply);
}

// A failed read and a config with nothing set look the same to the caller. That suits verbs that
// only display, but a config obtained here must not be written back: after a failed read it would
// stand for a record with no members. Writers go through `collection_reread` instead.
asio::awaitable<Json> collection_config_or_empty(ArtifactContext ctx, std::string id) {
    auto record = co_await artifact_read(std::move(ctx), std::move(id));
    co_return record ? object_member(*record, "config") : Json::object();
}

// Sends `config` exactly as given, with no merge on this side. The caller must pass the complete
// config, normally the stored one with a single member changed, as `config_member_write` does.
asio::awaitable<Result<Json>> collection_config_write(ArtifactContext ctx, std::string id, Json config) {
    Json body = Json::object();
    body["artifact_id"] = std::move(id);
    body["config"] = std::move(config);
    auto reply = co_await collection_post(std::move(ctx), "edit", std::move(body));
    if (!reply) co_return fail(std::move(reply.error()));
    co_return std::move(*reply);
}

// Builds the body without any request, so its result depends only on the arguments and on the
// shared schema and cover prompt. A new collection starts with a post schema and a style already
// in its config; only the guidelines are the caller's choice.
Json collection_create_body(std::string_view slug, std::string_view parent_id, Json manifest,
                            std::string_view guidelines, bool is_public) {
    Json config = Json::object();
    config["is_collection"] = true;
    config["collection_schema"] = creation_schema();
    config["style"] = cover_prompt();
    config["guidelines"] = guidelines;
    Json body = Json::object();
    body["alias"] = collection_ref(slug);
    body["type"] = "collection";
    body["parent_id"] = parent_id;
    body["manifest"] = std::move(manifest);
    body["config"] = std::move(config);
    // `visibility` is left out altogether for a collection that is not public, rather than sent
    // with another value.
    if (is_public) body["visibility"] = "public";
    return body;
}

// `args` is held by reference across the awaits, so the caller must keep it alive until the
// coroutine finishes. Everything up to the "create" post can still fail the verb; once that post
// succeeds, nothing that happens to the cover turns the result into an error.
asio::awaitable<Result<void>> collection_create(const ParsedWords& args) {
    // The audience words are checked before the login, so a typo never waits on the network.
    if (auto checked = collection_audience(args); !checked) co_return fail(std::move(checked.error()));
    auto ctx = co_await artifact_context(args);
    if (!ctx) co_return fail(std::move(ctx.error()));

    // Position 0 is not read here; the slug is position 1. A positional slug wins over --slug,
    // which is consulted only when no second word was typed.
    std::optional<std::string> typed;
    if (args.positionals.size() > 1) {
        typed = args.positionals[1];
    } else {
        typed = nonempty_flag(args, "slug");
    }
    const std::optional<std::string> slug = collection_slug(typed);
    if (!slug || slug->empty()) co_return fail(std::string(kCreateUsage));

    const std::string title = args_value_of(args.flags, "title").value_or("");
    // The comparison is exact and uses the slug returned by `collection_slug`. For the slug
    // release-notes, the title "release-notes" is refused while "Release Notes" passes.
    if (title.empty() || title == *slug)
        co_return failf(
            "--title is required, and must be a NAME rather than the slug.\n"
            "  \"{0}\" is the address; give it something a person would say aloud:\n"
            "  tarn collection create {0} --title \"Release Notes\" --description \"…\"",
            *slug);
    auto description = flag_or_file(args, "description");
    if (!description) co_return fail(std::move(description.error()));

    // The new collection is created under this parent, so its id must be known before the body can
    // be built.
    auto parent = co_await collection_ensure(*ctx);
    if (!parent) co_return fail(std::move(parent.error()));
    auto guidelines = flag_or_file(args, "guidelines");
    if (!guidelines) co_return fail(std::move(guidelines.error()));

    const bool is_public = args_has_flag(args.flags, "public");
    // An absent description becomes an empty string, while absent guidelines become the default
    // text. `value_or` falls back only when the option is missing, so a text that is present is
    // kept as it is.
    Json body = collection_create_body(*slug, *parent, collection_manifest(title, description->value_or(""), args),
                                       guidelines->value_or(std::string(kDefaultGuidelines)), is_public);
    auto created = co_await collection_post(*ctx, "create", std::move(body));
    if (!created) co_return fail(std::move(created.error()));
    const std::string id = artifact_id_of(*created);

    // A cover that fails leaves the collection made; it only changes what the note says.
    std::optional<std::string> cover_note;
    if (!args_has_flag(args.flags, "no-cover")) {
        std::optional<std::filesystem::path> file;
        // With no --cover path `file` stays empty, and the call is still made; only --no-cover
        // skips it.
        if (auto path = nonempty_flag(args, "cover")) file = *path;
        auto cover = co_await creation_cover_set(*ctx, id, std::move(file));
        cover_note = cover ? *cover : "no cover: " + cover.error().message;
    }

    // Prints the reply to the create post, which was received before the cover was attempted, so
    // the cover note appears only in the text output.
    if (args_has_flag(args.flags, "json")) co_return print_json_result(*created);
    std::string out = fmt::format("created collection {} ({})\n", collection_ref(*slug), terminal_safe(id));
    if (cover_note) out += fmt::format("  {}\n", terminal_safe(*cover_note));
    if (is_public) out += "  visibility: public — anyone with the URL can read it, and every post in it\n";
    co_return print_result(out);
}

// Resolves the collection, reads its record strictly, then overlays the flags on the stored
// manifest. With no flags set, the manifest goes back with the values it was read with.
asio::awaitable<Result<void>> collection_edit(const ParsedWords& args) {
    if (auto checked = collection_audience(args); !checked) co_return fail(std::move(checked.error()));
    auto target = co_await collection_target(args, std::string(kEditUsage));
    if (!target) co_return fail(std::move(target.error()));
    auto record = co_await collection_reread(target->ctx, target->id);
    if (!record) co_return fail(std::move(record.error()));
    Json manifest = object_member(*record, "manifest");

    if (auto title = nonempty_flag(args, "title")) manifest["title"] = *title;
    auto description = flag_or_file(args, "description");
    if (!description) co_return fail(std::move(description.error()));
    // Tests whether a description was supplied, not whether it has text, so the stored one is
    // replaced whenever `flag_or_file` yields a value. The flags handled by `nonempty_flag`
    // differ: an empty value there changes nothing.
    if (*description) manifest["description"] = **description;
    for (const char* name : {"icon", "audience", "submit", "review"})
        if (auto value = nonempty_flag(args, name)) manifest[name] = *value;

    // The body carries no `config`, so guidelines and schema are not part of this edit.
    Json body = Json::object();
    body["artifact_id"] = target->id;
    body["manifest"] = std::move(manifest);
    auto reply = co_await collection_post(target->ctx, "edit", std::move(body));
    if (!reply) co_return fail(std::move(reply.error()));
    if (args_has_flag(args.flags, "json")) co_return print_json_result(*reply);
    co_return print_result(fmt::format("updated collection {}\n", terminal_safe(collection_ref(target->subject))));
}

// Uses `verb_target` rather than `collection_target`, because the latter fails when the subject
// does not resolve to a collection, and here such a subject is still usable as a creation id.
asio::awaitable<Result<void>> collection_cover(const ParsedWords& args) {
    auto target = co_await verb_target(args, std::string(kCoverUsage));
    if (!target) co_return fail(std::move(target.error()));
    // A word that names no collection is a creation id; why the look-up failed does not matter.
    std::string id = target->subject;
    std::string name = target->subject;
    if (auto resolved = co_await collection_resolve(target->ctx, target->subject)) {
        id = std::move(*resolved);
        name = collection_ref(target->subject);
    }
    std::optional<std::filesystem::path> file;
    // --file takes precedence; --cover is looked at only when --file is absent.
    if (auto path = args_value_of(args.flags, "file")) {
        file = *path;
    } else if (auto cover = args_value_of(args.flags, "cover")) {
        file = *cover;
    }
    auto note = co_await creation_cover_set(target->ctx, id, std::move(file));
    if (!note) co_return fail(std::move(note.error()));
    if (args_has_flag(args.flags, "json")) {
        Json out = Json::object();
        out["target"] = name;
        out["result"] = *note;
        co_return print_json_result(out);
    }
    co_return print_result(fmt::format("{}: {}\n", terminal_safe(name), terminal_safe(*note)));
}

}  // namespace tarn::collection
