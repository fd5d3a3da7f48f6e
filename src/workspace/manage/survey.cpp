/*
 * Gathers the sessions of a workspace's machines into one snapshot and renders it as text or JSON.
 * manage_survey drives the command: it checks the options, has manage_survey_gather discover and
 * read the machines, adds this computer's process-tree verdicts, and hands a filled SurveyReport
 * to one of the two renderers. survey_row_of turns loosely typed session JSON into rows, so later
 * steps need not look at the raw answers. States, ages and notes are not stored in the rows but
 * worked out from the report's one time stamp. Text output escapes foreign strings through
 * `shown`.
 */
#include "workspace/manage/survey.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/args.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/ids/machine.hpp"
#include "platform/files.hpp"
#include "remote/display.hpp"
#include "remote/roster.hpp"

namespace tarn::workspace {

namespace {

constexpr uint64_t kWedgedHours = 6;
// The text report's sections, in print order. Archived has no section there, while
// survey_report_json lists the five buckets itself.
constexpr std::array<SurveyBucket, 4> kSectionBuckets = {SurveyBucket::Working, SurveyBucket::Idle,
                                                         SurveyBucket::Hibernating, SurveyBucket::Quiet};

// A blank string counts as absent, which lets callers move on to their next source: a
// `customTitle` of spaces does not hide a usable summary.
std::optional<std::string> trimmed_str(const Json& object, std::string_view key) {
    auto v = json_str(object, key);
    if (!v) return std::nullopt;
    std::string t(trim_unicode(*v));
    if (t.empty()) return std::nullopt;
    return t;
}

// An absent member reads as false, so a flag holds only when the session states it.
bool is_true(const Json& object, std::string_view key) { return json_bool(object, key).value_or(false); }

// Tries the custom title, then the summary's text, then its title, and last the final part of the
// directory.
std::string title_of(const Json& metadata, const std::string& directory) {
    if (auto t = trimmed_str(metadata, "customTitle")) return *t;
    if (const Json* summary = json_obj(metadata, "summary")) {
        if (auto t = trimmed_str(*summary, "text")) return *t;
        if (auto t = trimmed_str(*summary, "title")) return *t;
    }
    // Both separators are accepted because the path comes from the session's machine, not
    // necessarily from one with this system's convention. `/srv/mesh` gives `mesh`; a path that
    // ends in a separator leaves nothing and becomes `untitled`.
    const size_t cut = directory.find_last_of("/\\");
    const std::string last = cut == std::string::npos ? directory : directory.substr(cut + 1);
    return last.empty() ? "untitled" : last;
}

// Text a machine or a stamp gave, made safe for one line of a terminal.
std::string shown(std::string_view text) {
    std::string out;
    // Going byte by byte is sound for UTF-8, since a line feed or tab byte never occurs inside a
    // longer character. Spelling both out keeps one value from breaking its line or shifting the
    // columns after it.
    for (char c : terminal_safe(text)) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else
            out += c;
    }
    return out;
}

// Padded on the right to `width` characters (not bytes, not columns).
std::string padded(std::string text, size_t width) {
    // Longer text is returned uncut and pushes later columns to the right; `mesh` at width 9 gains
    // five spaces.
    const size_t n = utf8_length(text);
    if (n < width) text.append(width - n, ' ');
    return text;
}

std::string capitalised(std::string_view name) {
    std::string out(name);
    // Changes an ASCII letter only, which is enough for the bucket names it receives.
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = char(out[0] - 'a' + 'A');
    return out;
}

// Latest activity first, rows without one last; equal keys keep gather order.
std::vector<const SurveyRow*> by_recency(std::vector<const SurveyRow*> rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const SurveyRow* a, const SurveyRow* b) {
        // Settles the case where just one row has a time. Past this line both have one or neither
        // does, so testing `a` alone is enough before reading both, and two rows without a time
        // compare as equal.
        if (a->last_activity_ms.has_value() != b->last_activity_ms.has_value()) return a->last_activity_ms.has_value();
        return a->last_activity_ms && *a->last_activity_ms > *b->last_activity_ms;
    });
    return rows;
}

}  // namespace

