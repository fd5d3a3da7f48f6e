// `tarn workspace prompt` (alias `system-prompt`): the system prompt every new agent session of a
// workspace inherits, kept in the workspace's shared document `workspace-settings`. Reads it, and
// replaces or clears it with a merge patch that also counts the change (`promptRevision`) and
// records when and by whom. The document service decides who may write (owners and admins); this
// command only explains its refusal. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::account {

// The text `set` stores: `--text` when given, else the operands after `set` joined by one blank;
// trimmed. Empty is a usage error.
Result<std::string> prompt_set_text(const ParsedWords& words);

// The merge patch of a change: `systemPrompt` (null clears), `promptRevision` one above the stored
// one (held at the largest value; 1 when none is stored), `promptUpdatedAt`, `promptUpdatedBy`
// (the token's `sub`, else "unknown").
Json prompt_patch(const Json& stored, const std::optional<std::string>& text, int64_t now_secs,
                  std::string_view token);

// The parsed words after `prompt` (the verb first, when there is one).
boost::asio::awaitable<Result<void>> prompt_command(ParsedWords words);

}  // namespace tarn::account
