/*
 * Turns issue records into shorter forms for display and for JSON replies. The text row joins
 * optional tags behind the title, the JSON row copies a fixed set of fields and shortens the long
 * ones through clip_json, and the oracle view pulls one evidence line out of the issue body.
 * Nothing here changes the issue it is given.
 */
#include "issue/storage/views.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace tarn::issue {

namespace {

// Keeps the first two dash-separated parts: "ab-12-cd-34" becomes "ab-12". An id without a dash is
// returned whole.
std::string short_session(const std::string& sid) {
    const auto parts = split(sid, '-');
    if (parts.size() < 2) return sid;
    return parts[0] + "-" + parts[1];
}

std::string glyph(std::string_view status) {
    if (status == "in_progress") return "◐";
    if (status == "paused") return "⏸";
    if (status == "archived") return "▣";
    return "◉";
}

}  // namespace

std::string issue_list_row(const Issue& i) {
    std::string worker_part;
    std::optional<std::string> worker;
    // A worker is shown only while the issue is in progress; the owner goes before the session.
    // The crew tag below appears in any status, with the id added when there is a worker.
    if (i.status == "in_progress") worker = i.owner ? i.owner : i.session;
    if (i.disposition == "crew")
        worker_part = worker ? fmt::format(" {{crew:{}}}", short_session(*worker)) : std::string(" {crew}");
    else if (worker)
        worker_part = fmt::format(" {{session:{}}}", short_session(*worker));
    std::string labels;
    if (!i.labels.empty()) {
        std::string joined;
        for (const auto& l : i.labels) joined += (joined.empty() ? "" : ", ") + l;
        labels = fmt::format(" [{}]", joined);
    }
    std::string verify;
    if (i.verify && i.verify->is_object())
        if (auto t = json_str(*i.verify, "type")) verify = fmt::format(" (verify:{})", *t);
    // Each optional part carries its own leading space, so a part that is left out leaves no gap.
    return fmt::format("#{} {} {}{}{}{}{}{}{}", i.id, glyph(i.status), i.title, i.triaged ? "" : " △triage",
                       worker_part, labels, verify, i.branch ? fmt::format(" {{branch:{}}}", *i.branch) : "",
                       i.answer ? " ↩answered" : "");
}

Json issue_list_json_row(const std::vector<Issue>& issues) {
    Json out = Json::array();
    for (const Issue& i : issues) {
        Json row = Json::object();
        for (std::string_view k :
             {"id", "title", "status", "scope", "labels", "branch", "session", "owner", "created", "closed"})
            row[std::string(k)] = issue_field_json(i, k);
        // Replaces the full title that the loop above has just stored.
        row["title"] = clip_json(i.title, 200);
        // Only the type is passed on, not the rest of the verify record. The key is set on each
        // row, with or without a value, so rows keep the same keys.
        Json verify;
        if (i.verify && i.verify->is_object() && i.verify->contains("type")) {
            verify = Json::object();
            verify["type"] = (*i.verify)["type"];
        }
        row["verify"] = verify;
        Json question;
        if (i.question)
            if (auto t = json_str(*i.question, "text")) {
                question = Json::object();
                question["text"] = clip_json(*t, 280);
            }
        row["question"] = question;
        out.push_back(std::move(row));
    }
    return out;
}

// The ellipsis comes on top of the limit: a clipped text has limit + 1 characters, unlike
// clip_title_line, which counts it within its 200.
std::string clip_chars(std::string_view text, size_t limit) {
    if (utf8_length(text) <= limit) return std::string(text);
    return std::string(utf8_prefix(text, limit)) + "…";
}

Json clip_json(std::string_view text, size_t limit) { return clip_chars(text, limit); }

IssueOracleView issue_oracle_view(const Issue& i) {
    IssueOracleView v{i.id, i.title, i.status, i.closed, std::nullopt, std::nullopt};
    if (i.question)
        if (auto t = json_str(*i.question, "text")) v.question = *t;
    if (!i.body) return v;
    const std::string& b = *i.body;
    // An issue can be closed more than once, so the last marker of either kind is wanted; the
    // later of the two positions wins.
    const size_t a = b.rfind("✓ CLOSED WITH EVIDENCE"), c = b.rfind("✓ CLOSED ON VERIFY-CMD");
    size_t at = std::string::npos;
    if (a != std::string::npos) at = a;
    if (c != std::string::npos && (at == std::string::npos || c > at)) at = c;
    if (at == std::string::npos) return v;
    const auto lines = split(std::string_view(b).substr(at), '\n');
    // The prefix is the outer loop, so a "$ " command line anywhere after the marker beats an
    // "Artifact:" line, even one that stands before it. With neither, evidence stays unset.
    for (std::string_view prefix : {"$ ", "Artifact:"})
        for (const auto& l : lines)
            if (trim_start(l).starts_with(prefix)) {
                v.evidence = std::string(trim(l));
                return v;
            }
    return v;
}

// Content that is not an array gives an empty list. Blank texts are dropped, but those kept are
// not trimmed.
std::vector<std::string> text_blocks(const Json& content) {
    std::vector<std::string> out;
    if (!content.is_array()) return out;
    for (const Json& e : content)
        if (json_str(e, "type") == "text")
            if (auto t = json_str(e, "text"); t && !trim(*t).empty()) out.push_back(*t);
    return out;
}

}  // namespace tarn::issue