std::optional<SurveyRow> survey_row_of(const Json& session, std::string_view machine) {
    auto id = json_str(session, "sessionId");
    if (!id || id->empty()) return std::nullopt;
    // A session without metadata reads from this empty object, so the lookups below find nothing
    // and take their defaults instead of each testing for null.
    static const Json kNoMetadata = Json::object();
    const Json* found = json_obj(session, "metadata");
    const Json& m = found ? *found : kNoMetadata;

    SurveyRow r;
    r.session_id = std::move(*id);
    r.last_activity_ms = json_u64(m, "lastActivityAt");
    // The metadata's path wins over the session's own directory, and with neither the field is
    // empty.
    r.directory = json_str(m, "path").value_or(json_str(session, "directory").value_or(""));
    // Must follow the directory, whose last part is the title of last resort.
    r.title = title_of(m, r.directory);
    // Elements that are not strings are skipped; one bad tag does not cost the session its other
    // tags.
    if (const Json* tags = json_arr(m, "tags"))
        for (const Json& t : *tags)
            if (t.is_string()) r.tags.push_back(t.get<std::string>());
    // A missing or blank flavor gets a default, so the agent is never empty in a row.
    r.agent = trimmed_str(m, "flavor").value_or("claude");
    r.machine = std::string(machine);
    r.project = trimmed_str(m, "projectName");
    // A fresh object holds just the trimmed names, so a blank name reaches session_handle as an
    // absent one.
    Json naming = Json::object();
    if (r.project) naming["projectName"] = *r.project;
    if (auto friendly = trimmed_str(m, "friendlyName")) naming["friendlyName"] = *friendly;
    r.handle = remote::session_handle(naming);
    // Either sign is enough. The three flags are kept as found, even when several are set;
    // survey_bucket picks the one state later.
    r.working = is_true(session, "active") || json_str(m, "lifecycleState") == "running";
    r.hibernating = is_true(m, "hibernated");
    r.archived = is_true(m, "archived");
    r.unread = is_true(m, "unread");
    return r;
}

boost::asio::awaitable<Survey> survey_gather_from(std::vector<remote::RosterEntry> machines, remote::MachineRead read) {
    // Every machine at once: a survey is one picture, and waiting on machines in turns would make
    // the slowest ones decide how stale the first answers are.
    remote::FanoutTimings timings;
    // One slot per machine, and at least one when the list is empty. The size has to be read
    // before the list is moved away in the next statement.
    timings.concurrency = std::max<size_t>(machines.size(), 1);
    std::vector<remote::FanoutAnswer> answers =
        co_await remote::collect_fanout(std::move(machines), std::move(read), timings);
    Survey out;
    for (remote::FanoutAnswer& a : answers) {
        // A machine that failed adds a text and no rows, and the loop goes on, so the other
        // machines' answers survive.
        if (!a.result) {
            out.failures.push_back(fmt::format("{}: listSessions failed ({})", a.service_id, a.result.error().message));
            continue;
        }
        // Sessions without a usable id are left out and leave no failure text.
        for (const Json& session : *a.result)
            if (auto row = survey_row_of(session, a.service_id)) out.rows.push_back(std::move(*row));
    }
    co_return out;
}

boost::asio::awaitable<Result<Survey>> manage_survey_gather(Credentials creds, std::string workspace) {
    auto machines = co_await remote::discover_machine_services(creds, workspace);
    if (!machines) co_return fail(machines.error());
    // The reader carries its own copies of the credentials and workspace, because it is moved into
    // the fan-out and called from there, once a machine's turn comes.
    remote::MachineRead read = [creds, workspace](remote::RosterEntry entry) {
        return remote::list_sessions_paged(creds, workspace, std::move(entry.first));
    };
    co_return co_await survey_gather_from(std::move(*machines), std::move(read));
}

// These names are also the keys of the JSON report's `buckets` and, capitalised, the headings of
// the text report, so renaming one changes both outputs.
std::string_view survey_bucket_name(SurveyBucket b) {
    switch (b) {
    case SurveyBucket::Working:
        return "working";
    case SurveyBucket::Idle:
        return "idle";
    case SurveyBucket::Hibernating:
        return "hibernating";
    case SurveyBucket::Quiet:
        return "quiet";
    case SurveyBucket::Archived:
        return "archived";
    }
    // Reached only by a value outside the enumeration.
    return "quiet";
}

