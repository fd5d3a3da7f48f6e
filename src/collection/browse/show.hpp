// Seeing which collections exist and what one asks of its authors: `show` prints one collection
// (title, reference, cover and style, the instructions for authors, the shape a post must have and
// the command that publishes into it), `list` the workspace's collections or, with --org, those
// visible across an organisation with a footer saying how much of it answered. Reads only. The
// text builders are pure; the verbs make their requests one after another and print once.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::collection {

// The view of one collection record; `slug` is the name as the user typed it (the title's
// fallback and the publishing hint repeat it).
std::string collection_view(const Json& record, std::string_view slug);

// The rows of a collection listing: icon, short alias, creation count and (workspace listing) the
// awaiting-review count or (organisation listing, `across_org`) the workspace, then the title and
// the description's first line.
std::string collection_rows(const Json& items, bool across_org);

// `tarn collection show <slug> [--json]`.
boost::asio::awaitable<Result<void>> collection_show(const ParsedWords& args);

// `tarn collection list [--org <org>] [--json]`.
boost::asio::awaitable<Result<void>> collection_list(const ParsedWords& args);

}  // namespace tarn::collection
