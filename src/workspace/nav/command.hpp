// `tarn nav` (also `tarn navigator`): drives a browser attached to the workspace. Each verb is one
// call of one method of the browser's service (browsers.hpp chooses the browser and makes it); this
// module reads the words, builds the request and prints the reply. Words are checked before any
// network use, so a mistyped mode or action costs nothing. What the browser does with a request
// (how it renders a page as text, numbers elements, stores site notes) is its own business: only
// what is sent and what is read back is fixed here. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::workspace {

// The help page, ending with the navigator's install address and a line break.
std::string nav_help_text();

// The words after `nav` split as the command reads them: `-b` is `--browser`, `-o` is `--out`,
// and `--id` takes no value.
ParsedArgs nav_words(std::vector<std::string> words);

// One browser method and its argument, built from the words before anything is called.
struct NavRequest {
    std::string method;
    Json params;
};
// The request of a browser verb (pages … info), or the verb's usage or value refusal. Reads the file
// named by an `@file` code or note body.
Result<NavRequest> nav_request(const ParsedArgs& args);

// How `pages` and `read` print a reply as text.
std::string nav_pages_text(const Json& reply);
std::string nav_read_text(std::string_view page, const Json& reply);

boost::asio::awaitable<Result<void>> nav_command(std::vector<std::string> words);

}  // namespace tarn::workspace
