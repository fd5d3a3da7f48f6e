/*
 * Reports which sessions were active at or after a given instant and counts the rest.
 * manage_changes turns the --since value into milliseconds first, then logs in, gathers one
 * survey, drops its archived rows and hands a ChangesReport to the JSON or the text renderer. Both
 * renderers pick their rows through moved_rows, so they agree on what moved. Machines that did not
 * answer are carried along as failures, because their sessions cannot be told from quiet ones.
 */
#include "workspace/manage/changes.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/args.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "foundation/credentials/login.hpp"
#include "platform/files.hpp"
#include "remote/roster.hpp"
#include "workspace/manage/select.hpp"

namespace tarn::workspace {

namespace {

constexpr std::string_view kChangesUsage = "usage: tarn manage changes --since <2h|90m|3d|<epoch-ms>|YYYY-MM-DD>";

// The empty text is ruled out by hand, since all_of is true for an empty range.
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits only (no sign), fitting 64 bits; nothing for any other text.
std::optional<uint64_t> whole_number(std::string_view text) {
    if (!all_digits(text)) return std::nullopt;
    return parse_u64_decimal(text);
}

// Days from 1970-01-01 to the first of that month (proleptic Gregorian).
__int128 days_from_civil(__int128 y, unsigned m) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end. For 2024-05-01: era 5, yoe 24, mp 2, doy 61, doe 8827, and 5 *
    // 146097 + 8827 - 719468 = 19844 days.
    y -= m <= 2 ? 1 : 0;
    const __int128 era = y / 400;  // y >= 1969 here, so no negative rounding
    const __int128 yoe = y - era * 400;
    const unsigned mp = (m + 9) % 12;
    const __int128 doy = (153 * mp + 2) / 5;
    const __int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The date form, or nothing when the value is not one (the caller then tries the next form).
std::optional<uint64_t> date_instant(std::string_view value) {
    // Either separator starts the time part. Without one, cut is npos, substr takes the whole
    // value as the date, and the instant is midnight UTC.
    const size_t cut = value.find_first_of("T ");
    const std::string_view date = value.substr(0, cut);
    std::optional<std::string_view> time;
    if (cut != std::string_view::npos) {
        std::string_view t = value.substr(cut + 1);
        while (!t.empty() && t.back() == 'Z') t.remove_suffix(1);
        time = t;
    }
    const std::vector<std::string> parts = split(date, '-');
    if (parts.size() != 3) return std::nullopt;
    const auto year = whole_number(parts[0]);
    const auto month = whole_number(parts[1]);
    const auto day = whole_number(parts[2]);
    if (!year || !month || !day || *year < 1970 || *month < 1 || *month > 12 || *day < 1 || *day > 31)
        return std::nullopt;
    // The 128-bit type matters: the year and the hours may be as large as 64 bits allow, and the
    // products still fit, so the limit check below sees the true value and not a wrapped one.
    __int128 ms = (days_from_civil(*year, unsigned(*month)) + (*day - 1)) * 86'400'000;
    if (time) {
        const std::vector<std::string> hms = split(*time, ':');
        // A separator with nothing after it, as in "2024-05-01T", yields no hours and so is no
        // date. Minutes and seconds may be left out and then count as 0: "2024-05-01T10:30Z" is
        // 1714521600000 + 36000000 + 1800000 = 1714559400000.
        const auto hours = whole_number(hms.empty() ? std::string_view() : std::string_view(hms[0]));
        if (!hours) return std::nullopt;
        const uint64_t minutes = hms.size() > 1 ? whole_number(hms[1]).value_or(0) : 0;
        const uint64_t seconds = hms.size() > 2 ? whole_number(hms[2]).value_or(0) : 0;
        ms += __int128(*hours) * 3'600'000 + __int128(minutes) * 60'000 + __int128(seconds) * 1'000;
    }
    if (ms > std::numeric_limits<int64_t>::max()) return std::nullopt;
    return uint64_t(ms);
}

}  // namespace

Result<uint64_t> parse_since_instant(std::string_view value, uint64_t now_ms) {
    const std::string_view v = trim_unicode(value);
    // The order of the forms matters. Text made of digits only is settled in the second branch, by
    // value or by error, so a bare number does not reach the duration parser.
    if (auto date = date_instant(v)) return *date;
    if (all_digits(v)) {
        // The text is known to be digits here, so this fails only for a number too large for 64
        // bits.
        auto n = whole_number(v);
        if (!n) return fail(fmt::format("'{}' is not a number", terminal_safe(value)));
        // For example 1714521600 is below the floor and refused, with 1714521600000 suggested,
        // while 1714521600000 itself passes.
        if (*n < kEpochMillisFloor)
            return fail(fmt::format("'{}' looks like epoch SECONDS, not millis — pass {}000, or a duration like 2h", v,
                                    *n));
        return *n;
    }
    auto duration = parse_since_duration(v);
    if (!duration) return fail(duration.error());
    // The subtraction is unsigned, so a duration longer than the time since 1970 is cut to 0
    // instead of wrapping to a huge instant.
    return *duration > now_ms ? 0 : now_ms - *duration;
}

namespace {

// The window includes its first millisecond. A row without an activity time is not moved and so
// ends up in the unchanged count. The pointers lead into r.survey.rows, so they hold only while
// the report lives and its rows are not changed.
std::vector<const SurveyRow*> moved_rows(const ChangesReport& r) {
    std::vector<const SurveyRow*> moved;
    for (const SurveyRow& row : r.survey.rows)
        if (row.last_activity_ms && *row.last_activity_ms >= r.since_ms) moved.push_back(&row);
    return moved;
}

}  // namespace

Json changes_report_json(const ChangesReport& r) {
    // Rows stay in survey order here; only the text form sorts them by time.
    const auto moved = moved_rows(r);
    Json rows = Json::array();
    for (const SurveyRow* row : moved) rows.push_back(survey_row_json(*row, r.now_ms));
    return Json{{"workspace", r.workspace},
                {"since", r.since_ms},
                {"now", r.now_ms},
                {"incomplete", !r.survey.failures.empty()},
                {"warnings", r.survey.failures},
                {"moved", std::move(rows)},
                {"unchanged", r.survey.rows.size() - moved.size()}};
}

std::string changes_report_text(const ChangesReport& r) {
    auto moved = moved_rows(r);
    std::vector<std::string> lines;
    // A date or epoch value may lie after now; the length of the window is then shown as that of 0
    // instead of a wrapped difference.
    lines.push_back(fmt::format("# Changes in {} since {} ({})", survey_shown(r.workspace),
                                utc_timestamp_from_ms(r.since_ms),
                                human_duration(r.now_ms > r.since_ms ? r.now_ms - r.since_ms : 0)));
    if (!r.survey.failures.empty()) {
        lines.push_back(fmt::format(
            "!! {} machine(s) did not answer — \"unchanged\" below includes sessions nobody could ask about:",
            r.survey.failures.size()));
        for (const std::string& f : r.survey.failures) lines.push_back("   ! " + survey_shown(f));
    }
    lines.push_back("");
    lines.push_back(fmt::format("## Moved ({})", moved.size()));
    if (moved.empty()) lines.push_back("  (nothing)");
    // Every moved row has an activity time, so this is latest first with ties in survey order.
    std::stable_sort(moved.begin(), moved.end(), [](const SurveyRow* a, const SurveyRow* b) {
        return *a->last_activity_ms > *b->last_activity_ms;
    });
    for (const SurveyRow* row : moved)
        lines.push_back(fmt::format("  {} {} {} {}", survey_padded(survey_shown(survey_row_ref(*row)), 34),
                                    survey_padded(activity_age_text(row->last_activity_ms, r.now_ms), 9),
                                    survey_padded(std::string(survey_bucket_name(survey_bucket(*row, r.now_ms))), 12),
                                    survey_shown(utf8_clip(row->title, 48))));
    lines.push_back("");
    lines.push_back(fmt::format("## Unchanged ({}) — nothing in this window", r.survey.rows.size() - moved.size()));
    return fmt::format("{}\n", fmt::join(lines, "\n"));
}

boost::asio::awaitable<Result<void>> manage_changes(std::vector<std::string> words) {
    const ParsedArgs args = parse_cli_words(words);
    const std::string value = args_value_of(args.flags, "since").value_or("");
    if (value.empty()) co_return fail(std::string(kChangesUsage));
    // A malformed instant is refused before any login or network use.
    const uint64_t now = now_ms();
    auto since = parse_since_instant(value, now);
    if (!since) co_return fail(since.error());

    // An error from the gathering ends the command, whereas a single machine's silence arrives in
    // the survey's failures and is only reported.
    auto cw = co_await remote::creds_and_ws();
    if (!cw) co_return fail(cw.error());
    auto survey = co_await manage_survey_gather(cw->creds, cw->workspace);
    if (!survey) co_return fail(survey.error());

    ChangesReport report;
    report.workspace = cw->workspace;
    report.since_ms = *since;
    report.now_ms = now;
    report.survey = std::move(*survey);
    // Must come before rendering: the unchanged count is all rows less the moved ones, so an
    // archived row left in would be counted there or listed as moved.
    std::erase_if(report.survey.rows, [](const SurveyRow& row) { return row.archived; });
    const std::string out = args_has_flag(args.flags, "json") ? json_pretty(changes_report_json(report)) + "\n"
                                                              : changes_report_text(report);
    if (auto written = plat::write_standard_output(out); !written) co_return fail(written.error());
    co_return Result<void>{};
}

}  // namespace tarn::workspace
