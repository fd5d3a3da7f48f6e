// The one reader of the gate script's verdict records: `<verdict dir>/<sha>.json`, one per judged
// commit, written by the repository's gate script and never by this program. Everything that asks
// what a verdict means (the merge gate, gate reuse, readiness, the issue close, `tarn gate`) reads
// records through `gateverdict::parse` and judges them through the three questions here, so there
// is exactly one definition of green: a second copy would keep an old rule silently, and it would
// fail in the green direction.
//
// Nothing here reports an error: absent, unreadable and unparseable records are all "no record",
// an unreadable directory is an empty list. Records are written by other processes while they are
// read; each is read whole, without a lock. Pure functions of the files and the environment;
// thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::gate {

// The one state interpreted: the gate disowned its own run (the tree changed while it measured).
inline constexpr std::string_view STATE_VOID = "void";

struct Verdict {
    std::string sha;
    uint64_t at = 0;  // Unix seconds
    std::optional<std::string> at_iso, worktree, selection, targets, covers, gated_tree;
    uint64_t passed = 0;
    uint64_t inconclusive = 0;
    std::vector<std::string> failed;
    std::string state = "judged";
    std::optional<std::string> log;
    std::optional<std::vector<std::string>> inconclusive_names;
    uint64_t failed_occurrences = 0;
    uint64_t unnamed_failures = 0;
    bool has_passed = false;  // `passed` was present as a non-negative integer
    bool has_failed = false;  // `failed` was present as a list of texts
    bool is_object = false;   // the record was a JSON object at all

    // An object carrying both `passed` and `failed` in their types: anything less says nothing
    // about the run, and reads as unknown, never as green.
    bool well_formed() const { return is_object && has_passed && has_failed; }

    bool is_void() const { return state == STATE_VOID; }
};

namespace gateverdict {
// One record; nothing when the text is not JSON. `sha` is the default of the record's own `sha`.
// Numbers count only as non-negative integers; texts are kept untrimmed.
std::optional<Verdict> parse(std::string_view text, std::string_view sha);
// Whether `sha` can name a record file: 7 to 64 hexadecimal digits. Shas reach the readers from
// records and callers; anything else (a path, "..") must never become a file name.
bool usable_sha(std::string_view sha);
// The text of `<dir>/<sha>.json`; nothing when the sha is not usable or the file cannot be read.
std::optional<std::string> record_text(const std::filesystem::path& dir, std::string_view sha);
// The record filed under `sha`, parsed with `sha` as its default; nothing when the sha is not
// usable, the file is absent or unreadable, or it does not parse (none of which are told apart).
std::optional<Verdict> read(const std::filesystem::path& dir, std::string_view sha);
}  // namespace gateverdict

// Nothing (cannot tell) without `passed`; else whether the run judged nothing at all.
std::optional<bool> verdict_judged_nothing(const Verdict& v);
// Well formed, not void, no failures, and not a run that judged nothing.
bool verdict_is_green(const Verdict& v);

// Every record of the directory, newest `at` first, equal `at` by sha ascending. Only files whose
// extension is exactly `.json`; the stem is the default sha. Unreadable entries are skipped.
std::vector<Verdict> gate_verdicts_list(const std::filesystem::path& dir);

// The verdict directory: TARN_GATE_VERDICT_DIR when set and not empty (as given), else
// `gate-verdicts` in the state directory.
std::filesystem::path default_verdict_dir();

}  // namespace tarn::gate
