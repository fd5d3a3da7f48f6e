/*
 * Builds, checks, reads and writes the record that carries an upgrade's progress across a restart,
 * along with the commit comparisons it rests on. A caller makes a record with
 * upgrade_status_record, may add commits to it, and passes it to record_upgrade_status. Before
 * writing, that function compares the commit-like words of the detail text with the two stored
 * commits. A mismatch is only logged and never blocks the write. The functions keep no state
 * between calls; what persists is the file.
 */
#include "update/policy/status.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/files.hpp"

namespace tarn::update {

namespace fs = std::filesystem;

namespace {

// The cast matters: passing a negative char, such as a byte of UTF-8 text where char is signed, to
// std::isalnum is undefined behaviour.
bool ascii_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// "unknown" has exactly seven characters and would pass the length test, so it is excluded by
// name. Nothing here requires hexadecimal digits.
bool commit_valid(std::string_view c) { return c.size() >= 7 && to_lower_ascii(c) != "unknown"; }

bool commits_match(std::string_view a, std::string_view b) {
    // Must precede the prefix comparison: an empty commit would give n = 0 and match everything.
    // With it, at least seven characters are compared, so "ABCDEF1" matches "abcdef1234".
    if (!commit_valid(a) || !commit_valid(b)) return false;
    const size_t n = std::min(a.size(), b.size());
    return to_lower_ascii(a.substr(0, n)) == to_lower_ascii(b.substr(0, n));
}

bool upgrade_phase_terminal(std::string_view p) {
    return p == "live" || p == "rolled-back" || p == "hosted-plane-done" || p == "failed";
}

std::string commit_short12(std::string_view c) { return std::string(c.substr(0, std::min<size_t>(12, c.size()))); }

// Judges whole runs, never parts of them: "1a2b3c4-dirty" yields "1a2b3c4", while "g1a2b3c4"
// yields nothing because of the g. A run of seven or more decimal digits also qualifies.
std::vector<std::string> commit_tokens(std::string_view text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        if (!ascii_alnum(text[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < text.size() && ascii_alnum(text[j])) ++j;
        const std::string_view word = text.substr(i, j - i);
        const bool hex = std::ranges::all_of(word, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
        const bool digit = std::ranges::any_of(word, [](char c) { return c >= '0' && c <= '9'; });
        if (word.size() >= 7 && hex && digit) out.emplace_back(word);
        // Continues behind the whole run; j is at least i + 1 here, so the loop always advances.
        i = j;
    }
    return out;
}

fs::path upgrade_status_path(const fs::path& home) { return home / "upgrade-status.json"; }

Json upgrade_status_record(std::string_view phase, const std::optional<std::string>& from,
                           const std::optional<std::string>& to, const std::optional<std::string>& detail,
                           int64_t at_ms) {
    Json r = Json::object();
    r["phase"] = phase;
    r["at"] = at_ms;
    if (from && !from->empty()) r["from"] = *from;
    if (to && !to->empty()) r["to"] = *to;
    if (detail && !detail->empty()) r["detail"] = *detail;
    return r;
}

// Works on its own copy of the record. A commit that is absent or not valid leaves an existing
// member as it was instead of removing it.
Json upgrade_status_with_commits(Json record, const std::optional<std::string>& from_commit,
                                 const std::optional<std::string>& to_commit) {
    if (from_commit && commit_valid(*from_commit)) record["fromCommit"] = *from_commit;
    if (to_commit && commit_valid(*to_commit)) record["toCommit"] = *to_commit;
    return record;
}

UpgradeCommits upgrade_status_commits(const Json& record) {
    UpgradeCommits c;
    if (auto f = json_str(record, "fromCommit"); f && commit_valid(*f)) c.from = *f;
    if (auto t = json_str(record, "toCommit"); t && commit_valid(*t)) c.to = *t;
    return c;
}

// Two checks in turn: each commit-like word must match one of the record's commits, and a "live"
// record must not name just the old build. The returned text is meant for the log.
std::optional<std::string> upgrade_status_inconsistency(const Json& record) {
    auto detail = json_str(record, "detail");
    const UpgradeCommits c = upgrade_status_commits(record);
    // Without a detail, or without a single valid commit to compare against, nothing can be
    // contradicted.
    if (!detail || (!c.from && !c.to)) return std::nullopt;
    auto matches = [](const std::optional<std::string>& commit, const std::string& word) {
        return commit && commits_match(*commit, word);
    };
    bool names_from = false, names_to = false;
    for (const std::string& word : commit_tokens(*detail)) {
        const bool f = matches(c.from, word), t = matches(c.to, word);
        // The first stray word ends the check, so one message names one commit even when the
        // detail holds several.
        if (!f && !t)
            return fmt::format("detail names commit {}, which is neither this record's {} ({}) nor its {} ({}) — "
                               "detail: {}",
                               word, "fromCommit", c.from.value_or("absent"), "toCommit", c.to.value_or("absent"),
                               *detail);
        names_from = names_from || f;
        names_to = names_to || t;
    }
    // From 1111111 to 2222222, the detail "serving 1111111" is reported, while "1111111 to
    // 2222222" names the target too and passes. When both commits match each other there is no old
    // build to tell apart, so the rule does not apply.
    if (json_str(record, "phase") == "live" && c.from && c.to && !commits_match(*c.from, *c.to) && names_from &&
        !names_to)
        return fmt::format("a {} record whose detail names {}, the build it moved AWAY from, and never names its target "
                           "{} — in this module's own reading that is {}, not {} — detail: {}",
                           "live", commit_short12(*c.from), commit_short12(*c.to), "rolled-back", "live", *detail);
    return std::nullopt;
}

std::optional<Json> read_upgrade_status(const fs::path& home) {
    auto text = plat::read_private_file(upgrade_status_path(home));
    // A failed read, a missing text, broken JSON and a non-object all give the same empty answer;
    // callers cannot tell them apart.
    if (!text || !*text) return std::nullopt;
    auto j = json_parse(**text);
    if (!j || !j->is_object()) return std::nullopt;
    return std::move(*j);
}

// The answer tells whether the record was written, not whether it was consistent.
bool record_upgrade_status(const fs::path& home, const Json& record, std::string_view label) {
    if (auto why = upgrade_status_inconsistency(record))
        log_line(fmt::format("[tarnkit:upgrade] INCONSISTENT upgrade record (#0977): {}", *why));
    (void)plat::create_missing_dirs(home);
    if (auto r = plat::write_private_file_atomic(upgrade_status_path(home), record.dump()); !r) {
        log_line(fmt::format("[tarnkit:upgrade] could not record {}: {}", label, r.error().message));
        return false;
    }
    return true;
}

}  // namespace tarn::update
