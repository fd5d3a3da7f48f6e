// The shared word splitter every command uses: positional words and flags (`--name value`,
// `--name=value`, a bare boolean `--name`, and `-w` for `--workspace`), the look-ups over its
// result, and two small scanners. Nothing here fails or prints: what a command does with a flag it
// does not expect is the flag check's business (base/suggest.hpp). Pure functions; thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarn {

// One flag as met on the command line: the name without its leading dashes, and its value (empty
// for a boolean flag). A flag given twice occurs twice.
using FlagPair = std::pair<std::string, std::string>;

// The words of a command split into positionals and flags, both in the order met.
struct ParsedWords {
    std::vector<std::string> positionals;
    std::vector<FlagPair> flags;
};

// Flag name -> value; a repeated flag keeps its last value.
using FlagMap = std::unordered_map<std::string, std::string>;

// The positionals and the flag map of `parse_cli_words`.
struct ParsedArgs {
    std::vector<std::string> positionals;
    FlagMap flags;
};

// The names that never take a value when written bare (`--json foo` is the flag json and the
// positional foo), in their stored order.
std::span<const std::string_view> boolean_flag_names();

// Splits `words`:
// - `--name=value` gives (name, value), for every name (`--json=x` gives (json, x));
// - `--name` is boolean (empty value) when the name is in the boolean list or in `extra_booleans`,
//   when it is the last word, or when the next word begins with "--"; else it takes the next word;
// - `-w` stands for `--workspace` (`-w=v`, `-w v`); it is boolean when it is last or the next word
//   begins with "-"; every other single-dash word (a lone "-", "-h", "-5") is a positional;
// - any other word is a positional.
// Values are kept as written (no trimming, unquoting or case folding).
ParsedWords cli_args_parse(std::span<const std::string> words,
                           std::span<const std::string_view> extra_booleans);

// `cli_args_parse` with no extra boolean names: the form most commands use.
ParsedWords cli_args_split(std::span<const std::string> words);

// The parser followed by the flag map.
ParsedArgs parse_cli_words(std::span<const std::string> words,
                           std::span<const std::string_view> extra_booleans = {});

// The session and machine clients' splitter: `parse_cli_words` with no extra boolean names, so
// only the shared boolean list decides whether a flag takes the next word.
ParsedArgs parse_cli_args(std::span<const std::string> words);

// Every value of every occurrence of the flag, in order, each split at ',', each piece trimmed of
// blanks, empty pieces dropped: `--tag a,b --tag c` gives a, b, c.
std::vector<std::string> flag_values(const ParsedWords& words, std::string_view name);
// The flag's last value when given and not empty, else `fallback`.
std::string flag_or_default(const ParsedWords& words, std::string_view name, std::string_view fallback);

// The value of the LAST flag with that name, or nothing.
std::optional<std::string> args_value_of(std::span<const FlagPair> flags, std::string_view name);
std::optional<std::string> args_value_of(const FlagMap& flags, std::string_view name);

// Whether the flag occurs at all (how a boolean flag is tested: its value is empty).
bool args_has_flag(std::span<const FlagPair> flags, std::string_view name);
bool args_has_flag(const FlagMap& flags, std::string_view name);

// The simple scanner some commands use instead of the parser: keeps every word not beginning
// with "--"; such a word is dropped and hides the word after it, unless it is the last word or the
// next word also begins with "--". It knows no boolean list and no "=" form.
std::vector<std::string> positional_words(std::span<const std::string> words);

// The session, machine and chat families' short flags: `-d`, `-m` and `-y` written as whole words
// become `--directory`, `--machine` and `--yes`; `-d=x` and `-dx` are left alone.
std::vector<std::string> expand_short_flags(std::vector<std::string> words);

// True when any word is "--help", "-h" or "help".
bool is_help_word(std::span<const std::string> words);

// True when any word is exactly "--help" or "-h" (the word "help" does not count).
bool args_have_help_flag(std::span<const std::string> words);

}  // namespace tarn
