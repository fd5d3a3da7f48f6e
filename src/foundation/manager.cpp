#include "foundation/manager.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/credentials/login.hpp"
#include "platform/files.hpp"

namespace tarn {

namespace {

constexpr uint64_t kQuietAfterMs = 86'400'000;

}  // namespace

Result<std::optional<uint64_t>> count_option_parse(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::optional<uint64_t>{};
    if (auto n = parse_u64_decimal(*text)) return std::optional<uint64_t>{*n};
    return failf("'{}' is not a number", *text);
}

std::vector<RouterEntry> router_list() {
    return {
        {"heuristic",
         "lexical match on title/project/handle/path/tags (IDF-weighted), broken by recency and idle state"},
    };
}

std::string routers_help_text() {
    std::string out = "routing seam — `--router <name>`:\n";
    for (const RouterEntry& r : router_list()) {
        out += fmt::format("  {}{}\n", r.name, r.name == kDefaultRouter ? " (default)" : "");
        out += fmt::format("      {}\n", r.description);
    }
    out += "\n"
           "A router implements `tarnkit::manager::router::Router` and is registered in\n"
           "`router_by_name` — one arm, no other change. Callers, rendering and the propose/send gate\n"
           "are router-agnostic on purpose.\n";
    return out;
}

void routers_help_print() { (void)plat::write_standard_output(routers_help_text()); }

SurveyBucket survey_bucket(const SurveyRow& row, uint64_t now_ms) {
    if (row.archived) return SurveyBucket::Archived;
    if (row.working) return SurveyBucket::Working;
    if (row.hibernating) return SurveyBucket::Hibernating;
    if (!row.last_activity_ms) return SurveyBucket::Quiet;
    const uint64_t age = now_ms > *row.last_activity_ms ? now_ms - *row.last_activity_ms : 0;
    return age >= kQuietAfterMs ? SurveyBucket::Quiet : SurveyBucket::Idle;
}

size_t survey_bucket_count(std::span<const SurveyRow> rows, uint64_t now_ms, SurveyBucket bucket) {
    return size_t(std::count_if(rows.begin(), rows.end(),
                                [&](const SurveyRow& r) { return survey_bucket(r, now_ms) == bucket; }));
}

std::string activity_age_text(std::optional<uint64_t> last_activity_ms, uint64_t now_ms) {
    if (!last_activity_ms) return "?";
    return human_duration(now_ms > *last_activity_ms ? now_ms - *last_activity_ms : 0);
}

}  // namespace tarn
