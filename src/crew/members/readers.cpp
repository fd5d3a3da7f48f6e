/*
 * These helpers settle small questions by a fixed order of preference: an explicit value before
 * the environment, bound issues before those a brief mentions, a worktree path before a plain
 * directory. Blank or wrongly typed values are mostly treated as absent, so the next choice gets
 * its turn. issue_ids_in feeds subject_ids, whose result also tells where the ids came from.
 */
#include "crew/members/readers.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.hpp"

namespace tarn::crew {

Result<std::string> require_lead(const std::optional<std::string>& explicit_lead) {
    if (explicit_lead && !explicit_lead->empty()) return *explicit_lead;
    if (const char* id = std::getenv("TARNKIT_SESSION_ID"); id && *id) return std::string(id);
    return failf("No lead session. Run inside a Tarnkit session, or pass --lead <id>.");
}

std::vector<std::string> issue_ids_in(std::string_view brief) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < brief.size(); ++i) {
        if (brief[i] != '#') continue;
        size_t e = i + 1;
        while (e < brief.size() && std::isdigit(static_cast<unsigned char>(brief[e]))) ++e;
        // The whole run of digits is measured before it is judged, so `#08412` is rejected and not
        // read as 0841.
        if (e - i - 1 != 4) continue;
        std::string id(brief.substr(i + 1, 4));
        if (std::ranges::find(ids, id) == ids.end()) ids.push_back(std::move(id));
    }
    return ids;
}

SubjectIds subject_ids(const std::optional<std::string>& brief,
                       const std::vector<std::pair<std::string, std::string>>& bound) {
    std::vector<std::string> ids;
    for (const auto& [id, title] : bound) ids.push_back(id);
    std::vector<std::string> in_brief = brief ? issue_ids_in(*brief) : std::vector<std::string>{};
    if (!ids.empty()) {
        // The comparison includes order: bound 0841, 0842 against a brief naming 0842, 0841 keeps
        // the brief's list as the label. An equal list, or a brief without ids, leaves the label
        // empty.
        std::vector<std::string> label = in_brief == ids ? std::vector<std::string>{} : std::move(in_brief);
        return {SubjectIds::Ledger{std::move(ids), std::move(label)}};
    }
    if (!in_brief.empty()) return {SubjectIds::Brief{std::move(in_brief)}};
    return {SubjectIds::Silent{}};
}

std::string render_ids(const std::vector<std::string>& ids) {
    std::vector<std::string> shown;
    for (const std::string& id : ids) shown.push_back("#" + id);
    return fmt::format("{}", fmt::join(shown, ", "));
}

namespace childmode {

std::string child_directory(const Json& crew, std::string_view dir) {
    for (const char* key : {"worktreePath", "directory"})
        if (auto it = crew.find(key); it != crew.end() && it->is_string() && !it->get<std::string>().empty())
            return it->get<std::string>();
    return std::string(dir);
}

}  // namespace childmode

std::optional<std::string> crew_oracle(const Json& crew) {
    auto it = crew.find("oracle");
    if (it == crew.end() || !it->is_string()) return std::nullopt;
    std::string_view t = trim(it->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

bool non_blank(const std::optional<std::string>& s) { return s && !trim(*s).empty(); }

std::string sh_single_quote_body(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added, and the quoting reopened: `it's` becomes `it'\''s`. The caller supplies the outer
        // quotes.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out;
}

// This compares text, not meaning: `{"a": 1}` with its space differs from the dumped `{"a":1}`.
bool json_text_differs(const Json& value, std::string_view text) { return value.dump() != text; }

std::string base_and_work_line(std::string_view described_base, size_t commits, size_t uncommitted) {
    return fmt::format("{} — {} committed on the branch, {} uncommitted", described_base, commits, uncommitted);
}

}  // namespace tarn::crew
