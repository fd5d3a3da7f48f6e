/*
 * Registers two callbacks with the loop engine: one lists closed and paused issues, reduced to
 * short summaries, and the other counts the issues still outstanding.
 */
#include "issue/loopfeed.hpp"

#include "issue/tracking/pending.hpp"
#include "issue/rpc.hpp"
#include "issue/storage/views.hpp"
#include "loop/tick.hpp"

namespace tarn::issue {

namespace {

loop::IssueSummary summary_of(const Issue& i) {
    const IssueOracleView v = issue_oracle_view(i);
    loop::IssueSummary s;
    s.id = v.id;
    s.title = v.title;
    // A question takes precedence as the reason, and the blocker text stands in when there is
    // none.
    s.pause_reason = v.question ? v.question : i.blocked;
    s.evidence = v.evidence;
    return s;
}

}  // namespace

void loop_issue_reader_install() {
    loop::loop_issue_reader_set(
        [](const std::filesystem::path& root, const std::optional<std::string>& scope, uint64_t since_ms) {
            const LoopIssueLists lists = loop_issue_lists(root, scope, since_ms);
            loop::LoopIssues out;
            for (const Issue& i : lists.closed) out.closed.push_back(summary_of(i));
            for (const Issue& i : lists.paused) out.paused.push_back(summary_of(i));
            return out;
        });
    // Counts afresh on each call, and only the rows that outstanding_rows lets through.
    loop::loop_pending_counter_set([](const std::filesystem::path& root, const std::optional<std::string>& scope) {
        return static_cast<uint64_t>(outstanding_rows(issue_pending_rows(root, scope).rows).size());
    });
}

}  // namespace tarn::issue