// Gives at most one note, and a long turn takes precedence over unread mail. The turn's length is
// measured as the time since the last activity, so a working row without a recorded activity can
// only get the mail note.
std::optional<std::string> survey_attention(const SurveyRow& row, uint64_t now_ms) {
    if (row.working && row.last_activity_ms) {
        const double hours = double(activity_age_ms(*row.last_activity_ms, now_ms)) / 3'600'000.0;
        // The comparison uses unrounded hours and the text rounds them: 5.9 hours gives no note,
        // although it would print as 6h, and 7.4 hours prints as 7h.
        if (hours >= double(kWedgedHours)) return fmt::format("mid-turn for {:.0f}h — probably wedged", hours);
    }
    if (row.unread) return "unread mail waiting — somebody is blocked on it";
    return std::nullopt;
}

std::string survey_shown(std::string_view text) { return shown(text); }

std::string survey_padded(std::string text, size_t width) { return padded(std::move(text), width); }

// The prefix belongs to the reference alone; a `session:` selector compares with the bare handle.
std::string survey_row_ref(const SurveyRow& row) {
    return row.handle ? "@session/" + *row.handle : row.session_id;
}

// Optional values keep their keys in the object even when the row lacks them. The strings go in as
// they are, because terminal escaping is a matter for the text report.
Json survey_row_json(const SurveyRow& row, uint64_t now_ms) {
    return Json{{"ref", survey_row_ref(row)},
                {"sessionId", row.session_id},
                {"handle", json_or_null(row.handle)},
                {"title", row.title},
                {"project", json_or_null(row.project)},
                {"directory", row.directory},
                {"tags", row.tags},
                {"agent", row.agent},
                {"machine", row.machine},
                {"bucket", survey_bucket_name(survey_bucket(row, now_ms))},
                {"lastActivityAt", json_or_null(row.last_activity_ms)},
                {"attention", json_or_null(survey_attention(row, now_ms))}};
}

// Lists every verdict, live trees included, and marks the orphans with a flag, whereas
// orphan_report_lines gives a live tree no line of its own.
Json orphan_report_json(std::span<const OwnerVerdict> verdicts) {
    const OwnerScanSummary sum = procowner_summary(verdicts);
    Json trees = Json::array();
    for (const OwnerVerdict& v : verdicts)
        trees.push_back(Json{{"owner", v.stamp.owner},
                             {"pgid", v.stamp.pgid},
                             {"witness", witness_kind_name(v.stamp)},
                             {"subject", witness_target_text(v.stamp)},
                             {"pids", v.members},
                             {"orphan", is_orphan_tree(v)},
                             {"why", owner_verdict_line(v)}});
    return Json{{"orphanTrees", sum.orphan_trees},         {"orphanProcesses", sum.orphan_processes},
                {"liveTrees", sum.live_trees},             {"unknownTrees", sum.unknown_trees},
                {"affectedOwners", sum.affected_owners},   {"affectedSessions", sum.affected_sessions},
                {"trees", std::move(trees)}};
}

std::vector<std::string> orphan_report_lines(std::span<const OwnerVerdict> verdicts) {
    // Without this case an empty list would reach the closing line below, which says that every
    // tree has a living witness, though none was looked at.
    if (verdicts.empty())
        return {"  (no stamped process trees on this machine — nothing to attribute, which is NOT the same as nothing "
                "running)"};
    const OwnerScanSummary sum = procowner_summary(verdicts);
    std::vector<std::string> out = {
        fmt::format("  {} orphan tree(s) · {} orphan process(es) · {} live · {} unresolved (unreadable witness, or the "
                    "tree already ended — never reaped)",
                    sum.orphan_trees, sum.orphan_processes, sum.live_trees, sum.unknown_trees)};
    // Two passes over the verdicts put all orphans ahead of the unresolved trees, whatever order
    // the scan returned.
    for (const OwnerVerdict& v : verdicts)
        if (is_orphan_tree(v))
            out.push_back(fmt::format("  ! orphan owner={} pgid={} pids={} — {}", shown(v.stamp.owner), v.stamp.pgid,
                                      pid_list_text(v.members), shown(owner_verdict_line(v))));
    for (const OwnerVerdict& v : verdicts)
        if (v.cls == OwnerClass::unknown) out.push_back("  ? " + shown(owner_verdict_line(v)));
    if (sum.orphan_trees == 0 && sum.unknown_trees == 0) out.push_back("  every stamped tree has a living witness");
    return out;
}

