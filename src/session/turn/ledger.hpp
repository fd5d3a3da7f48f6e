// The ledger of turns that were cut off before the agent answered: one file in the state
// directory, mapping a session id to why its turn was cut off, when, and how many times it was
// continued since. It survives daemon restarts, so the next daemon continues what this one could
// not. A missing, unreadable or damaged ledger reads as empty (and is replaced by the next save).
// Thread-safe: every load-change-save holds one process-wide lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::session {

enum class InterruptionCause : uint8_t { hibernated, daemon_stop, process_gone, context_overflow, unanswered_turn };

// "hibernated", "daemon-stop", "process-gone", "context-overflow", "unanswered-turn".
std::string_view interruption_cause_word(InterruptionCause c);
// The name log lines use: "Hibernated", "DaemonStop", …
std::string_view interruption_cause_log_name(InterruptionCause c);
// What the agent is told about why its turn is being continued.
std::string_view interruption_cause_message(InterruptionCause c);
// The cause of a word; an error naming the word and the five accepted ones.
Result<InterruptionCause> interruption_cause_parse(std::string_view word);

struct Interruption {
    InterruptionCause cause = InterruptionCause::process_gone;
    uint64_t at_ms = 0;
    uint32_t attempts = 0;
    // The transcript turn the record is of, when a transcript named it (the owed-turn scan); it
    // is what the turn's attempts are remembered under once the record goes.
    std::optional<std::string> turn;
    bool operator==(const Interruption&) const = default;
};

// The attempts of a transcript turn whose record went without its being answered (refused, or
// its agent never produced output): the scan files that same turn again only with them, so the
// bound on attempts holds across a refusal. A turn that spent them all is filed once more, to be
// refused and the user told; once refused it is never filed again.
struct SpentTurn {
    std::string turn;
    uint32_t attempts = 0;
    uint64_t at_ms = 0;  // when its record went
    bool refused = false;
    bool operator==(const SpentTurn&) const = default;
};

struct InterruptionStore {
    uint32_t version = 0;
    std::map<std::string, Interruption> sessions;  // byte order of the id
    std::map<std::string, SpentTurn> spent;        // session id → its last spent turn
};

// A turn is continued at most while it has fewer attempts than this, and only within the window.
inline constexpr uint32_t kResumeAttemptsMax = 2;
inline constexpr uint64_t kResumeWindowMs = 86'400'000;

std::filesystem::path interruptions_path(const std::filesystem::path& state_dir);

// The store of a file's text; an error for anything that is not a well-formed store (a bad cause,
// a missing time, a wrong type).
Result<InterruptionStore> interruptions_parse(std::string_view text);
// Pretty-printed with a two-space indent, sessions in byte order of their ids.
std::string interruptions_render(const InterruptionStore& store);

// Never fails: anything unreadable reads as an empty store.
InterruptionStore interruptions_load(const std::filesystem::path& state_dir);
// Written whole to a temporary file beside it and moved over it, so a crash leaves the old or the
// new ledger, never a torn one. Takes no lock.
Result<void> interruptions_save(const std::filesystem::path& state_dir, const InterruptionStore& store);

// Held around every load-change-save of the ledger, and nothing else.
std::mutex& interruptions_lock();

// Records a cut-off turn (replacing an earlier record of the session, whose attempts it keeps).
// With `keep_overflow`, an earlier `context-overflow` record keeps its cause: the turn cut off is
// still the one refused for its size, whose continue the agent never answered. `turn` is the
// transcript turn cut off, when the caller knows it (an earlier record's turn stays): the record
// then leaves that turn's attempts behind when it goes. Answers the cause recorded. A failed save
// is logged.
InterruptionCause interruption_record(const std::filesystem::path& state_dir, const std::string& session_id,
                                      InterruptionCause cause, uint64_t at_ms, bool keep_overflow = false,
                                      std::optional<std::string> turn = std::nullopt);
// Removes the session's record; the file is written only when there was one. With
// `recorded_before`, a record made at or after that time (ms) is left: it is of a turn later
// than what the caller knows was answered. Answers whether a record was left. A record of a
// transcript turn leaves that turn's attempts behind. A failed save is logged.
bool interruption_clear(const std::filesystem::path& state_dir, const std::string& session_id,
                        std::optional<uint64_t> recorded_before = std::nullopt);
// Removes the session's record after a refusal: a transcript turn refused is never filed again.
void interruption_refused(const std::filesystem::path& state_dir, const std::string& session_id);
// Files a transcript turn that nothing recorded, with the attempts it already spent; false (and
// nothing written) when the session has a record by now, or when the turn was refused.
bool interruption_file_turn(const std::filesystem::path& state_dir, const std::string& session_id,
                            InterruptionCause cause, uint64_t at_ms, const std::string& turn);

// The records, oldest first, equal times by session id.
std::vector<std::pair<std::string, Interruption>> interruptions_sorted(const std::filesystem::path& state_dir);
std::set<std::string> interruption_ids(const std::filesystem::path& state_dir);

// The session metadata mirror of a record: {"interruptedTurn": {cause, message}}, and its
// clearing {"interruptedTurn": null}.
Json interrupted_turn_patch(InterruptionCause cause);
Json interrupted_turn_clear_patch();

}  // namespace tarn::session
