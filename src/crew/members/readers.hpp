// Small readers every crew verb shares: who the acting lead is, which issues a brief or a binding
// names, the directory a child works in, a crew record's oracle, the one-line base-and-work
// summary, and the text helpers used when a stop hook is filled in. Pure functions (the lead
// reads one environment variable); thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::crew {

// The `--lead` value when not empty, else TARNKIT_SESSION_ID when set and not empty.
Result<std::string> require_lead(const std::optional<std::string>& explicit_lead);

// Every "#" followed by exactly four ASCII digits, as the digits, in order, without repeats.
std::vector<std::string> issue_ids_in(std::string_view brief);

struct SubjectIds {
    // The ledger binds `ids`; `label_names` are the brief's ids when they differ from them.
    struct Ledger { std::vector<std::string> ids, label_names; };
    struct Brief { std::vector<std::string> ids; };
    struct Silent {};
    std::variant<Ledger, Brief, Silent> v;
};
SubjectIds subject_ids(const std::optional<std::string>& brief,
                       const std::vector<std::pair<std::string, std::string>>& bound);
// "#<id>" each, joined by ", ".
std::string render_ids(const std::vector<std::string>& ids);

namespace childmode {
// The crew record's "worktreePath", else its "directory", else `dir`; each only when non-empty.
std::string child_directory(const Json& crew, std::string_view dir);
}  // namespace childmode

// The record's `oracle` when it is text and not blank after trimming, trimmed.
std::optional<std::string> crew_oracle(const Json& crew);
bool non_blank(const std::optional<std::string>& s);
// Every "'" written "'\''", so the text can stand between single quotes in a POSIX shell word.
std::string sh_single_quote_body(std::string_view text);
// Whether the compact JSON text of `value` differs from `text`.
bool json_text_differs(const Json& value, std::string_view text);
// "<described base> — <n> committed on the branch, <m> uncommitted".
std::string base_and_work_line(std::string_view described_base, size_t commits, size_t uncommitted);

}  // namespace tarn::crew
