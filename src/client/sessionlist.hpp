// `tarn session list` (`ls`): every session of the workspace, from every machine at once, as a
// report or a JSON array. A machine that did not answer is named, never shown as empty.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::client {

// The three views of a session command line every verb receives.
struct SessionWords {
    std::vector<std::string> words;        // after `session`, short flags expanded
    std::vector<std::string> positionals;  // the verb first
    FlagMap flags;
};

// The filters of a listing; machine and grep trimmed and lower-cased, empty ones absent.
struct ListFilters {
    std::optional<std::string> machine;
    bool active = false;
    std::optional<std::string> grep;
};

// What the report prints, from the gathered rows (machines in roster order) and the machines that
// did not answer and are still PRESENT; `terminal` caps an undecided listing at 40 rows.
std::string session_list_report(const std::vector<Json>& rows, const ListFilters& filters,
                                const std::vector<std::string>& missing, const FlagMap& flags, bool terminal,
                                uint64_t now_ms);
// The kept rows (the filters applied).
std::vector<Json> filter_session_rows(const std::vector<Json>& rows, const ListFilters& filters);

boost::asio::awaitable<Result<void>> session_list(const SessionWords& w);

}  // namespace tarn::client
