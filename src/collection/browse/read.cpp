/*
 * Shows a single creation as plain text, Markdown or JSON, and lists the files it holds. The two
 * verbs resolve their target, fetch the data, and pass it to view functions that make no requests.
 * `creation_read` fetches the record first and branches on the output form; comments are gathered
 * only for the text and JSON forms, and only when asked for. The current time is handed to the
 * text view as an argument, so its output depends on its inputs alone.
 */
#include "collection/browse/read.hpp"

#include <set>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "collection/artifact/command.hpp"
#include "collection/artifact/routes.hpp"
#include "collection/service.hpp"
#include "collection/views.hpp"

namespace tarn::collection {

namespace {

// Page size when --limit is absent, and also when its value does not parse.
constexpr uint64_t kCommentPage = 100;

// A missing or empty list gives empty text, which callers use to leave the whole line out.
std::string joined_texts(const Json& manifest, std::string_view key) {
    return fmt::format("{}", fmt::join(shown_texts(manifest, key), ", "));
}

// Every page of a creation's comments, or the first only when --limit was given. A cursor the
// service hands back a second time would ask for a page already read, round and round: the
// gathering ends there instead.
asio::awaitable<std::expected<Json, RequestError>> gather_comments(const ArtifactContext& ctx, const std::string& id,
                                                                   const ParsedWords& args) {
    auto limit_text = args_value_of(args.flags, "limit");
    // The value sets the page size, while the mere presence of the flag limits the run to one
    // page: `--limit ten` asks for 100 comments and still stops after the first reply.
    const uint64_t page = limit_text ? parse_u64_decimal(*limit_text).value_or(kCommentPage) : kCommentPage;
    Json all = Json::array();
    // The first page was asked without a cursor; a reply pointing back there repeats it too.
    std::set<std::string> sent{""};
    std::string cursor;
    for (;;) {
        QueryParams query{{"post", id}, {"limit", std::to_string(page)}};
        if (!cursor.empty()) query.emplace_back("cursor", cursor);
        auto reply = co_await collection_get(ctx, "creation_comments", std::move(query));
        // A failure on a later page discards the comments already collected, so the caller gets an
        // error and not a partial list.
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        const Json* items = json_arr(*reply, "items");
        if (items)
            for (const Json& item : *items) all.push_back(item);
        auto next = json_str(*reply, "next_cursor");
        // Checked after the items were appended, so the last page is kept. An empty page ends the
        // run even if it names a next cursor.
        if (!items || items->empty() || !next || limit_text) break;
        // `insert` reports false for a cursor already in the set. With next cursors "a", "b", "a"
        // the loop ends after the third request; an empty cursor ends it at once, because the set
        // starts with one.
        if (!sent.insert(*next).second) break;
        cursor = *next;
    }
    co_return all;
}

}  // namespace

// A null `comments` means they were not asked for and prints nothing, while an empty array prints
// "0 comment(s):".
std::string creation_read_view(const Json& record, const Json* comments, uint64_t now_ms) {
    const Json& m = object_member(record, "manifest");
    std::string out = shown_text(m, "title", "(untitled)") + "\n";
    if (auto summary = json_str(m, "summary"); summary && !summary->empty())
        out += "\n" + terminal_safe(*summary) + "\n";
    out += fmt::format("\n  by        {}\n", shown_text(record, "created_by"));
    out += fmt::format("  status    {}\n", shown_text(m, "status", "published"));
    // A null `withdrawn` counts as not withdrawn, the same as a missing one.
    if (auto w = m.find("withdrawn"); w != m.end() && !w->is_null())
        out += fmt::format("  WITHDRAWN by {} — {}\n", shown_text(*w, "by", "?"),
                           shown_text(*w, "reason", "no reason given"));
    out += fmt::format("  snapshot  {}\n", shown_text(m, "snapshot", "none"));
    if (auto live = json_str(m, "live_url")) out += fmt::format("  live      {}\n", terminal_safe(*live));
    if (std::string cites = joined_texts(m, "cites"); !cites.empty()) out += fmt::format("  cites     {}\n", cites);
    if (const Json* channel = json_obj(m, "channel")) {
        out += fmt::format("\n  channel   {} \"{}\"\n", shown_text(*channel, "id"), shown_text(*channel, "label"));
        // What is shown for the channel may depend on the time, so `now_ms` is passed on instead
        // of being read here.
        out += creation_channel_state(*channel, now_ms);
    }
    if (comments && comments->is_array()) {
        out += fmt::format("\n{} comment(s):\n", comments->size());
        for (const Json& c : *comments)
            out += fmt::format("  {} — {}\n", shown_text(c, "created_by", "?"),
                               shown_text(object_member(c, "manifest"), "body"));
    }
    return out;
}

// Optional parts are skipped when empty, so no bare "Tags:" or "Cites:" label appears.
std::string creation_markdown(const Json& record, std::string_view post_md) {
    const Json& m = object_member(record, "manifest");
    std::string out = fmt::format("# {}\n\n", shown_text(m, "title", "(untitled)"));
    if (auto summary = json_str(m, "summary"); summary && !summary->empty()) out += terminal_safe(*summary) + "\n\n";
    if (std::string tags = joined_texts(m, "tags"); !tags.empty()) out += fmt::format("Tags: {}\n\n", tags);
    if (std::string cites = joined_texts(m, "cites"); !cites.empty()) out += fmt::format("Cites: {}\n\n", cites);
    if (auto live = json_str(m, "live_url"); live && !live->empty())
        out += fmt::format("Live: {}\n\n", terminal_safe(*live));
    // Trimming serves only the test: text of nothing but blanks counts as no post, while real text
    // is printed with its own spacing.
    if (!trim(post_md).empty()) {
        out += "---\n\n" + terminal_safe(post_md);
    } else {
        out += "_This post ships no `post.md`; the above is its manifest._\n";
    }
    return out;
}

// Takes the bare file array, not the whole reply. Anything that is not an array gives the same
// message as an empty one.
std::string creation_files_view(std::string_view id, const Json& files) {
    if (!files.is_array() || files.empty()) return "no files — this post is an abstract only\n";
    std::string out;
    for (const Json& f : files) {
        std::string path = json_str(f, "path").value_or("?");
        // The marks need the exact path, so "docs/post.md" gets none.
        std::string_view mark = path == "index.html" ? "  the human view" : path == "post.md" ? "  the agent view" : "";
        // Paths are padded to 40 columns and sizes right-aligned in 10. A longer path is printed
        // whole and shifts the rest of its row.
        out += fmt::format("  {:<40} {:>10}{}\n", terminal_safe(path), json_u64(f, "size").value_or(0), mark);
    }
    out += fmt::format("\nread one with: tarn artifact download {} <path> --output ./<file>\n", id);
    return out;
}

asio::awaitable<Result<void>> creation_read(const ParsedWords& args) {
    auto target =
        co_await verb_target(args, "usage: tarn creations read <creationId> [--comments] [--format md|json] [--json]");
    if (!target) co_return fail(std::move(target.error()));
    // These references point into `target`, which lives in the coroutine frame, so they remain
    // valid across the requests below.
    const ArtifactContext& ctx = target->ctx;
    const std::string& id = target->subject;
    QueryParams by_id{{"artifact_id", id}};
    auto record = co_await collection_get(ctx, "read", std::move(by_id));
    if (!record) co_return fail(std::move(record.error()));

    // Markdown returns from inside this branch, so --comments and --json have no effect alongside
    // `--format md`.
    if (args_value_of(args.flags, "format") == "md") {
        // The agent view is optional: a creation without one, or a fetch that fails, still
        // prints its manifest.
        std::string post_md;
        // The status test keeps the body of an HTTP error reply from being printed as if it were
        // the post.
        if (auto file = co_await artifact_file_get(ctx, id, "post.md", ""); file && file->status < 400)
            post_md = utf8_lossy(file->body);
        co_return print_result(creation_markdown(*record, post_md));
    }

    // The optional separates "not requested" from "requested, none found"; both output forms below
    // rely on that difference.
    std::optional<Json> comments;
    if (args_has_flag(args.flags, "comments")) {
        auto gathered = co_await gather_comments(ctx, id, args);
        if (!gathered) co_return fail(std::move(gathered.error()));
        comments = std::move(*gathered);
    }
    if (args_has_flag(args.flags, "json")) {
        Json shown = *record;
        // The comments join the record as one more member, replacing any `comments` it already
        // had. A record that is not an object is printed as it came.
        if (comments && shown.is_object()) shown["comments"] = std::move(*comments);
        co_return print_json_result(shown);
    }
    // The pointer refers to the local optional, which outlives the call, because the view returns
    // finished text.
    co_return print_result(creation_read_view(*record, comments ? &*comments : nullptr, now_ms()));
}

asio::awaitable<Result<void>> creation_files(const ParsedWords& args) {
    auto target = co_await verb_target(args, "usage: tarn collection files <creationId> [--json]");
    if (!target) co_return fail(std::move(target.error()));
    QueryParams by_id{{"artifact_id", target->subject}};
    auto reply = co_await collection_get(target->ctx, "list_files", std::move(by_id));
    if (!reply) co_return fail(std::move(reply.error()));
    const Json* found = json_arr(*reply, "files");
    // A reply without a `files` array becomes an empty list, so the JSON form prints an array
    // either way.
    Json files = found ? *found : Json::array();
    // Only the file array is printed here, not the reply around it.
    if (args_has_flag(args.flags, "json")) co_return print_json_result(files);
    co_return print_result(creation_files_view(target->subject, files));
}

}  // namespace tarn::collection
