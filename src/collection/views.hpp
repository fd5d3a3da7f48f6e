// The fixed texts and small transformations the collection and creations commands share: the
// listing row of one creation, the built-in post schema and cover style, the checks of a
// collection's audience settings, the visibility word turned into grants, the printed state of a
// creation's channel, and the name this user acts under. Nothing here sends a request; the views
// return their text so a command prints it in one write. Text that came from the service is
// escaped for the terminal here. Pure functions apart from `publish_actor` (environment, host
// name) and `flag_or_file` (one file read); thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::collection {

// Readers of the records the service sends, which may lack any member or carry one of another
// type: the member when it is an object, else an empty object; a text member escaped for the
// terminal, else `fallback` (written as given).
const Json& object_member(const Json& record, std::string_view key);
std::string shown_text(const Json& record, std::string_view key, std::string_view fallback = "");
// The text elements of an array member, each escaped (other elements skipped); none when the
// member is not an array.
std::vector<std::string> shown_texts(const Json& record, std::string_view key);

// The three-line listing row of one creation as the service lists it: a "⊘ " mark when its status
// is not "published", the title, kind and comment/like counts; the first line of the summary; the
// author, id, tags and a "(live-only)" mark for a creation that kept only its cover.
std::string creation_manifest_view(const Json& item);

// The schema a new collection asks of every post (`config.collection_schema`).
Json creation_schema();

// The cover style a new collection carries (`config.style`).
Json cover_prompt();

// Checks --audience, --submit and --review against their words (an absent or empty flag passes);
// the first bad one fails with "invalid --{flag} '{value}' — use one of: a | b".
Result<void> collection_audience(const ParsedWords& args);

// Turns a visibility word into grants, changing both objects in place (each made an object first
// when it is not one): "public"/"unlisted" grant "*" read and set `listed` true/false; any other
// word drops "*", "@" and every "org:" grant, grants "org:<id>" read for "org" with an
// organisation, and sets `listed` true. Grants of named users are never touched.
void collection_visibility(Json& permissions, Json& config, std::string_view word,
                           const std::optional<std::string>& org);

// Whether a creation's manifest turned comment routing off (`feedback` false or "off"); false for
// no artifact.
bool feedback_off(const Json* artifact);

// The count in decimal, or "?" when there is none.
std::string count_or_unknown(std::optional<uint64_t> count);

// The text of flag `name`: the contents of the file named by `--<name>-file` when that is
// non-empty (read bounded, as a regular file, and required to be UTF-8; a failure reads
// "read {path}: {why}"), else the flag's own non-empty value, else nothing.
Result<std::optional<std::string>> flag_or_file(const ParsedWords& args, std::string_view name);

// How old a stamp taken at `stamped_ms` reads at `now_ms`: "just now", "{n}m ago", "{n}h ago",
// "{n}d ago" (a stamp in the future is "just now").
std::string stamp_age(uint64_t stamped_ms, uint64_t now_ms);

// The four labelled lines of a creation's channel stamp (url, guardian, answers, as of), each
// indented by two spaces, the "as of" line saying it is a stamp and not a live reading.
std::string creation_channel_state(const Json& channel, uint64_t now_ms);

// Who is acting: the agent session's id (TARNKIT_SESSION_ID, when non-empty), else
// "<user>@<host>" with USER and the host name, each "unknown" when not available.
std::string publish_actor();

}  // namespace tarn::collection
