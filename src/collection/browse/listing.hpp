// The creations listing: one workspace's creations narrowed by collection, kind, tag, author,
// thread, citation, status, order and age, or searched by a query; with --org the same across every
// workspace of an organisation the caller belongs to. The two paging styles of the service meet
// here: one opaque `next_cursor` for a workspace, an object of per-collection cursors for an
// organisation, which the footer hands back to the user whole. Pure apart from
// `creations_list_cmd`, which makes one request and prints; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "collection/artifact/client.hpp"

namespace tarn::collection {

// The query of a workspace listing: ("q", query) when there is a query (even an empty one); else
// ("collection", the word after the verb) when no --collection/--in/--to is given; then every
// listing flag with a non-empty value in a fixed order (--collection, --in, --to as "collection",
// --kind, --tag and --tags as "tags", --author, --thread, --cites, --status, --order, --cursor,
// --limit). Flags that share a key each add a pair.
QueryParams creations_query(const ParsedWords& args, const std::optional<std::string>& query);

// The body of an organisation listing from the same pairs: `limit` as a number (left out when it is
// not one), `cursor` left out, every other pair a text member (a repeated key keeps its first place
// and its last value); a --cursor that parses as a JSON object becomes `cursors`.
Json creations_org_body(const ParsedWords& args, const std::optional<std::string>& query);

// The epoch-milliseconds threshold of a --since text at `now_ms`: digits alone are epoch
// milliseconds; a number followed by s, m, h or d reaches that far back (0 before 1970).
Result<uint64_t> since_ms(std::string_view text, uint64_t now_ms);

// The coverage footer of an organisation listing: how many of its workspaces were asked, which did
// not answer, and the --cursor that continues every collection where it stopped.
std::string feed_workspaces_scan(const Json& reply);

// Lists creations (or, with a query, searches them) and prints the rows and footers, or with
// --json the service's reply. Needs a workspace even for an organisation listing. Errors: the
// credentials, an invalid --since (nothing sent), the request.
asio::awaitable<Result<void>> creations_list_cmd(ParsedWords args, std::optional<std::string> query);

}  // namespace tarn::collection
