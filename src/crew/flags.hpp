// The crew verbs' flag table and the readers over a verb's argument list: which flags take a value
// (one table, also the arity table for positionals), which one may repeat, the refusals of a
// repeated or comma-joined value, and the fence operation of the four fence flags. Names are
// compared by equality, never by prefix. Pure functions over constant data; thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tarn::crew {

using Args = std::span<const std::string>;
using Names = std::initializer_list<std::string_view>;

// One alias group of a value flag: every spelling of one flag.
using FlagGroup = std::span<const std::string_view>;

// The value-taking flags, one group per flag, in table order.
std::span<const FlagGroup> value_flags();
// The flags whose every value is used (`--issue` alone).
std::span<const std::string_view> repeatable_value_flags();

// The group holding `name`, or nothing.
std::optional<FlagGroup> value_flag_group(std::string_view name);
bool is_value_flag(std::string_view name);
// Every spelling of every value flag, flattened in table order.
std::vector<std::string_view> value_flag_names();
bool group_is_repeatable(FlagGroup group);

// The argument after the first one that is one of `names`; nothing when there is none.
std::optional<std::string> flag(Args args, Names names);
// Every argument after an occurrence of one of `names`, in order; each value is consumed, so
// `--issue --issue` yields one value, the text `--issue`.
std::vector<std::string> flag_all(Args args, Names names);
// Whether any argument is one of `names`.
bool has(Args args, Names names);
// The words that are neither a flag nor the value after a value flag.
std::vector<std::string> positionals(Args args);

// A value flag given more than once (when not repeatable) is refused, naming the form typed first
// and every value.
Result<void> refuse_repeated_value_flags(Args args);
// A repeatable flag whose value holds a comma and no white space is refused, with the command
// that passes each item as its own occurrence.
Result<void> refuse_separator_joined_value_flags(Args args);
// The non-empty items of a comma-joined value, each written "<flag> <item>".
std::vector<std::string> separated_values(std::string_view flag, std::string_view value);

enum class FenceOp { Replace, Add, Remove, AddNew };

struct FenceChoice {
    std::optional<std::string> value;  // none when no fence flag was given
    FenceOp op = FenceOp::Replace;
};

// At most one of `--area`, `--area-add`, `--area-rm`, `--area-new`; two or more are refused.
Result<FenceChoice> resolve_fence_op(const std::optional<std::string>& area, const std::optional<std::string>& add,
                                     const std::optional<std::string>& rm, const std::optional<std::string>& add_new);

}  // namespace tarn::crew