Json survey_report_json(const SurveyReport& r) {
    const auto& rows = r.survey.rows;
    Json buckets = Json::object();
    // Each bucket gets its key even when its count is zero. The archived count covers only rows
    // still in the report, and manage_survey drops those unless a flag asked for them.
    for (SurveyBucket b : {SurveyBucket::Working, SurveyBucket::Idle, SurveyBucket::Hibernating, SurveyBucket::Quiet,
                           SurveyBucket::Archived})
        buckets[std::string(survey_bucket_name(b))] = survey_bucket_count(rows, r.now_ms, b);
    // The section limit does not apply here: each row of the report is written, in gather order.
    Json sessions = Json::array();
    for (const SurveyRow& row : rows) sessions.push_back(survey_row_json(row, r.now_ms));
    return Json{{"workspace", r.workspace},
                {"now", r.now_ms},
                {"total", rows.size()},
                {"buckets", std::move(buckets)},
                {"incomplete", !r.survey.failures.empty()},
                {"warnings", r.survey.failures},
                {"orphans", orphan_report_json(r.orphans)},
                {"orphansMachine", json_or_null(r.machine_id)},
                {"sessions", std::move(sessions)}};
}

// Builds the lines without line ends and joins them at the bottom, so a value that still held a
// line feed would spoil the layout; that is why foreign text passes through `shown` first.
std::string survey_report_text(const SurveyReport& r) {
    const auto& rows = r.survey.rows;
    const auto count = [&](SurveyBucket b) { return survey_bucket_count(rows, r.now_ms, b); };
    std::vector<std::string> lines;
    lines.push_back(fmt::format("# Workspace {} — {} session{}", shown(r.workspace), rows.size(),
                                rows.size() == 1 ? "" : "s"));
    lines.push_back(fmt::format("{} working · {} idle · {} hibernating · {} quiet (>24h)", count(SurveyBucket::Working),
                                count(SurveyBucket::Idle), count(SurveyBucket::Hibernating),
                                count(SurveyBucket::Quiet)));
    // Stands above the counts' details so that a reader learns of missing machines before taking
    // an empty section for a quiet workspace.
    if (!r.survey.failures.empty()) {
        lines.push_back(fmt::format("!! {} machine(s) did not answer — this survey is INCOMPLETE, not quiet:",
                                    r.survey.failures.size()));
        for (const std::string& f : r.survey.failures) lines.push_back("   ! " + shown(f));
    }

    // Collected before printing because the heading carries the count. A row listed here appears
    // again in its bucket's section.
    std::vector<std::string> attention;
    for (const SurveyRow& row : rows)
        if (auto note = survey_attention(row, r.now_ms))
            attention.push_back(fmt::format("  {} {}", padded(shown(survey_row_ref(row)), 34), *note));
    lines.push_back("");
    lines.push_back(fmt::format("## Needs attention ({})", attention.size()));
    if (attention.empty()) lines.push_back("  (none)");
    lines.insert(lines.end(), attention.begin(), attention.end());

    for (SurveyBucket b : kSectionBuckets) {
        // Pointers into the report's own rows, which stay put for the whole call, so sorting moves
        // no row.
        std::vector<const SurveyRow*> in;
        for (const SurveyRow& row : rows)
            if (survey_bucket(row, r.now_ms) == b) in.push_back(&row);
        lines.push_back("");
        lines.push_back(fmt::format("## {} ({})", capitalised(survey_bucket_name(b)), in.size()));
        // An empty bucket keeps its heading, which tells "none" apart from "not reported".
        if (in.empty()) {
            lines.push_back("  (none)");
            continue;
        }
        const auto sorted = by_recency(std::move(in));
        for (size_t i = 0; i < sorted.size() && i < r.limit; ++i) {
            const SurveyRow& row = *sorted[i];
            // Clipping comes before escaping, so it cannot cut an escape such as \n in half.
            // Padding comes last because it has to measure the text as it will be printed.
            lines.push_back(fmt::format("  {} {} {} {}", padded(shown(survey_row_ref(row)), 34),
                                        padded(activity_age_text(row.last_activity_ms, r.now_ms), 9),
                                        padded(row.project ? shown(utf8_clip(*row.project, 14)) : "-", 14),
                                        shown(utf8_clip(row.title, 44))));
        }
        // With 20 rows and a limit of 15, this follows the fifteenth row with `… 5 more (--limit
        // 20)`, the value that would show the whole section.
        if (sorted.size() > r.limit)
            lines.push_back(fmt::format("  … {} more (--limit {})", sorted.size() - r.limit, sorted.size()));
    }

    lines.push_back("");
    lines.push_back(r.machine_id ? fmt::format("## Orphan process trees (THIS MACHINE ONLY — {})", shown(*r.machine_id))
                                 : "## Orphan process trees (THIS MACHINE ONLY)");
    // These lines were already escaped where they were built, so they are moved in unchanged.
    for (std::string& l : orphan_report_lines(r.orphans)) lines.push_back(std::move(l));
    const OwnerScanSummary sum = procowner_summary(r.orphans);
    // The owners come from the summary, not from the printed lines, and need their own escaping.
    if (sum.orphan_trees > 0) {
        std::vector<std::string> owners;
        for (const std::string& o : sum.affected_owners) owners.push_back(shown(o));
        lines.push_back(fmt::format("  owners affected: {}", fmt::join(owners, " ")));
    }
    lines.push_back("");
    lines.push_back("Route one message:  tarn manage route \"…\"        (proposes; add --send to commit)");
    lines.push_back("Reach a set:        tarn manage broadcast \"…\" --to \"active project:X\"");
    // The join puts line feeds between lines only; the format adds the one after the last.
    return fmt::format("{}\n", fmt::join(lines, "\n"));
}

