/*
 * Turns collection records fetched from the service into terminal text or JSON. Showing goes from
 * the parsed words to a target, then an id, then the record, and a failed step ends the verb
 * before the next request. Listing branches on --org between an organisation-wide request and one
 * for the current workspace. Both hand the fetched JSON to a builder that makes no request of its
 * own, and bypass it when --json is given.
 */
#include "collection/browse/show.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "collection/artifact/command.hpp"
#include "collection/browse/listing.hpp"
#include "collection/service.hpp"
#include "collection/views.hpp"

namespace tarn::collection {

namespace {

// Without a newline `find` gives npos and `substr` keeps the whole text: " Weekly notes \nMore"
// becomes "Weekly notes".
std::string first_line_trimmed(std::string_view text) { return std::string(trim(text.substr(0, text.find('\n')))); }

// One property of a post schema: its name line and the limits it states.
std::string schema_property(const std::string& name, const Json& property, bool required) {
    std::string out = fmt::format("  {}{}  {}\n", terminal_safe(name), required ? " (required)" : "",
                                  shown_text(property, "description"));
    auto min = json_u64(property, "minLength");
    auto max = json_u64(property, "maxLength");
    // The tests ask whether a limit is stated, not whether it is nonzero, so a minLength of 0
    // still prints. Limits 10 and 200 read "length: 10-200 characters", 10 alone "length: at least
    // 10 characters".
    if (min && max) {
        out += fmt::format("      length: {}-{} characters\n", *min, *max);
    } else if (min) {
        out += fmt::format("      length: at least {} characters\n", *min);
    } else if (max) {
        out += fmt::format("      length: at most {} characters\n", *max);
    }
    if (auto items = json_u64(property, "minItems")) out += fmt::format("      at least {} item(s)\n", *items);
    return out;
}

}  // namespace

std::string collection_view(const Json& record, std::string_view slug) {
    const Json& manifest = object_member(record, "manifest");
    const Json& config = object_member(record, "config");
    std::string out = shown_text(manifest, "title", slug) + "\n";
    if (auto description = json_str(manifest, "description"); description && !description->empty())
        out += terminal_safe(*description) + "\n";
    out += fmt::format("\n  ref      {}\n", collection_ref(slug));
    out += fmt::format("  cover    {}\n", shown_text(manifest, "cover", "none"));
    if (auto prompt = json_str(object_member(config, "style"), "prompt"))
        out += fmt::format("  style    {}\n", terminal_safe(*prompt));

    // Guidelines of nothing but whitespace count as absent, which avoids an empty frame. Only the
    // end is trimmed for printing, so indentation of the first line survives.
    if (auto guidelines = json_str(config, "guidelines"); guidelines && !trim(*guidelines).empty()) {
        out += fmt::format("\n--- Instructions for authors {}\n", std::string(49, '-'));
        out += terminal_safe(trim_end(*guidelines)) + "\n";
        out += std::string(77, '-') + "\n";
    }

    std::vector<std::string> kinds;
    if (const Json* schema = json_obj(config, "collection_schema")) {
        out += "\nA post in this collection should have:\n";
        const std::vector<std::string> required = shown_texts(*schema, "required");
        for (const auto& [name, property] : object_member(*schema, "properties").items()) {
            // The name is compared in its `terminal_safe` form because `required` holds texts as
            // `shown_texts` prepared them, not raw names.
            bool is_required = std::ranges::find(required, terminal_safe(name)) != required.end();
            out += schema_property(name, property, is_required);
            if (json_arr(property, "enum")) {
                std::vector<std::string> texts = shown_texts(property, "enum");
                out += fmt::format("      one of: {}\n", fmt::join(texts, ", "));
                // Has to follow the join above, which still reads `texts`.
                if (name == "kind") kinds = std::move(texts);
            }
        }
    }

    out += "\nTo publish here (archives the directory's bytes, so the creation outlives your session):\n";
    out += "  tarn serve <name> ./dist\n";
    // The first allowed kind fills the example: an enum of "note" and "demo" gives `--kind note`
    // here and "note | demo" in the closing line. When no `kind` property lists values, the
    // example uses "report" and the closing line is left out.
    out += fmt::format("  tarn collection publish <name> --to {} --kind {} \\\n", slug,
                       kinds.empty() ? std::string("report") : kinds.front());
    out += "      --title \"…\" --summary \"…\" --tags a,b\n";
    if (!kinds.empty()) out += fmt::format("\n  --kind must be one of: {}\n", fmt::join(kinds, " | "));
    return out;
}

std::string collection_rows(const Json& items, bool across_org) {
    std::string out;
    if (!items.is_array()) return out;
    for (const Json& item : items) {
        const Json& manifest = object_member(item, "manifest");
        std::string alias = json_str(item, "alias").value_or("");
        // A view into `alias`, which must stay unchanged while the view is used. The loop drops 12
        // characters, the length of "collections/", as long as the prefix repeats:
        // "collections/collections/main" becomes "main".
        std::string_view short_alias = alias;
        while (short_alias.starts_with("collections/")) short_alias.remove_prefix(12);
        std::string name = terminal_safe(short_alias);
        std::string icon = shown_text(manifest, "icon");
        if (icon.empty()) icon = "•";
        uint64_t posts = json_u64(item, "post_count").value_or(0);
        std::string suffix;
        // An organisation listing does not look at the submitted count; a workspace listing
        // mentions it only when it is above zero.
        if (across_org) {
            suffix = "   @" + shown_text(item, "workspace", "?");
        } else if (uint64_t waiting = json_u64(item, "submitted_count").value_or(0); waiting > 0) {
            suffix = fmt::format("   {} awaiting review", waiting);
        }
        out += fmt::format("{} {:<22} {:>4} creations{}\n", icon, name, posts, suffix);
        out += fmt::format("    {}\n", shown_text(manifest, "title", name));
        if (auto description = json_str(manifest, "description"); description && !description->empty())
            out += fmt::format("    {}\n", terminal_safe(first_line_trimmed(*description)));
    }
    return out;
}

asio::awaitable<Result<void>> collection_show(const ParsedWords& args) {
    auto target = co_await verb_target(args, "usage: tarn collection show <slug> [--json]");
    if (!target) co_return fail(std::move(target.error()));
    auto id = co_await collection_resolve(target->ctx, target->subject);
    if (!id) co_return fail(std::move(id.error()));
    auto record = co_await artifact_read(target->ctx, *id);
    if (!record) co_return fail("collection not found");
    if (args_has_flag(args.flags, "json")) co_return print_json_result(*record);
    co_return print_result(collection_view(*record, target->subject));
}

asio::awaitable<Result<void>> collection_list(const ParsedWords& args) {
    auto ctx = co_await artifact_context(args);
    if (!ctx) co_return fail(std::move(ctx.error()));
    const bool json = args_has_flag(args.flags, "json");
    auto org = args_value_of(args.flags, "org");
    // An empty --org counts as not given and falls through to the workspace listing.
    if (org && !org->empty()) {
        auto reply = co_await collection_org_post(*ctx, *org, "collections", creations_org_body(args, std::nullopt));
        if (!reply) co_return fail(std::move(reply.error()));
        // JSON here is the whole reply, whereas the workspace listing below prints just the array
        // of items.
        if (json) co_return print_json_result(*reply);
        const Json* items = json_arr(*reply, "items");
        std::string out = items && !items->empty()
                              ? collection_rows(*items, true)
                              : fmt::format("no collections visible to you across {}\n", terminal_safe(*org));
        // The scan footer follows the "no collections" message too, so an empty result can be read
        // against what was scanned.
        co_return print_result(out + feed_workspaces_scan(*reply));
    }
    auto reply = co_await collection_get(*ctx, "collections_list", {});
    if (!reply) co_return fail(std::move(reply.error()));
    const Json* found = json_arr(*reply, "items");
    // A reply without an `items` array becomes an empty one. The JSON answer precedes the
    // emptiness test, so --json yields [] and not the hint in prose.
    Json items = found ? *found : Json::array();
    if (json) co_return print_json_result(items);
    if (items.empty())
        co_return print_result(
            "no collections yet — create one with: tarn collection create main --title \"Main\"\n");
    co_return print_result(collection_rows(items, false));
}

}  // namespace tarn::collection
