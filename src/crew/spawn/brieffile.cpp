/*
 * Obtains the text of a brief from a file or standard input and picks the single body to use among
 * the possible routes. read_body_file does the real reading of standard input and hands the result
 * to read_body_file_from, which holds the checks; the text it returns is meant to go into
 * resolve_body as `file_text`. Absence is a successful empty result, while unusable input is an
 * error.
 */
#include "crew/spawn/brieffile.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"

namespace tarn::crew::brieffile {

namespace {

// Reads to end of input, so on a terminal it waits until the user closes it. A failed read gives
// nullopt, which keeps it apart from input that was simply empty.
std::optional<std::string> read_all_stdin() {
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (std::cin.bad()) return std::nullopt;
    return text;
}

}  // namespace

Result<std::optional<std::string>> read_body_file_from(std::string_view flag_name, const std::optional<std::string>& value,
                                                       bool present, std::string_view verb,
                                                       const std::optional<std::string>& stdin_text) {
    // An absent flag is told apart from one given without a path: the first succeeds with nothing,
    // the second is refused.
    if (!present) return std::optional<std::string>();
    if (!value || trim(*value).empty())
        return failf("REFUSING: {0} was given with no path after it. NOTHING was {1}.\n  {0} <path>      (`-` reads "
                     "stdin)",
                     flag_name, verb);
    std::string body;
    if (*value == "-") {
        if (!stdin_text) return failf("REFUSING: {} - could not read stdin: {}. NOTHING was {}.", flag_name,
                                      "the read failed", verb);
        body = *stdin_text;
    } else {
        std::ifstream in(*value, std::ios::binary);
        if (!in) return failf("REFUSING: {} {} could not be read: {}. NOTHING was {}.", flag_name, *value,
                              std::strerror(errno), verb);
        std::ostringstream ss;
        // For an empty file this inserts nothing and sets the fail bit on `ss`, not on `in`. The
        // body stays empty and the whitespace check below refuses it.
        ss << in.rdbuf();
        if (in.bad()) return failf("REFUSING: {} {} could not be read: {}. NOTHING was {}.", flag_name, *value,
                                   "read error", verb);
        body = ss.str();
    }
    // Trimming serves the test only; the body goes back with its own leading and trailing
    // whitespace.
    if (trim(body).empty())
        return failf("REFUSING: {} {} is empty (or only whitespace). NOTHING was {} — a child with no brief has nothing "
                     "to work on, and filing one would spend its whole turn discovering that.",
                     flag_name, *value, verb);
    return std::optional<std::string>(std::move(body));
}

Result<std::optional<std::string>> read_body_file(std::string_view flag_name, const std::optional<std::string>& value,
                                                  bool present, std::string_view verb) {
    std::optional<std::string> in;
    // Standard input is consumed only when the value is exactly `-`, so a call with a real path
    // neither blocks on it nor takes input meant for something else.
    if (present && value && *value == "-") in = read_all_stdin();
    return read_body_file_from(flag_name, value, present, verb, in);
}

// Blank sources count as not given. File text is passed on as it is, while the flag's value and
// the positional words are trimmed. Two sources are refused even when their texts are equal.
Result<std::string> resolve_body(const std::optional<std::string>& flag_value, std::string_view flag_name,
                                 const std::optional<std::string>& file_text, std::string_view file_flag_name,
                                 std::string_view positional, std::string_view verb) {
    std::vector<std::pair<std::string, std::string>> given;
    if (file_text && !trim(*file_text).empty()) given.emplace_back(file_flag_name, *file_text);
    if (flag_value && !trim(*flag_value).empty()) given.emplace_back(flag_name, trim(*flag_value));
    if (!trim(positional).empty()) given.emplace_back("positional", trim(positional));
    // No body at all is a success with an empty string, leaving it to the caller whether one is
    // required.
    if (given.empty()) return std::string();
    if (given.size() == 1) return given.front().second;
    std::string lines;
    for (const auto& [name, text] : given) {
        // Each source is previewed up to 160 characters, cut on a character boundary; a text of
        // 161 gets the ` …` mark, one of 160 does not.
        const bool long_text = utf8_length(text) > 160;
        lines += fmt::format("  {:<13} {}{}\n", name, utf8_prefix(text, 160), long_text ? " …" : "");
    }
    // The order in which `given` was filled sets the precedence named here: file, then flag, then
    // positional.
    return failf("REFUSING: a brief was given MORE THAN ONE WAY — NOTHING was {}.\n{}`{}` is what this would have "
                 "used, so the other(s) would have been dropped in silence. Pass one of them.",
                 verb, lines, given.front().first);
}

}  // namespace tarn::crew::brieffile