// Failing to find credentials, discover machines or write the output ends the command with an
// error. A machine that does not answer does not: it ends up in the report's failures.
boost::asio::awaitable<Result<void>> manage_survey(std::vector<std::string> words) {
    const ParsedArgs args = parse_cli_words(words);
    // A bad count is refused before anything is asked of the network.
    auto limit = count_option_parse(args_value_of(args.flags, "limit"));
    if (!limit) co_return fail(limit.error());
    auto cw = co_await remote::creds_and_ws();
    if (!cw) co_return fail(cw.error());
    auto survey = co_await manage_survey_gather(cw->creds, cw->workspace);
    if (!survey) co_return fail(survey.error());

    SurveyReport report;
    report.workspace = cw->workspace;
    // Read once, after the answers have arrived, so that buckets, ages and notes in the whole
    // report are judged at the same moment.
    report.now_ms = now_ms();
    report.survey = std::move(*survey);
    // An unreadable id is no error; the report then leaves the machine's name out of its heading.
    if (auto id = this_machine_id()) report.machine_id = std::move(*id);
    report.orphans = procowner_scan(home_dir(), report.now_ms);
    report.limit = limit->value_or(kSurveySectionLimit);
    // Done before either renderer runs, so the total, the counts and the notes all describe the
    // same rows. Either flag keeps the archived ones.
    if (!args_has_flag(args.flags, "all") && !args_has_flag(args.flags, "archived"))
        std::erase_if(report.survey.rows, [](const SurveyRow& row) { return row.archived; });

    // The text form already ends in a line feed; the JSON form gets its own here.
    const std::string out = args_has_flag(args.flags, "json") ? json_pretty(survey_report_json(report)) + "\n"
                                                              : survey_report_text(report);
    if (auto written = plat::write_standard_output(out); !written) co_return fail(written.error());
    co_return Result<void>{};
}

}  // namespace tarn::workspace
