/*
 * Carries out the commands that count, migrate and purge `.quarn` session stores found under the
 * given roots. Each one walks the disk through run_blocking and builds its output from what the
 * skills library returns. Migrate turns the stores into a queue, imports its entries in order with
 * the same session_import the bundle import uses, and then writes markers from the queue and the
 * results together. Purge passes the stores and the apply choice to legacy_purge_stores and
 * formats the report it gets back. Output is either text or one JSON document, and warnings go out
 * separately through print_err.
 */
#include "client/bundles/legacyverbs.hpp"

#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "client/bundles/bundleverbs.hpp"
#include "client/send.hpp"
#include "foundation/credentials/remotews.hpp"
#include "foundation/http/url.hpp"
#include "platform/files.hpp"
#include "skills/bundles/bundleio.hpp"
#include "skills/bundles/legacy.hpp"
#include "skills/bundles/migratesvc.hpp"

namespace tarn::client {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMigrateUsage =
    "usage: tarn session migrate <root>... [--dry-run] [--yes]\n\nWalks each root for legacy quarn stores "
    "(`<project>/.quarn`) and imports every session.\nTypical: tarn session migrate ~/workspace ~/.quarn";
constexpr std::string_view kPurgeUsage =
    "usage: tarn session purge-legacy <root>... [--yes]\n\nDeletes legacy quarn session directories whose content "
    "is verified present in the mesh.\nWithout --yes it only reports what it WOULD delete.\nTypical: tarn session "
    "purge-legacy ~/workspace ~/.quarn";

std::vector<std::string> legacy_verb_roots(const SessionWords& w) {
    // The first positional is the verb itself, so roots start at the second. The check for an
    // empty list keeps the start iterator from passing the end.
    return {w.positionals.begin() + (w.positionals.empty() ? 0 : 1), w.positionals.end()};
}

// Paths and ids come from the disk and details from the server: escaped before a terminal sees them.
std::string legacy_joined(const std::vector<std::string>& roots) {
    return terminal_safe(fmt::format("{}", fmt::join(roots, ", ")));
}

}  // namespace

asio::awaitable<Result<void>> session_scan_legacy_verb(const SessionWords& w) {
    std::vector<std::string> roots = legacy_verb_roots(w);
    // Only the scan falls back to default roots; migrate and purge refuse to run without explicit
    // ones.
    if (roots.empty()) roots = skills::legacy_default_roots();
    // A steady clock does not jump when the system time is changed. The measured span covers the
    // whole awaited call, including any wait before the scan starts.
    const auto started = std::chrono::steady_clock::now();
    auto scan = [&roots] { return skills::legacy_scan_summary(roots); };
    const skills::LegacyScanSummary s = co_await run_blocking(scan);
    const uint64_t ms = uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    if (flag_bool(w.flags, "json")) {
        Json out = skills::legacy_scan_json(s);
        out["scanMs"] = ms;
        co_return print_out(out.dump(2) + "\n");
    }
    std::string text = fmt::format("roots: {}\n", legacy_joined(roots));
    // The session count decides, so stores that hold no sessions also lead to the message that
    // there is nothing to migrate.
    if (s.sessions > 0) {
        text += fmt::format("{} store(s) · {} session(s) · {} of transcript\n", s.stores, s.sessions,
                            skills::size_human(s.bytes));
        if (s.migrated_stores > 0)
            text += fmt::format("{} store(s) already migrated, covering {} session(s)\n", s.migrated_stores,
                                s.migrated_sessions);
    } else {
        text += "no legacy quarn sessions found — nothing to migrate.\n";
    }
    text += fmt::format("scanned in {} ms\n", ms);
    co_return print_out(text);
}

