// `tarn channel <verb> …`: the owner's and the agent's command for the channels of one folder.
// This module holds the dispatcher (verbs and aliases, the flags each verb accepts, help and the
// refusals of unknown verbs and flags), the resolution of the `<channel>` word most verbs share,
// and the small text helpers several verbs print with. The verbs themselves live beside it.
// Everything runs in the short-lived command process; nothing here is shared between threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/result.hpp"
#include "channel/record.hpp"

namespace tarn::channel {

// The folder whose channels a verb manages and the session the command runs in.
struct ChannelContext {
    std::filesystem::path folder;
    std::optional<std::string> session_id;
};

// TARNKIT_SESSION_DIR when set and not empty, else the working directory, else "."; the session
// from TARNKIT_SESSION_ID when set and not empty.
ChannelContext chancli_context_from_env();

// The words after `channel`, the raw words and the context: checks the verb's flags, then runs it.
boost::asio::awaitable<Result<void>> channel_command(std::vector<std::string> words, ChannelContext context);

// The command table's entry: `channel_command` with the context of the environment.
boost::asio::awaitable<Result<void>> channel_cli_command(std::vector<std::string> words);

// The help text, printed unchanged by the empty verb, `help`, `--help` and `-h`.
std::string_view chancli_help_text();

// The verb name an alias stands for ("ls" -> "list"); the word itself when it is no alias.
std::string_view chancli_verb_name(std::string_view word);

// The flags a verb accepts (its canonical name), or nothing when the verb has no row in the flag
// table (its flags are not checked).
std::optional<std::vector<std::string>> chancli_verb_flags(std::string_view verb);

// The note appended to a refused flag: the other verbs that accept it, in flag-table order, and
// for `create --name` the reminder that the label is positional. Empty when neither applies.
std::string chancli_flag_of_hint(std::string_view verb, std::string_view flag);

// The channel a `<channel>` word names in the folder's store: by id, else by a label only one
// channel carries. Refuses a missing word, a word whose file is broken (with the file's reason)
// and a word that names nothing.
Result<ChannelRecord> chancli_resolve_channel(const std::filesystem::path& folder, std::optional<std::string_view> word);

// Every value of a repeatable flag `--name`, in order, from the raw words.
std::vector<std::string> chancli_repeated_flag_values(std::span<const std::string> raw, std::string_view name);

// The text on standard output, with every control character that came in it (callers' messages,
// names and reasons are strangers' words) written as visible escapes; a failed write says so.
Result<void> chancli_print(std::string_view text);
// JSON on standard output as it is: its strings are escaped already and its readers are programs.
Result<void> chancli_print_json(std::string_view json);

// The age of `time_ms` at `now_ms` ("unknown", "42s", "5m", "3h 12m", "2d 4h"); a future time is 0s.
std::string chancli_age_text(uint64_t time_ms, uint64_t now_ms);

// One line on who answers the channel's calls.
std::string chancli_scope_text(const ChannelRecord& record);

enum class GuardianState { off, armed_not_in_force, in_force };
GuardianState chancli_guardian_state(const ChannelRecord& record);
// The guardian's one-line summary.
std::string chancli_guardian_text(const ChannelRecord& record);

// The text of the file named by `--<name>-file` when given, else `--<name>`'s value, else nothing;
// neither counts when its value is empty. A file that cannot be read fails "--<name>-file <path>: …".
Result<std::optional<std::string>> chancli_text_or_file_flag(const FlagMap& flags, std::string_view name);

}  // namespace tarn::channel
