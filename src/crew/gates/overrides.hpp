// The records of `feature merge --force`: an override of a refusal the crew tooling made must
// never be forgotten, so each is recorded as a comment on the child's open crew issues and as one
// line of a per-child ledger in the repository's git common directory (shared by every worktree),
// `tarnkit-crew-overrides/<child>`. It is written before the merge runs: the override has
// already happened by then. `feature check` and `feature list` read the ledger back.
//
// The ledger is appended, never rewritten: each record is one line written with a single append,
// so leads recording through different worktrees at once each add a whole line; no lock. Reading
// never fails: an unreadable file is reported in `error`, unusable lines are counted, so a reader
// can say its count is a floor. Blocking (files); thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace tarn::crew::override_record {

enum class Kind { Readiness, Cohabitant, UnderGate };

std::string_view kind_word(Kind k);
std::string_view kind_sentence(Kind k);
std::optional<Kind> kind_of_word(std::string_view word);

struct OverrideRecord {
    uint64_t when_ms = 0;
    std::string lead;  // trimmed; "?" when it was empty
    Kind kind = Kind::Readiness;
    std::string reasons;
    std::vector<std::string> issues;  // ids the override was also recorded on
    Json to_json() const;
};

struct Ledger {
    std::vector<OverrideRecord> records;
    uint64_t unreadable = 0;
    std::optional<std::string> error;
    bool is_empty() const { return records.empty() && unreadable == 0 && !error; }
};

struct RecordOutcome {
    std::vector<std::string> issues;             // the ids the comment landed on
    std::optional<std::filesystem::path> path;  // the ledger written
    std::string reason;                         // why it was not
    std::optional<std::string> issues_unread;   // why the child's issues could not be read
    std::string line() const;
};

// `<common dir>/tarnkit-crew-overrides/<child>`; nothing when the trimmed id is not 1 to 128 ASCII
// letters, digits, "-", "." or "_", is "." or "..", or the common directory cannot be found.
std::optional<std::filesystem::path> ledger_path(const std::filesystem::path& project_root, std::string_view child);

// The comment posted on the child's issues.
std::string comment_text(std::string_view lead_label, Kind kind, std::string_view reasons);

// Comments on the child's open crew issues, then appends the record; a failed comment never fails
// the override, and an unwritten ledger only changes the line.
RecordOutcome record_override(const std::filesystem::path& project_root, std::string_view child,
                              std::string_view lead, Kind kind, std::string_view reasons, uint64_t now_ms);

Ledger read_ledger(const std::filesystem::path& project_root, std::string_view child);
// null for an empty ledger; else {count, unreadable, error, records}.
Json to_json(const Ledger& ledger);

}  // namespace tarn::crew::override_record
