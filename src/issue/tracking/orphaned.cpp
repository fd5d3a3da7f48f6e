/*
 * Sorts the owners of open issues into resolving, orphaned and unknown, and prints the result as
 * text or JSON. The verb narrows the open issues to those with an owner, collects the session ids
 * the machines report, and looks up singly the owners not among them. The rows this builds, one
 * per owned issue, feed both output forms and the exit code. One unknown row makes the command
 * exit 1, while orphans alone leave it at 0. Missing credentials, an unreadable roster or an empty
 * one end the run before a row exists.
 */
#include "issue/tracking/orphaned.hpp"

#include <map>
#include <set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "issue/storage/store.hpp"
#include "issue/verbs.hpp"
#include "remote/fanout.hpp"
#include "remote/roster.hpp"

namespace tarn::issue {

namespace asio = boost::asio;

namespace {

std::string orphan_row_block(const OwnerCheckRow& r) {
    return fmt::format("  #{} [{}] {}\n      owner {} — {}\n", r.id, r.status, r.title, r.owner, r.detail);
}

// The pointers refer into `rows`, so that vector must outlive the result and stay unmodified while
// it is used. Input order is kept.
std::vector<const OwnerCheckRow*> rows_with(const std::vector<OwnerCheckRow>& rows, OwnerCheckRow::Verdict v) {
    std::vector<const OwnerCheckRow*> out;
    for (const auto& r : rows)
        if (r.verdict == v) out.push_back(&r);
    return out;
}

// Returns the exit code so that a refusal fits in one `co_return`. The text goes out as it is,
// even when JSON was asked for.
uint32_t orphan_refuse(std::string_view text) {
    print_err(text);
    return 1;
}

}  // namespace

std::vector<OwnedIssue> owned_open_issues(const std::vector<Issue>& open) {
    std::vector<OwnedIssue> out;
    for (const Issue& i : open) {
        // With a session of two blanks and owner "bob" this yields an empty string, and the issue
        // is skipped without looking at "bob".
        const std::string owner(trim(i.session ? *i.session : i.owner.value_or("")));
        if (!owner.empty()) out.push_back({i.id, i.title, i.status, owner});
    }
    return out;
}

// False for an empty list, so a run without rows counts as complete.
bool any_unknown(const std::vector<OwnerCheckRow>& rows) {
    for (const auto& r : rows)
        if (r.verdict == OwnerCheckRow::unknown) return true;
    return false;
}

// The orphan section appears even when it is empty, while the unknown section and the closing
// INCOMPLETE note appear only with unknown rows.
std::string orphaned_report(const std::vector<OwnerCheckRow>& rows, size_t scanned) {
    const auto gone = rows_with(rows, OwnerCheckRow::orphaned);
    const auto unknown = rows_with(rows, OwnerCheckRow::unknown);
    std::string out;
    if (!gone.empty()) {
        out += fmt::format("ORPHANED — {} open issue(s) owned by a session that NO LONGER EXISTS. Nothing polls these, "
                           "and the backlog counts them as covered work:\n",
                           gone.size());
        for (const auto* r : gone) out += orphan_row_block(*r);
        out += "  Re-home each one — `tarn issue assign <id> --to <live-session>` hands it to somebody, `tarn issue "
               "assign <id> --unassign` puts it back in the shared buffer where any session can claim it. Do NOT "
               "close them: nothing here says the work is done.\n";
    } else {
        out += "ORPHANED: none.\n";
    }
    if (!unknown.empty()) {
        out += fmt::format("UNKNOWN — {} open issue(s) whose owner COULD NOT BE LOOKED UP. Not reported as orphaned, "
                           "and not to be read as healthy either:\n",
                           unknown.size());
        for (const auto* r : unknown) out += orphan_row_block(*r);
    }
    // The counts are issues, not distinct owners. Each row has exactly one verdict, so the
    // subtraction cannot go below zero: 4 rows with 1 orphaned and 1 unknown leave 2 that resolve.
    out += fmt::format("Scanned {} open issue(s); {} carry an owner, of which {} resolve, {} are orphaned, {} could "
                       "not be checked.\n",
                       scanned, rows.size(), rows.size() - gone.size() - unknown.size(), gone.size(), unknown.size());
    if (!unknown.empty())
        out += "INCOMPLETE: at least one owner could not be looked up, so the orphan list above is a FLOOR and not the "
               "answer. Exiting non-zero for that reason — an empty list out of a scan that could not look is the "
               "defect this command exists to find (#0832).\n";
    return out;
}

// The verdict is left out because the array that receives the object already tells it.
Json orphan_row_json(const OwnerCheckRow& r) {
    return Json{{"id", r.id}, {"title", r.title}, {"status", r.status}, {"owner", r.owner}, {"why", r.detail}};
}

asio::awaitable<uint32_t> issue_orphaned_verb(const IssueContext& ctx) {
    IssueFilter open;
    open.open_only = true;
    const std::vector<Issue> issues = issue_list(ctx.root, open);
    const std::vector<OwnedIssue> owned = owned_open_issues(issues);
    // With no owner to check, the answer is complete without credentials or a roster, so this must
    // stay ahead of the remote calls.
    if (owned.empty()) {
        if (ctx.json)
            print_out(json_compact(Json{{"scanned", issues.size()},
                                        {"owned", 0},
                                        {"orphaned", Json::array()},
                                        {"unknown", Json::array()},
                                        {"complete", true}}) +
                      "\n");
        else
            print_out(orphaned_report({}, issues.size()));
        co_return 0u;
    }

    auto cw = co_await remote::creds_and_ws();
    if (!cw)
        co_return orphan_refuse(fmt::format(
            "CANNOT ANSWER: {} open issue(s) carry an owner and there is no workspace credential to check them with: "
            "{}\nThis exits non-zero rather than printing an empty orphan list, because 'I could not look' and 'there "
            "are none' are the two readings #0832 exists to keep apart.\n",
            owned.size(), cw.error().message));
    auto machines = co_await remote::discover_machine_services(cw->creds, cw->workspace);
    if (!machines)
        co_return orphan_refuse(fmt::format("CANNOT ANSWER: workspace {}'s machine roster could not be read, so none "
                                            "of the {} recorded owner(s) could be checked: {}\n",
                                            cw->workspace, owned.size(), machines.error().message));
    if (machines->empty())
        co_return orphan_refuse(fmt::format("CANNOT ANSWER: workspace {}'s roster lists no machine, so there was "
                                            "nowhere to ask about the {} recorded owner(s). An empty roster is not an "
                                            "answer.\n",
                                            cw->workspace, owned.size()));

    // Presence here settles an owner as resolving; absence settles nothing and only leads to the
    // single lookup.
    std::set<std::string> live;
    std::vector<std::string> silent;
    for (auto& answer : co_await remote::list_sessions_fanout(cw->creds, cw->workspace, *machines)) {
        if (!answer.result) {
            // A machine that fails does not stop the scan or make it incomplete by itself. Its
            // sessions are merely missing from `live`, so their owners go through the lookup
            // below.
            silent.push_back(fmt::format("{} ({})", answer.service_id, answer.result.error().message));
            continue;
        }
        for (const Json& row : *answer.result)
            if (auto sid = json_str(row, "sessionId"); sid && !sid->empty()) live.insert(*sid);
    }

    // One verdict per holder, looked up one after another.
    std::map<std::string, std::pair<OwnerCheckRow::Verdict, std::string>> judged;
    std::vector<OwnerCheckRow> rows;
    for (const OwnedIssue& o : owned) {
        // An owner holding five issues costs at most one lookup, and all five get the same verdict
        // and detail.
        auto it = judged.find(o.owner);
        if (it == judged.end()) {
            std::pair<OwnerCheckRow::Verdict, std::string> verdict{OwnerCheckRow::resolves, ""};
            if (!live.contains(o.owner)) {
                auto found = co_await remote::resolve_session(cw->creds, cw->workspace, *machines, o.owner);
                if (!found) {
                    const std::string why = found.error().message;
                    // The error's message text picks the verdict: only one recognised as "session
                    // unknown" means orphaned, and every other failure stays unknown. A change to
                    // that wording can therefore change verdicts.
                    verdict = {error_is_session_unknown(why) ? OwnerCheckRow::orphaned : OwnerCheckRow::unknown, why};
                }
            }
            it = judged.emplace(o.owner, std::move(verdict)).first;
        }
        // Positional initialisation follows the field order of `OwnerCheckRow`. Swapping two of
        // its string fields would still compile but mix up the values.
        rows.push_back({it->second.first, it->second.second, o.id, o.title, o.status, o.owner});
    }

    const bool complete = !any_unknown(rows);
    if (ctx.json) {
        // Resolving rows enter neither array; a reader gets their number as `owned` minus the
        // lengths of both.
        Json gone = Json::array(), unknown = Json::array();
        for (const auto& r : rows) {
            if (r.verdict == OwnerCheckRow::orphaned) gone.push_back(orphan_row_json(r));
            else if (r.verdict == OwnerCheckRow::unknown) unknown.push_back(orphan_row_json(r));
        }
        print_out(json_compact(Json{{"scanned", issues.size()},
                                    {"owned", rows.size()},
                                    {"orphaned", std::move(gone)},
                                    {"unknown", std::move(unknown)},
                                    {"silentMachines", silent},
                                    {"complete", complete}}) +
                  "\n");
    } else {
        std::string out = orphaned_report(rows, issues.size());
        if (!silent.empty())
            out += fmt::format("  {} machine(s) did not answer the roster read: {}\n", silent.size(),
                               fmt::join(silent, ", "));
        print_out(out);
    }
    // Two orphaned and no unknown rows give 0; no orphaned and one unknown row give 1.
    co_return complete ? 0u : 1u;
}

}  // namespace tarn::issue
