// Quoting a text as one POSIX shell word, for the scripts and command lines tarn writes for a shell.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tarn {

// The text between single quotes, each single quote inside written as '\'' (close the quote, an
// escaped quote, reopen); nothing else needs escaping inside single quotes.
std::string shell_single_quote(std::string_view text);
// The text as it is when every byte is one a shell reads literally in a word (letters, digits and
// `_ . / @ % + = : , -`, and not empty), else single-quoted: names printed inside commands to paste.
std::string shell_word(std::string_view text);

}  // namespace tarn
