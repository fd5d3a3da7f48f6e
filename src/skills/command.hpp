// `tarn skills`: lists, removes, syncs and reports the skills installed on this computer, searches
// the skill library (or kesto) and installs from the library; `publish` is refused with where
// publishing really goes. Prints to standard output; the error is the message the front end
// prints. No state; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tarn::skills {

std::string_view skills_usage_text();

// How the shipped files in a skills directory compare with this build's texts, each list of
// "<skill>/<path>" in the family's order: missing (absent or unreadable), stale (an untouched
// copy of an older build's text: it equals what its marker recorded) and edited (anything else
// that differs). Edited files alone do not make the state DRIFT.
struct ShippedState {
    size_t current = 0;
    std::vector<std::string> missing;
    std::vector<std::string> stale;
    std::vector<std::string> edited;
    bool ok() const { return missing.empty() && stale.empty(); }
};
ShippedState shipped_state(const std::filesystem::path& dir);

// The agent's credential as `tarn skills status` words it: the API key when one is set, else what
// `<home>/.claude/.credentials.json` says about its expiry at `now_ms`. An expiry at or before
// the end of 2019 cannot be milliseconds of a real login (it is seconds), so it is unreadable,
// not expired.
std::string claude_auth_text(const std::optional<std::string>& api_key, const std::filesystem::path& home,
                             uint64_t now_ms);

boost::asio::awaitable<Result<void>> skills_command(std::vector<std::string> words);

}  // namespace tarn::skills
