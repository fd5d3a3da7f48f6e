// Refusing what a command does not understand, before it touches anything, and saying what it
// would have accepted: the set of accepted flags and its check, the did-you-mean suggester, the
// "unknown command" message and the answer for an unknown sub-command of a family.
// Pure functions except `unknown_subcommand`, which writes to standard error; thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tarn {

// What one command accepts. Build it with `flag_rules_new`, then replace any of the three
// behaviours a command needs (a null function means the default).
struct FlagRules {
    // Shown at the start of every refusal, as the command wants to be called ("tarn update").
    std::string command;
    // Flag words with their leading dashes ("--json").
    std::vector<std::string> accepted;
    // True when the flag consumes the next word as its value. Default: false for every flag.
    std::function<bool(std::string_view flag)> takes_value;
    // The names of other commands that accept an unknown flag. Default: none.
    std::function<std::vector<std::string>(std::string_view flag)> elsewhere;
    // A further text appended to an unknown-flag refusal. Default: empty.
    std::function<std::string(std::string_view flag)> extra_note;
};

FlagRules flag_rules_new(std::string command, std::vector<std::string> accepted);

// Checks the command's words (after the command and sub-command words). A lone "--" ends the
// check; words not beginning with "--" pass. Refuses, with a message ending in "Nothing was
// written." and naming what would have been accepted: an unknown flag (with a did-you-mean or the
// commands it belongs to), an accepted value flag written as `--flag=value`, and a value flag with
// nothing after it.
Result<void> flag_rules_check(const FlagRules& flags, std::span<const std::string> words);

// The candidate closest to `word` (trimmed, compared without case), or nothing: nothing as well
// when the word equals a candidate apart from case. The edit budget grows with the word's length
// (0 up to 2 characters, 1 up to 5, 2 up to 10, else 3); a candidate the word is a prefix of (or
// the reverse) counts as one edit when the lengths differ by at most max(2, budget). Ties go to
// the shorter candidate, then the one that sorts first. The winner is returned as listed.
std::optional<std::string> suggest_closest(std::string_view word, std::span<const std::string_view> candidates);

// "unknown {kind} '{word}' — did you mean `tarn {prefix}{suggestion}`?  ({help} for all)", or
// without a suggestion "unknown {kind} '{word}' (try {help})".
std::string unknown_word_message(std::string_view kind, std::string_view word, std::string_view prefix,
                                 std::span<const std::string_view> candidates, std::string_view help_hint);

// The answer for `tarn <family> <sub>` when the family has no such sub-command: writes
// "Unknown <family> command: <sub>" to standard error, then (for the families whose usage text
// lists their verbs: session, manage, sandbox, service, skills, library, provider) up to three
// verbs read from `usage_text` as a did-you-mean, runs `print_usage`, and returns the error
// "unknown <family> command: <sub>" for the dispatcher to print.
Error unknown_subcommand(std::string_view family, std::string_view sub, std::string_view usage_text,
                         const std::function<void()>& print_usage);

// The verbs `unknown_subcommand` would suggest for `sub` (at most three, best first).
std::vector<std::string> subcommand_suggestions(std::string_view family, std::string_view sub,
                                                std::string_view usage_text);

// Optimal-string-alignment distance over Unicode characters: insertions, deletions,
// substitutions and swaps of two adjacent characters each cost 1.
size_t osa_distance(std::u32string_view a, std::u32string_view b);

// UTF-8 to characters (an invalid byte becomes U+FFFD) and full lower-casing of characters.
std::u32string utf8_chars(std::string_view s);
std::u32string lower_chars(std::u32string_view s);
// A letter or a number of any script (the C.UTF-8 tables).
bool is_alnum_char(char32_t c);

}  // namespace tarn
