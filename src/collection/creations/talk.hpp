// Readers answering a creation: `comment` adds a comment (a reply with --reply-to) and routes it
// as a letter to the inbox of the session that published the creation, unless the creation or its
// collection turned that off; `react` (alias `like`) adds or removes the caller's like and reports
// the count; `feedback` turns the routing on or off for one creation. Comments and likes are child
// artifacts of the creation's collection. A comment is never undone because its routing failed:
// routing problems become a line of output, not the verb's error.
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

// The letter body routed to the publishing session: who commented (`author`), on which creation,
// the comment, and where the discussion continues.
std::string comment_letter_body(std::string_view author, std::string_view title, std::string_view id,
                                std::string_view comment);

// The like line: "liked"/"unliked", the id, the count, "  (already so)" when nothing changed.
std::string reaction_line(std::string_view id, bool mine, uint64_t count, bool changed);

// `tarn creations comment <creationId> "…" [--body "…"] [--reply-to <commentId>] [--json]`.
boost::asio::awaitable<Result<void>> comment_verb(const ParsedWords& args);
// `tarn creations react <creationId> [--remove|--unlike|--undo] [--json]` (also `like`).
boost::asio::awaitable<Result<void>> react_verb(const ParsedWords& args);
// `tarn creations feedback <creationId> --off|--on`.
boost::asio::awaitable<Result<void>> feedback_verb(const ParsedWords& args);

}  // namespace tarn::collection
