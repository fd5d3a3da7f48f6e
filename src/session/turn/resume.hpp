// Continuing turns that were cut off: the resume step for one session (continue it once more, or
// refuse and tell the user why), the driver that runs resume steps one at a time, the reading of a
// Claude transcript's last turn, and the daemon's reconciler, which continues what the ledger holds
// after a start, files turns a transcript shows were never answered, and settles sessions left
// published as running with nothing behind them.
// Thread-safe: the ledger has its own lock; the driver and the reconciler are one task each.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "session/manager.hpp"
#include "session/turn/ledger.hpp"

namespace tarn::session {

// Why a recorded turn is not continued (too many attempts, or older than the window); none when
// it is continued.
std::optional<std::string> resume_refusal(const Interruption& rec, uint64_t now);
// What the agent is told when its turn is continued.
std::string resume_continue_message(InterruptionCause cause);

// Writes `interruptedTurn` null and `lifecycleState` idle to the session's state.
asio::awaitable<void> settle_unresumed(ManagerHandle m, std::string session_id);
// A frame that opens a new turn reached the session's agent while a cut turn was owed and not
// being continued: the agent answers it with the whole conversation, the cut turn included, so
// the record goes rather than be continued after the user moved on.
asio::awaitable<void> interrupted_turn_superseded(ManagerHandle m, std::string session_id);
// The session's agent ended a turn with its result: what the ledger held for the session is
// answered (the continued turn, or one a newer turn stood in for), so its record goes, with its
// raised count. Nothing is read back after a restart as owed any more.
asio::awaitable<void> interrupted_turn_answered(ManagerHandle m, std::string session_id);
// Continues the session's recorded turn, or refuses it (telling the session and removing the
// record); true when the continue message reached an agent. No record: false.
asio::awaitable<bool> resume_interrupted_turn(ManagerHandle m, std::string session_id);
// Queues the session on the process-wide resume driver, which continues queued turns one after
// another.
asio::awaitable<void> resume_driver_handoff(ManagerHandle m, std::string session_id);
// Continues every recorded turn, oldest first, including those filed while it runs, each session
// at most once; with `skip_resident`, sessions whose agent is resident are left. The ids handed
// over.
asio::awaitable<std::vector<std::string>> resume_drain(ManagerHandle m, bool skip_resident);

enum class TurnVerdict : uint8_t { owed, finished, unknown };
struct TranscriptVerdict {
    TurnVerdict verdict = TurnVerdict::unknown;
    std::optional<std::string> reason;
    // The `uuid` of the entry that decided: the turn an `owed` verdict is of.
    std::optional<std::string> turn;
};
// `$HOME/.claude/projects`; none without a home.
std::optional<std::filesystem::path> claude_projects_dir();
// The working directory with every "/" and "." as "-".
std::string claude_project_dir_name(std::string_view workdir);
// `<projects>/<encoded workdir>/<resume id>.jsonl` when it exists; none when it does not, or when
// the id is not a single plain file name.
std::optional<std::filesystem::path> claude_transcript_path(const std::filesystem::path& projects,
                                                            std::string_view workdir, std::string_view resume_id);
// The verdict of a transcript's tail text, with the entry that decided it; `partial_first` drops
// its first line.
TranscriptVerdict transcript_tail_read(std::string_view text, bool partial_first);
TurnVerdict transcript_tail_verdict(std::string_view text, bool partial_first);
// The text of the last frame the agent took in, as its transcript keeps it: its last user entry
// that is neither a tool's result, a compaction summary nor a side chain. None without one.
std::optional<std::string> transcript_last_frame_of(std::string_view text, bool partial_first);
// The same for the session's transcript (a Claude session's, found from its metadata); none when
// this machine cannot read one. Blocking.
std::optional<std::string> transcript_last_frame(const Json& metadata,
                                                 const std::optional<std::filesystem::path>& projects);
// Whether the session's last turn was answered, from its metadata and transcript.
TranscriptVerdict transcript_turn_verdict(const std::string& session_id, const Json& metadata,
                                          const std::optional<std::filesystem::path>& projects);

// "{}s" below two minutes, "{}m" below two hours, "{}h" below two days, else "{}d".
std::string stuck_duration_text(uint64_t ms);

// One pass of the reconciler's periodic work: file owed turns, continue stranded ones, settle
// stale `running` sessions.
asio::awaitable<void> resume_reconcile_pass(ManagerHandle m);
// Starts the reconciler for `m` (only the first call of the process does anything).
void resume_reconcile(ManagerHandle m, const asio::any_io_executor& ex);

}  // namespace tarn::session
