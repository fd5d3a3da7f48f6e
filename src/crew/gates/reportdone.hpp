// `tarn feature report` and `tarn feature done`: the two verbs a child runs inside its own tree to
// tell its lead something. `report` sends one line of progress or a blocker, its full text kept on
// the child's bound issues or, with none, in a spill file in the child's folder. `done` runs the
// child's done gate when it has an oracle, records that the child reported done, and sends its
// lead the merge-request (or done-request) with the evidence. Runs in the command process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::crew {

boost::asio::awaitable<Result<void>> feature_report(std::string text, bool blocker);
boost::asio::awaitable<Result<void>> feature_done(std::optional<std::string> summary, std::optional<std::string> evidence,
                                                  std::optional<std::string> not_run);

// The report line: where the full text is, the text's first non-blank line cut to 200 characters,
// and how much was not repeated.
std::string report_line(std::string_view text, const std::vector<std::string>& ids, const std::optional<std::string>& spill);

}  // namespace tarn::crew
