// `tarn session archive --all --older-than <age>` and `tarn session archive --orphaned`: the two
// workspace-wide sweeps. Both refuse rather than guess: a machine that is PRESENT but did not
// answer stops them before anything is counted, the age window needs an explicit unit and is never
// zero, a live or timestamp-less row is never taken, and an orphaned registry entry is written only
// when nothing at all names a host for it (the host is the one writer of a session's `archived`
// flag). Archiving runs one session at a time; a failure is reported at the end and never stops the
// others. The pure pieces (parsing, selection, reports) are separate from the network. No state;
// thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "client/sessionlist.hpp"
#include "foundation/credentials/login.hpp"
#include "remote/fanout.hpp"
#include "remote/roster.hpp"

namespace tarn::client {

// The `--older-than` value (trimmed here) as a window in milliseconds, or the error saying why not.
Result<uint64_t> older_than_parse(std::string_view value);

// One listed session as the age sweep judges it. `service_id` is the listing machine's own id: the
// archive call goes back to it, whatever its name looks like.
struct SweepCandidate {
    std::optional<uint64_t> timestamp;
    std::string session_id;
    std::string service_id;
    std::string machine;  // the service id without `tarnkit-machine-`
    std::string lifecycle;
    bool active = false;
    bool archived = false;
};

// The candidates of every answering machine, in roster order and then listing order; rows without
// a string `sessionId` are left out.
std::vector<SweepCandidate> sweep_candidates(const std::vector<std::pair<std::string, remote::SessionRows>>& by_machine);

// The selection at `now_ms`: indexes of the selected candidates in order, and the held-back counts
// by reason (already archived, live, no timestamp, newer than the cutoff).
struct SweepSelection {
    std::vector<size_t> selected;
    std::array<size_t, 4> skipped{};
};
SweepSelection sweep_select(const std::vector<SweepCandidate>& candidates, uint64_t window_ms, uint64_t now_ms);

// "refusing to sweep: …" naming the PRESENT machines that did not answer (their service ids).
std::string sweep_refusal_text(const std::vector<std::string>& present_silent);
// The note about the other machines that did not answer; empty when there are none.
std::string sweep_note_text(const std::vector<remote::RosterEntry>& unreachable);
// The "  skipped N: reason" lines of the reasons that occurred, in reason order.
std::string sweep_skipped_lines(const SweepSelection& selection);
// The whole dry-run report (the note first).
std::string sweep_dry_run_text(const std::string& note, std::string_view typed,
                               const std::vector<SweepCandidate>& candidates, const SweepSelection& selection,
                               uint64_t now_ms);
// What one archiveSession answer means: nothing on success, else the failure text.
std::optional<std::string> archive_call_failure(const Result<Json>& answer);

// One registry entry that no answering machine lists. Kind: 0 its host did not answer, 1 its host
// answered without listing it, 2 its host is not in the roster, 3 it names no host.
struct OrphanRow {
    std::string session_id;
    int kind = 3;
    std::string host;
};

// The registry's unlisted entries, classified against the short names of the machines that did
// not answer and of the whole roster, sorted by id (ties keep registry order).
std::vector<OrphanRow> orphan_rows(const Json& registry, const std::set<std::string>& listed,
                                   const std::vector<std::string>& silent_names,
                                   const std::vector<std::string>& roster_names);
// The report without `--archive-unclaimed` (after the counts line).
std::string orphan_report_text(const std::vector<OrphanRow>& rows);

// A workspace document opened and read within 12 s (10 s to dial). The error texts name
// `what`: "timed out opening {what}", "could not open {what}: …", "could not read {what}: …".
boost::asio::awaitable<Result<Json>> doc_read_within(Credentials creds, std::string workspace, std::string doc_id,
                                                     std::string what);

// Archives a session no machine hosts by writing its two records directly: `archived`, `stopped`
// and an idle lifecycle merged into `session-<id>`, then its registry entry set to
// {"id", "a": true, "s": null}. The registry write comes second, so a failure there leaves the
// session's own document already marked.
boost::asio::awaitable<Result<void>> archive_session_records(Credentials creds, std::string workspace,
                                                             std::string session_id);

// `archive --all --older-than <age> [--dry-run]`.
boost::asio::awaitable<Result<void>> session_age_sweep(const SessionWords& w);
// `archive --orphaned [--archive-unclaimed]`.
boost::asio::awaitable<Result<void>> orphan_sweep(const SessionWords& w);
// The bulk `archive`: `--all` wins over `--orphaned` (the single-session form is a lifecycle verb).
boost::asio::awaitable<Result<void>> session_archive(const SessionWords& w);

}  // namespace tarn::client
