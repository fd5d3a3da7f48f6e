// The reading and layout helpers the `tarn org` views share: members of a reply read by name (a
// member of the wrong type counts as absent) and columns padded by characters, not bytes.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/args.hpp"
#include "base/json.hpp"

namespace tarn::workspace {

// The member when it is a string (on an object), else nothing.
std::optional<std::string> org_text(const Json& row, std::string_view key);

// The member when it is an array, else an empty array.
Json org_array(const Json& reply, std::string_view key);

// Pads on the right to `width` characters; a longer text is kept whole.
std::string org_pad(std::string_view text, size_t width);

// Whether the word is one of `words` (compared exactly).
bool org_word_in(std::string_view word, std::initializer_list<std::string_view> words);

// A listing's output: with --json the one-member object {key: rows} as one compact line, else `text`
// of the rows.
void org_print_rows(std::string_view key, Json rows, const FlagMap& flags,
                    const std::function<std::string(const Json&)>& text);

}  // namespace tarn::workspace
