// The feature-done record: one small JSON file per child in the user's state area (never in the
// worktree, which the merge it informs deletes), saying when the child ran `feature done`, which
// oracle ran green then, and on which commit. Readiness reads it; a merge clears it.
//
// The directory scheme and the file naming are shared with the re-wake ledgers. Records are
// replaced atomically (a temporary in the same directory, flushed and renamed), so a reader racing
// a writer, or a writer killed mid-write, leaves the old record or the new one, never a torn one.
// No lock: only the child writes its record and only the lead reads or clears it. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"

namespace tarn::crew {

// `crew/<leaf>` under TARN_HOME when it is set, valid text and not empty, else under `$HOME/.tarn`
// when HOME is set, else under `.tarn` in the working directory.
std::filesystem::path crew_user_dir(std::string_view leaf);
// The child's session id with every character but an ASCII letter, digit or `-` made `_`, plus
// `.json`.
std::string crew_ledger_file_name(std::string_view child);
// Writes `bytes` to `<dir>/<file name of child>`, creating the directory and its missing parents.
Result<void> write_crew_ledger_file(const std::filesystem::path& dir, std::string_view child, std::string_view bytes);

struct DoneReport {
    uint64_t at_ms = 0;
    std::optional<std::string> oracle;  // only when the gate ran green at `feature done`
    std::optional<std::string> sha;     // the worktree's HEAD then
};

struct DoneState {
    struct Reported { DoneReport report; };
    struct Absent {};
    struct Unreadable { std::string why; };
    std::variant<Reported, Absent, Unreadable> v;
};

struct DoneLedger {
    std::filesystem::path dir;

    static DoneLedger default_for_user();
    std::filesystem::path path_for(std::string_view child) const;
    // One compact line: {"atMs":…,"child":…,"oracle":…|null,"sha":…|null} and a line break.
    Result<void> record(std::string_view child, const DoneReport& report) const;
    // Removes the child's record; every error, absence included, is ignored.
    void clear(std::string_view child) const;
    DoneState read(std::string_view child) const;
};

// How old a report is at `now_ms`; 0 for one in the future.
uint64_t done_age_ms(const DoneReport& r, uint64_t now_ms);
// What `feature done` prints when its record could not be written.
std::string done_record_failed_text(std::string_view error);

}  // namespace tarn::crew