// Finds the stores, resolves workspace and machine, imports each queued session, prints the report
// and then writes the markers. One refused session does not stop the rest, but the command still
// ends in failure.
asio::awaitable<Result<void>> session_migrate_verb(const SessionWords& w) {
    const std::vector<std::string> roots = legacy_verb_roots(w);
    if (roots.empty()) co_return fail(std::string(kMigrateUsage));
    skills::ImportOptions opts = import_options_from_flags(w.flags);
    opts.foreign_source = false;  // this computer's own sessions, carried as found

    // Walking and queueing share one blocking call. The store count is returned beside the queue
    // so that no stores and stores without sessions can get different messages below.
    auto discover = [&roots] {
        const std::vector<fs::path> stores = skills::legacy_store_walk(roots);
        return std::pair{stores.size(), skills::legacy_migration_queue(stores)};
    };
    const auto found = co_await run_blocking(discover);
    const size_t stores = found.first;
    // Refers into `found`, which must stay alive for as long as the queue is used.
    const skills::MigrationQueue& queue = found.second;
    if (stores == 0)
        co_return failf("no legacy quarn stores found under {}. Expected a `.quarn` directory at or below a root.",
                        legacy_joined(roots));
    // Queue failures are only warnings: the sessions that could be queued are still imported.
    for (const std::string& why : queue.failures)
        plat::print_err(terminal_safe_note(fmt::format("warning: {}\n", why)));
    if (queue.entries.empty())
        co_return failf("{} store(s) found, but none contained a session (`<id>/session.json`).", stores);

    // Resolved even for a dry run, unlike in the bundle import, because the plan line names the
    // target workspace.
    auto chosen = co_await remote_creds_and_ws(opts.workspace);
    if (!chosen) co_return fail(chosen.error());
    const size_t total = queue.entries.size();
    // The plan and progress lines are left out for JSON so that the report is the only thing
    // printed.
    if (!opts.json) {
        const std::string empty =
            queue.empty_stores ? fmt::format(" · {} store(s) empty, skipped", queue.empty_stores) : std::string();
        const std::string hint = opts.workspace ? "" : "  (default attachment; select with -w <workspace>)";
        if (auto p = print_out(fmt::format("{} store(s) · {} session(s){} → workspace {}{}\n", stores, total, empty,
                                           chosen->workspace, hint));
            !p)
            co_return p;
    }

    auto target = import_target_machine(opts);
    if (!target) co_return fail(target.error());
    const std::string machine = std::move(*target);
    // An empty connection is what a dry run hands to session_import, although the credentials are
    // already known here.
    std::optional<skills::ImportConnection> conn;
    if (!opts.dry_run)
        conn = skills::ImportConnection{chosen->creds.server, http_to_ws_url(chosen->creds.server),
                                        chosen->creds.token, chosen->workspace};

    std::vector<skills::SessionImportResult> results;
    for (size_t i = 0; i < total; ++i) {
        const skills::MigrationEntry& entry = queue.entries[i];
        if (!opts.json)
            if (auto p = print_out(fmt::format("[{}/{}] {}\n", i + 1, total,
                                               terminal_safe_line(entry.folder.filename().string())));
                !p)
                co_return p;
        // Fresh copies are made on each pass because they are moved into the call. The queue must
        // stay whole for the markers, and `conn` is needed again for the next session.
        fs::path folder = entry.folder;
        skills::BundleExtras extras = entry.extras;
        std::optional<skills::ImportConnection> session_conn = conn;
        auto one = co_await skills::session_import(std::move(folder), opts, machine, std::move(extras),
                                                   std::move(session_conn));
        // One result is added per entry, so results[i] belongs to queue.entries[i]. The marker
        // step receives both lists, so skipping an entry without adding a result would break the
        // pairing.
        results.push_back(std::move(one));
    }
    if (auto p = print_out(skills::session_import_summary(results, opts.dry_run, opts.json)); !p) co_return p;
    // A dry run copies nothing, so it must not mark stores as migrated.
    if (!opts.dry_run) {
        const std::string& workspace = chosen->workspace;
        auto mark = [&queue, &results, &workspace, &machine] {
            return skills::migration_markers_write(queue.entries, results, workspace, machine);
        };
        const std::vector<std::string> warnings = co_await run_blocking(mark);
        // A marker that could not be written is reported but does not change the command's result,
        // which depends on refused sessions alone.
        for (const std::string& warning : warnings) plat::print_err(terminal_safe_note(warning));
    }
    co_return import_refusal_error(results);
}

