/*
 * Keeps the interrupted-turn ledger as a JSON file and changes it by loading the whole store,
 * editing it in memory and writing it back. Two maps work together: `sessions` holds the open
 * records, and `spent` remembers the attempts of a transcript turn after its record is gone.
 * Recording or filing the same turn again takes its attempts back out of `spent`, so removing a
 * record does not reset the bound on attempts. Each function that changes the ledger holds
 * interruptions_lock from load to save and logs a failed save after releasing it.
 */
#include "session/turn/ledger.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"

namespace tarn::session {

namespace fs = std::filesystem;

namespace {

// One cause with its three texts: `word` is what the ledger file and the metadata patch carry,
// `log_name` is for logs, and `message` is prose. Changing a `word` makes existing ledgers that
// contain it unreadable, since parsing accepts only the words in this table.
struct CauseRow {
    InterruptionCause cause;
    std::string_view word;
    std::string_view log_name;
    std::string_view message;
};

// A new cause needs a row here, or it is written out as another one. process_gone has to stay at
// index 2, which cause_row falls back to by position.
constexpr CauseRow kCauses[] = {
    {InterruptionCause::hibernated, "hibernated", "Hibernated",
     "This session was paused to free memory while the agent was working — resuming it now."},
    {InterruptionCause::daemon_stop, "daemon-stop", "DaemonStop",
     "This machine's agent runtime restarted while the agent was working — resuming it now."},
    {InterruptionCause::process_gone, "process-gone", "ProcessGone",
     "The agent process stopped unexpectedly while it was working — resuming it now."},
    {InterruptionCause::context_overflow, "context-overflow", "ContextOverflow",
     "This conversation grew past the size your model provider accepts, so its last request was refused. The "
     "history has been compacted in place — nothing was deleted — and the turn is resuming now."},
    {InterruptionCause::unanswered_turn, "unanswered-turn", "UnansweredTurn",
     "This session had a message waiting that no agent ever answered — resuming it now."},
};

const CauseRow& cause_row(InterruptionCause c) {
    for (const auto& row : kCauses)
        if (row.cause == c) return row;
    // For a value outside the table, process_gone stands in, the same cause an Interruption has by
    // default.
    return kCauses[2];
}

// An unsigned member that must fit `max`; none when absent, an error when it is anything else.
Result<std::optional<uint64_t>> unsigned_member(const Json& obj, const char* name, uint64_t max) {
    auto it = obj.find(name);
    if (it == obj.end()) return std::optional<uint64_t>{};
    // The type is tested first, so a string, a fraction, a negative number or null is an error and
    // not a conversion. The limit makes the callers' narrowing to 32 bits exact: 4294967296
    // attempts are refused, not read as 0.
    if (!it->is_number_unsigned() || it->get<uint64_t>() > max) return failf("`{}` is not an unsigned number", name);
    return std::optional<uint64_t>{it->get<uint64_t>()};
}

// Removes the record; a transcript turn leaves its attempts behind it. Memories older than the
// resume window go: the scan does not file a turn that old.
void spend_turn(InterruptionStore& store, std::map<std::string, Interruption>::iterator it, uint32_t attempts,
                bool refused = false) {
    const uint64_t now = now_ms();
    // Pruning happens only when a record is removed. An entry stays through the exact end of the
    // window: one made at 1000 goes once the time is past 86401000.
    std::erase_if(store.spent, [now](const auto& kv) { return kv.second.at_ms + kResumeWindowMs < now; });
    // Must come before the erase, which invalidates `it`. A record without a turn leaves nothing
    // behind, and an earlier memory of the session then stays as it was.
    if (it->second.turn) store.spent[it->first] = SpentTurn{*it->second.turn, attempts, now, refused};
    store.sessions.erase(it);
}

}  // namespace

std::string_view interruption_cause_word(InterruptionCause c) { return cause_row(c).word; }
std::string_view interruption_cause_log_name(InterruptionCause c) { return cause_row(c).log_name; }
std::string_view interruption_cause_message(InterruptionCause c) { return cause_row(c).message; }

Result<InterruptionCause> interruption_cause_parse(std::string_view word) {
    // Collected while searching, so the error text follows the table and needs no list of its own.
    // It is complete by the time the loop ends without a match.
    std::string accepted;
    for (const auto& row : kCauses) {
        if (row.word == word) return row.cause;
        if (!accepted.empty()) accepted += ", ";
        accepted += row.word;
    }
    return failf("unknown interruption cause '{}' (accepted: {})", word, accepted);
}

fs::path interruptions_path(const fs::path& state_dir) { return state_dir / "interrupted-turns.json"; }

Result<InterruptionStore> interruptions_parse(std::string_view text) {
    // Parsing without exceptions: malformed text comes back as a discarded value, which the next
    // line turns into an error.
    Json doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return fail("the ledger is not a JSON object");
    InterruptionStore store;
    auto version = unsigned_member(doc, "version", std::numeric_limits<uint32_t>::max());
    if (!version) return fail(version.error());
    store.version = uint32_t(version->value_or(0));
    auto sessions = doc.find("sessions");
    // A document without `sessions` is a valid empty store, and its `spent` member is then not
    // read.
    if (sessions == doc.end()) return store;
    if (!sessions->is_object()) return fail("`sessions` is not an object");
    for (const auto& [id, entry] : sessions->items()) {
        // Records are strict: one bad entry fails the whole parse, and interruptions_load then
        // answers an empty store.
        if (!entry.is_object()) return failf("the record of {} is not an object", id);
        auto word = entry.find("cause");
        if (word == entry.end() || !word->is_string()) return failf("the record of {} has no cause", id);
        auto cause = interruption_cause_parse(word->get_ref<const std::string&>());
        if (!cause) return fail(cause.error());
        auto at = unsigned_member(entry, "at_ms", std::numeric_limits<uint64_t>::max());
        if (!at) return fail(at.error());
        // The time is required because the order of the records depends on it. A missing
        // `attempts` simply counts as 0.
        if (!*at) return failf("the record of {} has no at_ms", id);
        auto attempts = unsigned_member(entry, "attempts", std::numeric_limits<uint32_t>::max());
        if (!attempts) return fail(attempts.error());
        store.sessions[id] = Interruption{*cause, **at, uint32_t(attempts->value_or(0)), json_str(entry, "turn")};
    }
    // Only a memory: an entry it cannot read is dropped, never the records beside it.
    if (const Json* spent = json_obj(doc, "spent")) {
        for (const auto& [id, entry] : spent->items()) {
            auto turn = json_str(entry, "turn");
            auto attempts = json_u64(entry, "attempts");
            auto at = json_u64(entry, "at_ms");
            // An entry needs all three members. Attempts are capped before the narrowing, so a
            // stored 7 becomes 2, which still means that none are left.
            if (turn && attempts && at)
                store.spent[id] = SpentTurn{*turn, uint32_t(std::min<uint64_t>(*attempts, kResumeAttemptsMax)), *at,
                                            json_bool(entry, "refused") == true};
        }
    }
    return store;
}

std::string interruptions_render(const InterruptionStore& store) {
    Json doc = Json::object();
    doc["version"] = store.version;
    Json sessions = Json::object();
    for (const auto& [id, rec] : store.sessions) {
        Json entry = Json::object();
        entry["cause"] = interruption_cause_word(rec.cause);
        entry["at_ms"] = rec.at_ms;
        entry["attempts"] = rec.attempts;
        // Optional members are written only when they carry something, here and for `spent` and
        // `refused` below. The parser reads their absence as the same value, so nothing is lost on
        // the way through the file.
        if (rec.turn) entry["turn"] = *rec.turn;
        sessions[id] = std::move(entry);
    }
    doc["sessions"] = std::move(sessions);
    if (!store.spent.empty()) {
        Json spent = Json::object();
        for (const auto& [id, s] : store.spent) {
            Json entry = Json::object();
            entry["turn"] = s.turn;
            entry["attempts"] = s.attempts;
            entry["at_ms"] = s.at_ms;
            if (s.refused) entry["refused"] = true;
            spent[id] = std::move(entry);
        }
        doc["spent"] = std::move(spent);
    }
    return doc.dump(2) + "\n";
}

InterruptionStore interruptions_load(const fs::path& state_dir) {
    auto text = plat::read_private_file(interruptions_path(state_dir));
    // The outer test covers a failed read, the inner one a read that brought no text.
    if (!text || !*text) return {};
    auto store = interruptions_parse(**text);
    if (!store) return {};
    return std::move(*store);
}

Result<void> interruptions_save(const fs::path& state_dir, const InterruptionStore& store) {
    const fs::path path = interruptions_path(state_dir);
    // The directory is created first, so the first save works in a state directory that does not
    // exist yet.
    if (auto made = plat::create_private_dir_all(path.parent_path(), "the state directory"); !made) return made;
    return plat::write_private_file_atomic(path, interruptions_render(store));
}

// A function-local static is initialised once even when several threads make the first call. The
// mutex is not recursive, so code that holds it must not call a function here that takes it.
std::mutex& interruptions_lock() {
    static std::mutex mu;
    return mu;
}

InterruptionCause interruption_record(const fs::path& state_dir, const std::string& session_id,
                                      InterruptionCause cause, uint64_t at_ms, bool keep_overflow,
                                      std::optional<std::string> turn) {
    Result<void> saved;
    {
        std::lock_guard lock(interruptions_lock());
        InterruptionStore store = interruptions_load(state_dir);
        uint32_t attempts = 0;
        if (auto it = store.sessions.find(session_id); it != store.sessions.end()) {
            attempts = it->second.attempts;
            // The turn named first wins over the caller's, so that the attempts carried along stay
            // tied to the turn they were spent on.
            if (it->second.turn) turn = it->second.turn;
            if (keep_overflow && it->second.cause == InterruptionCause::context_overflow) cause = it->second.cause;
        } else if (auto spent = store.spent.find(session_id); spent != store.spent.end() && turn &&
                                                              spent->second.turn == *turn) {
            // The same turn cut off again starts from what it already spent.
            attempts = spent->second.attempts;
            // The count moves back into the open record, so the memory goes. A turn spent with 1
            // attempt is recorded again with 1, not 0. When the turn differs or is not given, the
            // record starts at 0 and the memory stays.
            store.spent.erase(spent);
        }
        store.sessions[session_id] = Interruption{cause, at_ms, attempts, std::move(turn)};
        saved = interruptions_save(state_dir, store);
    }
    if (!saved)
        log_line(fmt::format("[tarnkit:resume] could not record the interrupted turn for {}: {}", session_id,
                             saved.error().message));
    // May differ from the cause passed in, when an earlier overflow was kept. It is answered even
    // if the save failed.
    return cause;
}

bool interruption_clear(const fs::path& state_dir, const std::string& session_id,
                        std::optional<uint64_t> recorded_before) {
    Result<void> saved;
    {
        std::lock_guard lock(interruptions_lock());
        InterruptionStore store = interruptions_load(state_dir);
        auto it = store.sessions.find(session_id);
        if (it == store.sessions.end()) return false;
        // The bound is exclusive: with 5000, a record made at 4999 is removed, while one made at
        // 5000 stays and the answer is true. Without a bound any record is removed.
        if (recorded_before && it->second.at_ms >= *recorded_before) return true;
        spend_turn(store, it, it->second.attempts);
        saved = interruptions_save(state_dir, store);
    }
    if (!saved)
        log_line(fmt::format("[tarnkit:resume] could not clear the interrupted-turn record for {}: {}", session_id,
                             saved.error().message));
    return false;
}

void interruption_refused(const fs::path& state_dir, const std::string& session_id) {
    Result<void> saved;
    {
        std::lock_guard lock(interruptions_lock());
        InterruptionStore store = interruptions_load(state_dir);
        auto it = store.sessions.find(session_id);
        if (it == store.sessions.end()) return;
        // Stores the maximum and the refused mark whatever the record had counted. The mark is
        // what interruption_file_turn checks, since a full count alone does not keep a turn from
        // being filed.
        spend_turn(store, it, kResumeAttemptsMax, true);
        saved = interruptions_save(state_dir, store);
    }
    if (!saved)
        log_line(fmt::format("[tarnkit:resume] could not clear the interrupted-turn record for {}: {}", session_id,
                             saved.error().message));
}

bool interruption_file_turn(const fs::path& state_dir, const std::string& session_id, InterruptionCause cause,
                            uint64_t at_ms, const std::string& turn) {
    Result<void> saved;
    {
        std::lock_guard lock(interruptions_lock());
        InterruptionStore store = interruptions_load(state_dir);
        // An open record wins and is left untouched, with its own cause, time and attempts.
        if (store.sessions.contains(session_id)) return false;
        uint32_t attempts = 0;
        if (auto it = store.spent.find(session_id); it != store.spent.end()) {
            if (it->second.turn == turn) {
                // Returns before the erase below, so the refusal is still remembered at the next
                // scan.
                if (it->second.refused) return false;
                // With every attempt spent it is filed all the same: the drain refuses it and
                // tells the user, once.
                attempts = it->second.attempts;
            }
            // Also reached when the memory is of another turn. That one is dropped and the new
            // turn starts at 0, as `spent` keeps a single turn per session.
            store.spent.erase(it);
        }
        store.sessions[session_id] = Interruption{cause, at_ms, attempts, turn};
        saved = interruptions_save(state_dir, store);
    }
    if (!saved)
        log_line(fmt::format("[tarnkit:resume] could not record the interrupted turn for {}: {}", session_id,
                             saved.error().message));
    // Means the turn was accepted for filing. A failed save is only logged and does not change the
    // answer.
    return true;
}

std::vector<std::pair<std::string, Interruption>> interruptions_sorted(const fs::path& state_dir) {
    // Reads without the lock. A save replaces the file in one move, so this sees the old or the
    // new ledger whole, but the result may be out of date by the time it is used.
    auto store = interruptions_load(state_dir);
    std::vector<std::pair<std::string, Interruption>> out(store.sessions.begin(), store.sessions.end());
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        if (a.second.at_ms != b.second.at_ms) return a.second.at_ms < b.second.at_ms;
        return a.first < b.first;
    });
    return out;
}

std::set<std::string> interruption_ids(const fs::path& state_dir) {
    std::set<std::string> ids;
    // The loop keeps the loaded store alive because it binds directly to a member of the
    // temporary. Going through a function that returns a reference into the store would not extend
    // its life this way.
    for (const auto& [id, rec] : interruptions_load(state_dir).sessions) ids.insert(id);
    return ids;
}

Json interrupted_turn_patch(InterruptionCause cause) {
    Json turn = Json::object();
    turn["cause"] = interruption_cause_word(cause);
    turn["message"] = interruption_cause_message(cause);
    Json patch = Json::object();
    patch["interruptedTurn"] = std::move(turn);
    return patch;
}

Json interrupted_turn_clear_patch() {
    Json patch = Json::object();
    // The key is present with null, not left out, so the patch names the member it clears.
    patch["interruptedTurn"] = nullptr;
    return patch;
}

}  // namespace tarn::session
