// The vocabulary of `tarn issue`: its verbs and the flags each accepts, the flags that take a
// value, the crew plane's flags it refuses by name, the answer to an unknown verb, the flag check
// of one verb, and the small readers every verb body uses over its command words. Also the two
// checks the dispatcher makes before a verb runs: whether a root has a backlog, and which named
// sessions must exist. Pure functions except `backlog_dir_usable`, which lists one directory;
// thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/suggest.hpp"

namespace tarn::issue {

// One row of the verb table: a verb and the flags it takes besides `--json`.
struct IssueVerbRow {
    std::string_view verb;
    std::span<const std::string_view> flags;
};

// The 23 rows, in the order verbs are named back to the user.
std::span<const IssueVerbRow> issue_verb_rows();
// The 24 verb words of the "All verbs" list: the rows' verbs and "help", sorted.
std::span<const std::string_view> issue_verb_words();
std::span<const std::string_view> issue_value_flags();
std::span<const std::string_view> crew_plane_flags();
// The verbs that read an existing backlog (`add`, `guide` and `help` do not).
bool issue_backlog_verb(std::string_view verb);
// The verbs whose `--session`/`--to` must name a session that exists.
bool issue_session_ref_verb(std::string_view verb);
// (verb, flag) pairs accepted only because they name the default.
std::span<const std::pair<std::string_view, std::string_view>> default_naming_flags();

bool issue_help_word(std::string_view word);
bool issue_value_flag(std::string_view flag);
// The row's flags plus "--json", sorted by bytes; nothing for a verb without a row.
std::optional<std::vector<std::string>> issue_verb_accepted(std::string_view verb);
// The verbs whose row holds the flag, in row order.
std::vector<std::string> issue_verbs_taking_flag(std::string_view flag);
// What an unknown flag's refusal adds: the orphaned and note hints and the crew plane's note.
std::string issue_flag_hint(std::string_view flag);
// "Unknown: tarn issue {word}." with the nearest verbs or the pointer to `add`, then all verbs.
std::string issue_verb_dispatch(std::string_view word);

// The check of a verb with a row; nothing for a verb without one.
std::optional<FlagRules> issue_flag_rules(std::string_view verb);

// Readers over one verb's command words.
std::vector<std::string> issue_positionals(std::span<const std::string> words);
bool args_have_flag(std::span<const std::string> words, std::string_view flag);
std::optional<std::string> args_next_after(std::span<const std::string> words, std::string_view flag);
// Every occurrence's value, in order (a repeatable flag).
std::vector<std::string> flag_values(std::span<const std::string> words, std::string_view flag);

// `--session` then `--to`: the (flag, trimmed value) of each first occurrence whose value is not
// empty, "me" or ".".
std::vector<std::pair<std::string, std::string>> session_ref_values(std::span<const std::string> words);
// The session lookup's error says the session does not exist, rather than that some machine could
// not be asked.
bool error_is_session_unknown(std::string_view error);

// `<root>/.tarnkit` can be listed and holds at least one entry.
bool backlog_dir_usable(const std::filesystem::path& root);

}  // namespace tarn::issue
