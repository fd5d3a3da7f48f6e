// One issue of a project's backlog as a record, and its file form: a header of `key: <JSON>` lines
// between two "---" lines, then a free-text body. Also the status words, the time stamps of the
// issue plane, and the JSON form handed to callers. Pure functions; thread-safe; no file access.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace tarn::issue {

struct Issue {
    std::string id;
    std::string title;
    std::string status = "ready";
    std::string scope = "session";
    std::vector<std::string> labels;
    std::optional<Json> verify;
    std::string disposition = "inline";
    bool triaged = false;
    std::optional<std::string> branch, session, owner, original;
    std::string created;
    std::optional<std::string> closed, closed_by, closed_via;
    std::optional<Json> question;  // an object when present
    std::optional<std::string> answer, blocked;
    std::vector<Json> revisions;
    std::optional<std::string> body;
};

// The header keys in the order they are written.
inline constexpr std::array<std::string_view, 20> kIssueKeys = {
    "id",     "title",     "status",     "scope",    "labels", "verify",  "disposition",
    "triaged", "branch",   "session",    "owner",    "original", "created", "closed",
    "closed_by", "closed_via", "question", "answer", "blocked", "revisions"};

std::string issue_render(const Issue& issue);
// Nothing when the text is not an issue (no opening "---", or no `id` key).
std::optional<Issue> issue_parse(std::string_view text);
// The key's value as the file holds it; null for an unknown key.
Json issue_field_json(const Issue& issue, std::string_view key);
// The twenty keys (with `revisions` as a count); with `full`, `body` and `revisionBodies` when present.
Json issue_to_json(const Issue& issue, bool full);

// "ready", "in_progress", "paused" or "archived" for a known status or lifecycle word.
std::optional<std::string> issue_status_word(std::string_view word);
std::string issue_status_normalize(std::string_view word);
// Neither archived nor paused.
bool issue_is_open(std::string_view status);

// UTC with milliseconds: "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string now_iso();

// The file-name word an id names: one or more of [A-Za-z0-9_-], an all-digit id zero-filled to
// four digits. Nothing for anything else ("../x", "a/b", "", "x.md"), so a request never names a
// file outside the issue folders.
std::optional<std::string> issue_id_word(std::string_view id);

// The follow-up block appended to a body.
std::string followup_body(const std::optional<std::string>& body, std::string_view text, std::string_view stamp);

}  // namespace tarn::issue
