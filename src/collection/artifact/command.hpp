// `tarn artifact` (also `tarn art`): the verb table, its help, the rules the verbs share (the
// artifact id argument, the manifest argument, output on standard output with "# " comment lines
// on standard error) and the catalogue verbs. Each verb resolves its context first, then reads
// its own arguments, then sends its requests one at a time; a failed request is the command's
// error and nothing is printed on standard output. Thread-safe: a run shares nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::collection {

namespace asio = boost::asio;

// The words after `artifact`/`art`; success, or the error the front end prints.
asio::awaitable<Result<void>> artifact_command(std::vector<std::string> words);

// The help text (also what `tarn artifact --help` prints).
std::string_view artifact_help();

// The artifact id: the positional word at `index`, else --artifact, else --id, trimmed of blanks;
// the error `usage` as the whole message when none of them is given.
Result<std::string> artifact_id_arg(const ParsedWords& words, size_t index, std::string_view usage);

// --manifest (a non-empty value, as JSON), else --manifest-file (a non-empty value, a file read
// whole as UTF-8 and parsed), else nothing. Any JSON value is accepted.
Result<std::optional<Json>> manifest_arg(const ParsedWords& words);

// Writes the text to standard output; a result that could not be written is the command's error.
Result<void> print_result(std::string_view text);
// The value as two-space JSON and a newline, through print_result.
Result<void> print_json_result(const Json& value);

}  // namespace tarn::collection