// Produces a plan by default and deletes only when told to. The same report type serves both
// cases, so the listing has one form.
asio::awaitable<Result<void>> session_purge_legacy_verb(const SessionWords& w) {
    std::vector<std::string> roots = legacy_verb_roots(w);
    if (roots.empty()) co_return fail(std::string(kPurgeUsage));
    // Either spelling is enough, and `--yes=false` leaves it a plan, since flag_bool reads the
    // word.
    const bool apply = flag_bool(w.flags, "yes") || flag_bool(w.flags, "y");
    const bool json = flag_bool(w.flags, "json");
    auto walk = [&roots] { return skills::legacy_store_walk(roots); };
    std::vector<fs::path> stores = co_await run_blocking(walk);
    if (stores.empty()) co_return fail("no legacy quarn stores found under the given roots.");
    // `apply` is the only thing that separates a plan from a deletion in this call; the code after
    // it just formats the report.
    const skills::PurgeReport report =
        co_await skills::legacy_purge_stores(std::move(stores), apply, skills::PurgeSizing::whole_tree);
    for (const skills::PurgeFailure& f : report.failures)
        plat::print_err(terminal_safe_note(fmt::format("warning: {}: {}\n", f.path.string(), f.error)));

    // The JSON form carries the rows and `apply`, and leaves the totals to the reader.
    if (json) {
        Json sessions = Json::array();
        for (const skills::PurgeRow& row : report.rows) sessions.push_back(skills::purge_row_json(row));
        Json out = Json::object();
        out["apply"] = apply;
        out["unmigratedStores"] = report.unmigrated_stores;
        out["sessions"] = std::move(sessions);
        co_return print_out(out.dump(2) + "\n");
    }
    std::string text = apply ? "" : "PLAN ONLY — nothing was deleted. Re-run with --yes to apply.\n\n";
    uint64_t verified = 0, reclaimable = 0;
    // Pads the id to 28 columns and the state to 20 so the rows line up; longer text is not cut.
    // The id and the detail are escaped, as both can hold text from outside the program.
    auto line = [](const skills::PurgeRow& row, std::string_view state) {
        return fmt::format("{:<28} {:<20} {}\n", terminal_safe_line(row.sid), state, terminal_safe_line(row.detail));
    };
    // Two passes put the verified rows first and the kept ones after them, each group in report
    // order.
    for (const skills::PurgeRow& row : report.rows)
        if (row.status == skills::kPurgeVerified) {
            text += line(row, "verified → delete");
            ++verified;
            reclaimable += row.bytes;
        }
    for (const skills::PurgeRow& row : report.rows)
        if (row.status != skills::kPurgeVerified) text += line(row, row.status);
    // Every row that is not verified counts as kept: 5 rows with 3 verified give 2 kept. Verified
    // rows are a subset, so the subtraction cannot go below zero.
    const uint64_t kept = report.rows.size() - verified;
    text += fmt::format("\n{} deletable · {} kept · {} store(s) never migrated · {} reclaimable\n", verified, kept,
                        report.unmigrated_stores, skills::size_human(reclaimable));
    if (kept > 0) text += "Anything not marked `verified` is left exactly where it is.\n";
    if (apply) {
        // These figures come from the report of what was actually removed, not from the `verified`
        // and `reclaimable` totals added up above.
        text += fmt::format("\nremoved {} session director(ies), {} freed\n", report.removed,
                            skills::size_human(report.freed_bytes));
        text += "The migration markers were kept, so this stays re-checkable.\n";
    }
    co_return print_out(text);
}

}  // namespace tarn::client
