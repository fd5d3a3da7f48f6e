// The condensed forms of an issue: the text row of a listing, the JSON row of list and search
// replies, and the oracle view the work loop reads for paused and just-closed issues. Pure
// functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "issue/storage/record.hpp"

namespace tarn::issue {

struct IssueOracleView {
    std::string id, title, status;
    std::optional<std::string> closed, question, evidence;
};

std::string issue_list_row(const Issue& issue);
Json issue_list_json_row(const std::vector<Issue>& issues);
std::string clip_chars(std::string_view text, size_t limit);
Json clip_json(std::string_view text, size_t limit);
IssueOracleView issue_oracle_view(const Issue& issue);
// The non-blank `text` members of the "text" elements, in order.
std::vector<std::string> text_blocks(const Json& content);

}  // namespace tarn::issue
