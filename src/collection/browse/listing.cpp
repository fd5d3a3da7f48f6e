/*
 * Lists or searches creations, building one set of filters that serves two request shapes.
 * `creations_query` collects key/value pairs for a single workspace, and `creations_org_body`
 * reshapes those pairs into a JSON body for an organisation. `creations_list_cmd` settles the age
 * threshold before sending, picks the request by --org, and then prints either the raw reply or
 * rows with a footer. The cursor printed in that footer is meant to come back through --cursor on
 * the next call.
 */
#include "collection/browse/listing.hpp"

#include <cctype>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "collection/artifact/command.hpp"
#include "collection/service.hpp"
#include "collection/views.hpp"

namespace tarn::collection {

namespace {

// Pairs the flag typed on the command line with the name sent to the service; several flags may
// map to one key.
struct ListingFilter {
    std::string_view flag;
    std::string_view key;
};

// The order in which filters are sent.
constexpr ListingFilter kListingFilters[] = {
    {"collection", "collection"}, {"in", "collection"}, {"to", "collection"}, {"kind", "kind"},
    {"tag", "tags"},              {"tags", "tags"},     {"author", "author"}, {"thread", "thread"},
    {"cites", "cites"},           {"status", "status"}, {"order", "order"},   {"cursor", "cursor"},
    {"limit", "limit"},
};

// Treats a flag with an empty value like an absent one, so `--kind ""` does not narrow the
// listing.
std::optional<std::string> listing_flag(const ParsedWords& args, std::string_view name) {
    auto value = args_value_of(args.flags, name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

// Tests whether a query is present, not whether it has text, so an empty query still prints as
// matching "".
std::string match_suffix(const std::optional<std::string>& query) {
    return query ? fmt::format(" matching \"{}\"", terminal_safe(*query)) : "";
}

}  // namespace

QueryParams creations_query(const ParsedWords& args, const std::optional<std::string>& query) {
    QueryParams pairs;
    // A query switches off the positional collection altogether; a collection can then be named
    // only by flag.
    if (query) {
        pairs.emplace_back("q", *query);
    } else if (!listing_flag(args, "collection") && !listing_flag(args, "in") && !listing_flag(args, "to") &&
               args.positionals.size() > 1 && !args.positionals[1].empty()) {
        // The word after the verb is a shorthand: `creations notes --kind post` yields
        // collection=notes, then kind=post.
        pairs.emplace_back("collection", args.positionals[1]);
    }
    // Pairs follow the table, not the order typed: `--to b --in a` gives collection=a, then
    // collection=b.
    for (const ListingFilter& f : kListingFilters)
        if (auto value = listing_flag(args, f.flag)) pairs.emplace_back(std::string(f.key), *value);
    return pairs;
}

Json creations_org_body(const ParsedWords& args, const std::optional<std::string>& query) {
    Json body = Json::object();
    for (auto& [key, value] : creations_query(args, query)) {
        // The text cursor belongs to workspace paging; the organisation form is added after the
        // loop as an object.
        if (key == "cursor") continue;
        if (key == "limit") {
            if (auto n = parse_u64_decimal(value)) body["limit"] = *n;
            continue;
        }
        // Assignment replaces an earlier value, so of `--in a --to b` only "b" remains, as --to
        // stands later in the table.
        body[key] = value;
    }
    if (auto cursor = listing_flag(args, "cursor")) {
        // Cursor text that is not a JSON object is dropped without an error, and the request then
        // carries no paging position.
        if (auto parsed = json_parse(*cursor); parsed && parsed->is_object()) body["cursors"] = std::move(*parsed);
    }
    return body;
}

Result<uint64_t> since_ms(std::string_view text, uint64_t now_ms) {
    std::string_view t = trim(text);
    // Empty text gives '\0', which is neither a digit nor a unit and so ends in the default error
    // below.
    char last = t.empty() ? '\0' : t.back();
    // The cast matters because `isdigit` is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    if (std::isdigit(static_cast<unsigned char>(last))) {
        if (auto epoch = parse_u64_decimal(t)) return *epoch;
        return failf("invalid --since '{}'", t);
    }
    uint64_t unit = 0;
    switch (last) {
        case 's': unit = 1'000; break;
        case 'm': unit = 60'000; break;
        case 'h': unit = 3'600'000; break;
        case 'd': unit = 86'400'000; break;
        default: return failf("invalid --since '{}' — use 30m, 24h, 7d, or an epoch-ms value", t);
    }
    auto n = parse_u64_decimal(t.substr(0, t.size() - 1));
    if (!n) return failf("invalid --since '{}' — use 30m, 24h, 7d", t);
    // A span too long to count in milliseconds reaches back before 1970 all the same.
    if (*n > now_ms / unit) return uint64_t{0};
    // The division test above guarantees that the product is at most `now_ms`, so neither step can
    // wrap. At `now_ms` 10000000, "2h" passes (10000000 / 3600000 is 2) and gives 2800000, while
    // "3h" has already returned 0.
    return now_ms - *n * unit;
}

// Adds up to three independent notes and returns empty text when none applies.
std::string feed_workspaces_scan(const Json& reply) {
    std::string out;
    const Json& workspaces = object_member(reply, "workspaces");
    uint64_t scanned = json_u64(workspaces, "scanned").value_or(0);
    uint64_t total = json_u64(workspaces, "total").value_or(0);
    // Missing counts read as 0, so a reply without them raises no warning.
    if (scanned < total)
        out += fmt::format("⚠ {} of {} workspaces asked — this org is larger than one request reaches.\n", scanned,
                           total);
    const std::vector<std::string> missing = shown_texts(workspaces, "unavailable");
    if (!missing.empty())
        out += fmt::format("⚠ {} workspace(s) did not answer and are MISSING from this list: {}\n", missing.size(),
                           fmt::join(missing, ", "));
    const Json* cursors = json_obj(reply, "cursors");
    // The continuation needs an explicit false and a non-empty cursor object. Single quotes keep
    // the JSON together as one shell argument, in the form `creations_org_body` parses.
    if (json_bool(reply, "complete") == false && cursors && !cursors->empty())
        out += fmt::format("more: --cursor '{}'\n", terminal_safe(json_compact(*cursors)));
    return out;
}

// Both parameters are taken by value, so they stay valid in the coroutine while it is suspended.
asio::awaitable<Result<void>> creations_list_cmd(ParsedWords args, std::optional<std::string> query) {
    auto ctx = co_await artifact_context(args);
    if (!ctx) co_return fail(std::move(ctx.error()));
    std::optional<uint64_t> since;
    if (auto text = listing_flag(args, "since")) {
        // The clock is read once here, and an invalid text ends the command before the listing
        // request is made.
        auto threshold = since_ms(*text, now_ms());
        if (!threshold) co_return fail(std::move(threshold.error()));
        since = *threshold;
    }

    auto org = listing_flag(args, "org");
    std::expected<Json, RequestError> reply;
    if (org) {
        Json body = creations_org_body(args, query);
        // The threshold travels as a number in this body but as text in the workspace query. It is
        // not in the filter table, so each branch adds it separately.
        if (since) body["since"] = *since;
        reply = co_await collection_org_post(*ctx, *org, "creations", std::move(body));
    } else {
        QueryParams pairs = creations_query(args, query);
        if (since) pairs.emplace_back("since", std::to_string(*since));
        reply = co_await collection_get(*ctx, "creations_list", std::move(pairs));
    }
    if (!reply) co_return fail(std::move(reply.error()));
    if (args_has_flag(args.flags, "json")) co_return print_json_result(*reply);

    const Json* items = json_arr(*reply, "items");
    const bool none = !items || items->empty();
    // An empty workspace listing ends there, even when the reply names a next page.
    if (none && !org) co_return print_result(fmt::format("nothing published{}\n", match_suffix(query)));
    std::string out;
    // An empty organisation listing carries on to the footer, since workspaces that did not answer
    // or a further page may account for the gap.
    if (none) out = fmt::format("nothing published across {}{}\n", terminal_safe(*org), match_suffix(query));
    if (items)
        for (const Json& item : *items) out += creation_manifest_view(item);
    if (org) {
        out += feed_workspaces_scan(*reply);
    } else if (auto next = json_str(*reply, "next_cursor")) {
        out += fmt::format("more: tarn collection creations --cursor {}\n", terminal_safe(*next));
    }
    co_return print_result(out);
}

}  // namespace tarn::collection
