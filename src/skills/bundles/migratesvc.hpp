// Moving this computer's legacy `.quarn` sessions into the workspace and cleaning up after it: the
// background migration run a workspace admin starts (its progress in the document
// `migration-<machine id>`, cancellable between two sessions), the table of runs in progress, and
// the check that proves, session by session, that the workspace holds a transcript before its local
// folder may be deleted.
//
// The purge deletes only folders that a store's marker lists and whose workspace copy has the same
// message count and digest as the local transcript, all checked in the same call; it never follows a
// link out of a folder it deletes. The run deletes nothing.
//
// Thread-safe: the run table is behind one mutex held only for one insertion, lookup or removal;
// everything else keeps no state. The file-system work goes to the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "skills/bundles/bundleio.hpp"
#include "skills/bundles/legacy.hpp"

namespace tarn::skills {

// ---- Verification and purge ---------------------------------------------------------------------

// The text elements of the `roots` array of a call's argument object, in order.
std::vector<std::string> legacy_roots_given(const Json& args);
// The folder named by HOME; none when it is unset.
std::vector<std::string> legacy_default_roots();
// The roots given, else the default ones.
std::vector<std::string> legacy_roots_or_home(const Json& args);

// One session folder of a migrated store and what the check found.
struct PurgeRow {
    std::string sid;  // the folder's name; empty when it is not valid text
    std::string status;
    std::string detail;
    std::filesystem::path path;
    uint64_t bytes = 0;
};
inline constexpr std::string_view kPurgeVerified = "verified";

struct PurgeFailure {
    std::string sid;
    std::filesystem::path path;
    std::string error;
};

struct PurgeReport {
    bool apply = false;
    uint64_t unmigrated_stores = 0;
    std::vector<PurgeRow> rows;
    uint64_t removed = 0;
    uint64_t freed_bytes = 0;
    std::vector<PurgeFailure> failures;
};

// How a row's `bytes` is measured: the machine methods count the plain files directly inside the
// folder; the command counts every regular file below it. Neither follows a link.
enum class PurgeSizing { direct_files, whole_tree };
uint64_t folder_file_bytes(const std::filesystem::path& folder);
uint64_t folder_tree_bytes(const std::filesystem::path& folder);

// Checks every session folder of the stores (walk order, then discovery order) and, with `apply`,
// deletes the verified ones after every store was checked. Never fails as a whole: a store whose
// workspace cannot be reached is kept whole with a warning on standard error.
boost::asio::awaitable<PurgeReport> legacy_purge_stores(std::vector<std::filesystem::path> stores, bool apply,
                                                        PurgeSizing sizing);
boost::asio::awaitable<PurgeReport> legacy_purge(std::vector<std::string> roots, bool apply, PurgeSizing sizing);

// {sid, status, detail, path, bytes}.
Json purge_row_json(const PurgeRow& row);
// The machine methods' reports: {apply false, unmigratedStores, deletable, kept, reclaimableBytes,
// sessions} for a plan, {apply true, removed, freedBytes, kept, failures, sessions} for an apply.
Json legacy_purge_json(const PurgeReport& report);

// ---- Runs in progress ---------------------------------------------------------------------------

using MigrationCancel = std::shared_ptr<std::atomic<bool>>;

// Enters a run under its id, replacing an entry with the same id.
void migration_runs_enter(const std::string& run_id, MigrationCancel flag);
// Sets the run's flag; false when no run has that id.
bool migration_runs_cancel(const std::string& run_id);
// Removes the run's entry, unless a later run with the same id replaced it.
void migration_runs_leave(const std::string& run_id, const MigrationCancel& flag);

// ---- The migration run --------------------------------------------------------------------------

// One write of the state document; the run's own by default (migration_state_publish).
using MigrationStateWrite = std::function<boost::asio::awaitable<Result<void>>(Json)>;

struct MigrationRunInputs {
    std::string run_id;
    std::vector<std::string> roots;
    std::string machine_id;
    std::string workspace;
    MigrationCancel cancel;
    bool dry_run = false;
    MigrationStateWrite write;  // empty: migration_state_publish of this machine and workspace
};

// "mig-<now ms>".
std::string migration_run_id();

// Patches `migration-<machine id>` of the workspace on a connection of its own.
boost::asio::awaitable<Result<void>> migration_state_publish(std::string machine_id, std::string workspace,
                                                             Json object);

// {imported, skipped, refused, inboxEvents, notCarried, refusals}.
Json migration_summary_json(const std::vector<SessionImportResult>& results);

// The whole run; its failure is the text of the error state.
boost::asio::awaitable<Result<void>> migration_run(const MigrationRunInputs& in);
// The run, the error state when it failed, and the run's entry removed. Never fails.
boost::asio::awaitable<void> migration_task(MigrationRunInputs in);

}  // namespace tarn::skills
