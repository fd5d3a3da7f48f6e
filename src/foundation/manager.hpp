// The small helpers the `tarn manage` reports are built from: the parser of the count options,
// the registry of routers and the list `tarn manage routers` prints, the activity buckets of the
// survey rows and their counts, the age column and the cutting of a text to a column width.
// Pure functions apart from `routers_help_print`; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tarn {

// The value of a count option (`--limit`, `--top`): nothing when none was given or it is empty
// (the caller's default applies), else an unsigned decimal number that fits 64 bits with at most
// one leading '+' and nothing else. Error: "'<text>' is not a number".
Result<std::optional<uint64_t>> count_option_parse(const std::optional<std::string>& text);

// One router: its name (what `--router` takes) and a one-line description.
struct RouterEntry {
    std::string name;
    std::string description;

    bool operator==(const RouterEntry&) const = default;
};

// The name of the router used when none is asked for.
inline constexpr std::string_view kDefaultRouter = "heuristic";

// The registered routers, in registry order.
std::vector<RouterEntry> router_list();
// The router list as `tarn manage routers` prints it (the default one marked " (default)").
std::string routers_help_text();
// Writes routers_help_text to standard output.
void routers_help_print();

// Where a session stands in the survey, in the order the reports list them.
enum class SurveyBucket : uint8_t { Working = 0, Idle = 1, Hibernating = 2, Quiet = 3, Archived = 4 };

// How long before `now` an activity time lies; 0 for one ahead of the clock.
inline uint64_t activity_age_ms(uint64_t activity, uint64_t now) { return now > activity ? now - activity : 0; }

// One session of the workspace as one machine reported it: what the survey shows, buckets,
// selects and routes by.
struct SurveyRow {
    std::string session_id;
    std::string title;
    std::string directory;
    std::vector<std::string> tags;
    std::string agent;
    std::string machine;                 // the service id of the machine that listed it
    std::optional<std::string> handle;   // "<project slug>:<friendly name>"; nothing without a friendly name
    std::optional<std::string> project;
    bool archived = false;
    bool working = false;
    bool hibernating = false;
    bool unread = false;
    std::optional<uint64_t> last_activity_ms;  // Unix milliseconds; nothing when unknown
};

// Quiet means no activity known, or none for 24 hours or more; an activity stamped ahead of `now_ms`
// counts as just now. Archived wins over working, working over hibernating.
SurveyBucket survey_bucket(const SurveyRow& row, uint64_t now_ms);
// How many rows survey_bucket places in `bucket` at `now_ms`.
size_t survey_bucket_count(std::span<const SurveyRow> rows, uint64_t now_ms, SurveyBucket bucket);

// The age column: "?" for an unknown activity time, else the time since it as human_duration shows
// it ("0m" for a time ahead of now).
std::string activity_age_text(std::optional<uint64_t> last_activity_ms, uint64_t now_ms);

}  // namespace tarn
