/*
 * Fills the crew's issue-store slot with functions that translate between issue records and crew
 * rows. Reads turn each Issue into a row through `row_of`. The two functions that write, the
 * hand-out and the comment, pass the store's answer through `rows_of`, so an error, a missing
 * issue and an updated row stay three different results. The functions capture nothing and take
 * the root on each call, so no state is kept here.
 */
#include "issue/closing/crewslot.hpp"

#include <fmt/format.h>

#include "crew/fence/bindings.hpp"
#include "issue/storage/store.hpp"

namespace tarn::issue {

namespace {

// The values are matched to the row's members by position. Reordering members of crew::IssueRow
// means reordering this list too, since two members of the same type would trade values without a
// compile error.
crew::IssueRow row_of(const Issue& i) {
    return {i.id, i.title, i.status, i.disposition, i.owner, i.body, i.verify, i.session};
}

Result<std::optional<crew::IssueRow>> rows_of(Result<std::optional<Issue>> r) {
    if (!r) return fail(r.error());
    if (!*r) return std::optional<crew::IssueRow>();
    return std::optional<crew::IssueRow>(row_of(**r));
}

}  // namespace

void crew_issue_store_install() {
    crew::IssueStoreSlot s;
    s.dir = [](const fs::path& root) { return issues_dir(root); };
    s.list = [](const fs::path& root, bool include_archived) -> Result<std::vector<crew::IssueRow>> {
        // The listing itself skips what it cannot read; a store that cannot be opened at all
        // must not read as an empty backlog.
        const fs::path dir = issues_dir(root);
        std::error_code ec;
        fs::directory_iterator probe(dir, ec);
        if (ec) return failf("{}: {}", dir.string(), ec.message());
        IssueFilter f;
        f.include_archived = include_archived;
        std::vector<crew::IssueRow> out;
        for (const Issue& i : issue_list(root, f)) out.push_back(row_of(i));
        return out;
    };
    s.load = [](const fs::path& root, std::string_view id) -> std::optional<crew::IssueRow> {
        auto i = issue_load(root, id);
        if (!i) return std::nullopt;
        return row_of(*i);
    };
    s.delegate = [](const fs::path& root, std::string_view id, std::string_view child,
                    const crew::DelegationPatch& d) -> Result<std::optional<crew::IssueRow>> {
        IssuePatch p;
        p.status = "in_progress";
        p.disposition = "crew";
        p.owner = std::optional<std::string>(std::string(child));
        if (d.branch) p.branch = std::optional<std::string>(*d.branch);
        // A hand-out records its lead as the claimant unless someone already claimed the issue.
        if (d.claimant && !d.claimant->empty()) {
            auto cur = issue_load(root, id);
            // When the issue cannot be loaded no claimant is set, and the answer of the update
            // below still decides the result.
            if (cur && !cur->session) p.session = std::optional<std::string>(*d.claimant);
        }
        return rows_of(issue_update_locked(root, id, p));
    };
    s.comment = [](const fs::path& root, std::string_view id, std::string_view text) {
        return rows_of(issue_comment(root, id, text));
    };
    crew::issue_store_install(std::move(s));
}

}  // namespace tarn::issue
