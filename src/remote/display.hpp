// How the client names a session or a machine to a person: the display title, the handle a
// session can be addressed by, a machine's display name, when a title was set, compact ages, and
// the one-line row of a session that every listing shares. Pure functions over the JSON the
// machines report; a missing or malformed field falls through to the next source. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"

namespace tarn::remote {

std::optional<std::string> nonempty_str_field(const Json& object, std::string_view key);

// customTitle, else summary.text (both trimmed), else the last component of `path` (else of the
// fallback path), else "untitled".
std::string session_display_title(const Json& metadata, std::optional<std::string_view> fallback_path);
// "<project slug>:<friendlyName>", or the bare friendlyName; nothing without a friendlyName.
std::optional<std::string> session_handle(const Json& metadata);
std::string machine_display_name(const Json& record);
// summary.updatedAt when the displayed title is the summary's text.
std::optional<uint64_t> title_set_time(const Json& metadata, std::optional<std::string_view> fallback_path);
std::string format_age(uint64_t ms);
std::string format_age_ago(uint64_t ms);
std::string code_span(std::string_view text);

// metadata.touching trimmed, when not blank.
std::optional<std::string> session_touching(const Json& row);
// " (machine=m, active, grep=t)" of the filters given; empty without filters.
std::string list_filter_note(std::optional<std::string_view> machine, bool active, std::optional<std::string_view> grep);
bool stdout_is_terminal();

// "  <id> · <title part> — <state> · <agent> · <path>[ · touching <dirs>]", judged at `now_ms`.
std::string session_row_line(const Json& row, uint64_t now_ms);

// The activity word of a host's row for the session and its idle time: "unknown" without a row or
// one not `found`; an "idle" row without `idleMs` is "mid-turn", "no-process" or "unknown" by its
// `midTurn`.
std::pair<std::string, std::optional<uint64_t>> activity_word_of_row(const Json* row);

}  // namespace tarn::remote
