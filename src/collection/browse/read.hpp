// Reading one creation: `read` prints its manifest (with --comments its comments, with --format md
// its post.md as Markdown, the view written for agents) and `files` lists what its bundle ships,
// marking the human view (index.html) and the agent view (post.md). Reads only. The text builders
// are pure; the verbs make their requests one after another and print once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::collection {

// The text view of a creation record; with `comments` (an array) the comment block follows.
// `now_ms` dates the stamp of a channel the creation carries.
std::string creation_read_view(const Json& record, const Json* comments, uint64_t now_ms);

// The Markdown view: title, summary, tags, cites and live address, then `post_md` when it is not
// blank, else the line saying the post ships no post.md.
std::string creation_markdown(const Json& record, std::string_view post_md);

// The file table of a creation (`files` as the service lists them) and how to fetch one.
std::string creation_files_view(std::string_view id, const Json& files);

// `tarn creations read <creationId> [--comments [--limit N]] [--format md] [--json]`.
boost::asio::awaitable<Result<void>> creation_read(const ParsedWords& args);

// `tarn creations files <creationId> [--json]`.
boost::asio::awaitable<Result<void>> creation_files(const ParsedWords& args);

}  // namespace tarn::collection
