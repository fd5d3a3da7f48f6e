/*
 * Rebuilds the live-session table after a daemon start and repairs what an earlier daemon left in
 * the stored session state. reconcile_start spawns a retry loop that runs reconcile_attempt until
 * the registry document can be read. An attempt first adopts archived sessions from the server's
 * index, then hands the remaining ids to a small pool of workers, each of which reads, patches and
 * registers one state document at a time. The index is synced from the live table only after that
 * pass, and then the manager is marked reconciled. claims_live_at_start_note has to run before the
 * attempts, because the workers consult the set it stores.
 */
#include "session/life/reconcile.hpp"

#include <algorithm>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "foundation/ids/session.hpp"
#include "session/activity.hpp"
#include "session/agent/claims.hpp"
#include "session/agent/start.hpp"
#include "session/life/create.hpp"
#include "session/life/sandboxsweep.hpp"
#include "session/send/path.hpp"
#include "session/statewriter.hpp"
#include "session/turn/askuser.hpp"
#include "session/turn/ledger.hpp"
#include "session/turn/resume.hpp"

namespace tarn::session {

namespace {

constexpr std::chrono::seconds kFirstDelay{15};
constexpr std::chrono::seconds kLongestDelay{300};
constexpr size_t kAtOnce = 12;
constexpr size_t kListedMax = 10;
constexpr uint64_t kPageLimit = 200;

// Completes the retry log line after "Until it succeeds, ", so it has to stay a clause that reads
// on from there.
constexpr std::string_view kMissingConsequence =
    "this machine's sessions are MISSING from listSessions, `session send` answers `no such session`, an "
    "interrupted turn cannot be resumed, and a stale encrypted-session banner cannot be withdrawn";

// The sessions whose claim named a live agent as this daemon started (see claims_live_at_start_note).
struct LiveAtStart {
    // Guards `ids`, which the note replaces as a whole and claim_was_live_at_start reads.
    std::mutex mu;
    std::set<std::string> ids;
};
LiveAtStart& live_at_start() {
    static LiveAtStart l;
    return l;
}

// The finished verdict's own reason, for a transcript that answered its last turn.
constexpr std::string_view kFinishedReason =
    "its transcript ends with a reply the agent finished — the `running` flag is a settling patch that was lost, "
    "not a turn that was destroyed";

// The row's summary when it is a JSON object.
const Json* row_summary(const Json& row) { return row.is_object() ? json_obj(row, "s") : nullptr; }

// Absent and null both count as missing, but an empty object does not: `{"a":true}` and
// `{"a":true,"s":null}` are missing a summary, `{"a":true,"s":{}}` is not.
bool summary_missing(const Json& row) {
    auto it = row.find("s");
    return it == row.end() || it->is_null();
}

// A missing or empty path becomes ".", so callers get a directory they can look up; it then means
// the daemon's working directory.
std::string directory_of(const Json& metadata) {
    auto path = json_str(metadata, "path");
    return path && !path->empty() ? *path : ".";
}

// The project root and worktree name of an existing directory; none for a missing one.
std::optional<std::pair<std::string, std::optional<std::string>>> project_location_of(const std::string& directory) {
    std::error_code ec;
    // With the error_code overload a path that cannot be examined counts as missing instead of
    // throwing out of the calling coroutine.
    if (!std::filesystem::is_directory(directory, ec)) return std::nullopt;
    return git_project_of(directory);
}

// The archived index's pages, adopting each candidate it vouches for.
struct AdoptionPass {
    std::vector<std::string> adopted;
    // Holds texts of the form "<id> (<reason>)" for the log, not bare ids. Nothing else marks
    // these sessions: they are absent from `adopted`, and that alone sends them to the document
    // path.
    std::vector<std::string> rejected;
};

// Walks the index page by page and registers each wanted session whose entry passes
// archived_adoption. A failed request or a page without a `sessions` array ends the walk but keeps
// what was adopted so far. Whatever is not in `adopted` is read from its document afterwards, so
// stopping early costs time, not sessions.
asio::awaitable<AdoptionPass> archived_adopt(ManagerHandle m, const std::vector<std::string>& candidates) {
    AdoptionPass pass;
    std::set<std::string> wanted(candidates.begin(), candidates.end());
    Json cursor = nullptr;
    for (;;) {
        Json body = Json::object();
        body["workspace_id"] = m->workspace;
        body["machine_id"] = m->machineId;
        body["limit"] = kPageLimit;
        // The cursor starts as null, so the first request carries no position. Later ones send
        // `before` and `before_id` as a pair or not at all.
        if (cursor.is_object() && cursor.contains("before") && cursor.contains("before_id")) {
            body["before"] = cursor["before"];
            body["before_id"] = cursor["before_id"];
        }
        auto page = co_await server_auth_post(m, "archived/list", std::move(body));
        if (!page) {
            log_line(fmt::format("[tarnkit:machine] archived index unreadable ({}) — falling back to a Doc read for {} "
                                 "archived session(s); this start is as slow as it used to be",
                                 page.error().message, wanted.size()));
            break;
        }
        const Json* sessions = json_arr(*page, "sessions");
        if (!sessions) {
            log_line("[tarnkit:machine] archived index returned no 'sessions' array — using the Doc path");
            break;
        }
        for (const Json& entry : *sessions) {
            auto id = json_str(entry, "id");
            // The request names the workspace and machine but not the candidates, so entries that
            // were not asked about are passed over here without a verdict.
            if (!id || !wanted.contains(*id)) continue;
            auto summary = entry.is_object() ? entry.find("summary") : entry.end();
            auto verdict = archived_adoption(*id, entry.is_object() && summary != entry.end() ? *summary : Json(),
                                             m->machineId);
            if (auto* reason = std::get_if<std::string>(&verdict)) {
                pass.rejected.push_back(std::move(*reason));
                continue;
            }
            auto& adoption = std::get<Adoption>(verdict);
            session_registry_put(*m->live, SessionRow{*id, adoption.directory, "daemon", m->workspace,
                                                      std::move(adoption.metadata)});
            // Once the id is erased, a second entry for it is skipped, so a session is registered
            // and counted one time even when pages overlap.
            wanted.erase(*id);
            pass.adopted.push_back(*id);
        }
        const Json* next = json_obj(*page, "cursor");
        // Paging goes on only after a non-empty page with a cursor object and `hasMore` set to
        // true; a missing flag counts as the end.
        if (sessions->empty() || !next || json_bool(*page, "hasMore") != true) break;
        // An index that hands back the cursor it was given would page for ever.
        if (*next == cursor) {
            log_line("[tarnkit:machine] archived index repeated its cursor — paging stopped; the rest take the Doc "
                     "path");
            break;
        }
        cursor = *next;
    }
    if (!pass.rejected.empty())
        log_line(fmt::format("[tarnkit:machine] {} archived session(s) could not be adopted from the index and take "
                             "the Doc path: {}",
                             pass.rejected.size(), first_ten(pass.rejected, ", ")));
    co_return pass;
}

// What became of one session of the document path.
enum class Outcome { registered, not_here, unread };

// Steps of one session read from its state document.
asio::awaitable<Outcome> reconcile_one(ManagerHandle m, std::string id, std::optional<std::filesystem::path> projects) {
    const std::string doc = "session-" + id;
    auto conn = co_await m->docs.get(doc);
    // Unread is kept apart from not_here because one unread document is enough to make
    // reconcile_attempt hold back the archived sync.
    if (!conn) co_return Outcome::unread;
    auto got = co_await mesh::doc_get(std::move(*conn));
    if (!got) co_return Outcome::unread;
    // This is the working copy for the rest of the coroutine. Each patch written to the document
    // below is also applied here, because the live row and the registry row are built from it at
    // the end.
    Json metadata = std::move(got->first);
    const uint64_t version = got->second;
    if (!metadata.is_object()) co_return Outcome::not_here;
    auto machine = json_str(metadata, "machineId");
    // The document decides ownership. A registry row that names no machine is sent here too, and
    // it is dropped at this point if its document names another machine or none.
    if (!machine || *machine != m->machineId) co_return Outcome::not_here;

    // A session that already has a feeder in this daemon is left out, so its `running` flag is
    // neither judged nor changed.
    if (json_str(metadata, "lifecycleState") == "running" && !m->tables.feeders.has(id)) {
        auto verdict = transcript_turn_verdict(id, metadata, projects);
        std::optional<std::string> reason = verdict.reason;
        // An agent still running as this daemon started was in the middle of its turn: its
        // transcript ends wherever the stop caught it, an intermediate text as like as not, and
        // whatever it wrote after reached no one.
        if (!reason && claim_was_live_at_start(id)) {
            log_line(fmt::format("[tarnkit:resume] {}: its agent was still running when this daemon started — filing "
                                 "the turn it was in the middle of rather than judging where its transcript stopped",
                                 id));
            verdict.verdict = TurnVerdict::owed;
        }
        // An empty `reason` is what files the turn. Take a transcript that ends in a finished
        // reply: without a live claim it gets kFinishedReason here and the session goes idle. With
        // a claim that was live at start, the verdict has just been turned into `owed`, so
        // `reason` stays empty and the turn is filed as interrupted.
        if (!reason && verdict.verdict == TurnVerdict::finished) reason = std::string(kFinishedReason);
        Json patch;
        std::string label;
        if (reason) {
            // Any told reason settles: an archived session its user stopped is not restarted.
            log_line(fmt::format("[tarnkit:resume] {}: NOT filing an interrupted turn — {}; settling the stale "
                                 "`running` flag instead",
                                 id, *reason));
            // Both branches change the record under state_dir and the document as a pair: here the
            // record is cleared along with the clearing patch, below it is made along with the
            // interrupted patch. Changing one without the other would leave them telling different
            // stories about the same turn.
            interruption_clear(m->state_dir, id);
            patch = interrupted_turn_clear_patch();
            patch["lifecycleState"] = "idle";
            label = "reconcile.notInterrupted";
        } else {
            interruption_record(m->state_dir, id, InterruptionCause::daemon_stop, now_ms());
            patch = interrupted_turn_patch(InterruptionCause::daemon_stop);
            label = "reconcile.interrupted";
        }
        // The merge comes before the write because the write takes `patch` by move.
        metadata = metadata_merge(metadata, patch);
        co_await session_doc_write_state(m, id, std::move(patch), std::move(label));
        // What the cut turn left unanswered is told: what never reached the agent, and what did when
        // nothing resumes the turn.
        // An archived session was stopped by its user: nothing of it is fed.
        if (json_bool(metadata, "archived") != true)
            asio::co_spawn(runtime().io(), unanswered_after_restart(m, id, reason.has_value()), asio::detached);
    }

    // No agent of this daemon asked what the document still shows open: an earlier one did, and
    // it can no longer read an answer.
    if (!m->tables.feeders.has(id))
        if (auto closed = co_await orphan_questions_close(m, id, metadata, std::string(kAskRuntimeRestarted)))
            metadata = metadata_merge(metadata, *closed);

    // Applies to a session with no activity in this daemon, and writes only if the flag is not
    // already true, so a repeated attempt over the same document adds no further write.
    if (!activity_has(id) && json_bool(metadata, "hibernated") != true) {
        metadata["hibernated"] = true;
        Json patch = Json::object();
        patch["hibernated"] = true;
        co_await session_doc_write_state(m, id, std::move(patch), "reconcile.hibernated");
    }

    const std::string directory = directory_of(metadata);
    // For a directory that no longer exists there is no location, and the recorded projectRoot and
    // worktreeName stay as they are.
    if (auto where = project_location_of(directory)) {
        const Json root = where->first;
        const Json worktree = json_or_null(where->second);
        // An absent key reads as null, which is also what a project without a worktree yields. A
        // document that never had `worktreeName` therefore does not count as different on that
        // field.
        auto at = [&](const char* key) {
            auto it = metadata.find(key);
            return it == metadata.end() ? Json(nullptr) : *it;
        };
        if (at("projectRoot") != root || at("worktreeName") != worktree) {
            metadata["projectRoot"] = root;
            metadata["worktreeName"] = worktree;
            Json patch = Json::object();
            patch["projectRoot"] = root;
            patch["worktreeName"] = worktree;
            co_await session_doc_write_state(m, id, std::move(patch), "reconcile.projectRoot");
        }
    }

    // Has to be built before the next statement moves `metadata` into the live row.
    Json row_patch = registry_patch_for(id, metadata, version);
    session_registry_put(*m->live, SessionRow{id, directory, "daemon", m->workspace, std::move(metadata)});
    // The session is already in the live table here. If the registry document cannot be opened,
    // only its row goes without the refresh and the session still counts as registered.
    if (auto registry = co_await m->docs.get(std::string(kRegistryDoc)))
        co_await doc_single_patch(m, std::move(*registry), std::move(row_patch), "registry.summary.full");
    co_return Outcome::registered;
}

using WorkerDone = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// What the document path did: sessions registered, and documents that could not be read.
struct DocumentPass {
    size_t registered = 0;
    size_t unread = 0;
};

// One of the document path's workers: takes the next id until none is left.
asio::awaitable<void> reconcile_worker(ManagerHandle m, std::shared_ptr<const std::vector<std::string>> ids,
                                       std::shared_ptr<std::atomic<size_t>> next,
                                       std::shared_ptr<std::atomic<size_t>> registered,
                                       std::shared_ptr<std::atomic<size_t>> unread,
                                       std::optional<std::filesystem::path> projects) {
    // fetch_add hands each index to one worker only. With three ids and three workers they take 0,
    // 1 and 2; each then draws a number of 3 or more and leaves the loop. A slow document holds up
    // its own worker while the others go on drawing.
    for (size_t i = next->fetch_add(1); i < ids->size(); i = next->fetch_add(1)) {
        const Outcome outcome = co_await reconcile_one(m, (*ids)[i], projects);
        // A `not_here` outcome goes into neither total, so sessions of other machines do not hold
        // back the archived sync.
        if (outcome == Outcome::registered) registered->fetch_add(1);
        if (outcome == Outcome::unread) unread->fetch_add(1);
    }
}

// Runs reconcile_one over the ids, at most kAtOnce at a time.
asio::awaitable<DocumentPass> reconcile_documents(ManagerHandle m, std::vector<std::string> ids) {
    if (ids.empty()) co_return DocumentPass{};
    auto ex = co_await asio::this_coro::executor;
    // The list and the counters are shared by pointer because each worker is a coroutine of its
    // own, yet all draw from one index and add to the same totals.
    auto shared = std::make_shared<std::vector<std::string>>(std::move(ids));
    auto next = std::make_shared<std::atomic<size_t>>(0);
    auto registered = std::make_shared<std::atomic<size_t>>(0);
    auto unread = std::make_shared<std::atomic<size_t>>(0);
    const auto projects = claude_projects_dir();
    // Three ids start three workers, fifty ids start twelve.
    const size_t workers = std::min(kAtOnce, shared->size());
    // One slot per worker lets every try_send succeed even when nobody is receiving yet. With
    // fewer slots a signal could be dropped, and the loop below, which waits for exactly `workers`
    // signals, would never finish.
    auto done = std::make_shared<WorkerDone>(ex, workers);
    // The completion handler says a worker is done however it ended, so this wait always ends.
    for (size_t w = 0; w < workers; ++w)
        asio::co_spawn(ex, reconcile_worker(m, shared, next, registered, unread, projects),
                       [done](std::exception_ptr) { done->try_send(boost::system::error_code{}); });
    for (size_t w = 0; w < workers; ++w) co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
    // Every worker has signalled its end by now, so the totals no longer change.
    co_return DocumentPass{registered->load(), unread->load()};
}

// The archived-index entries of this workspace's live sessions, in table order.
std::vector<Json> archived_entries_of_live(const SessionManager& m) {
    std::vector<Json> out;
    const uint64_t now = now_ms();
    for (const auto& id : session_registry_ids(*m.live)) {
        auto row = session_registry_get(*m.live, id);
        // The ids and the rows are fetched by separate calls, so a row may be gone by the second
        // one. Rows of another workspace are skipped because the sync request names a single
        // workspace.
        if (!row || row->workspace != m.workspace) continue;
        if (auto entry = archived_index_entry(id, row->metadata, now)) out.push_back(std::move(*entry));
    }
    return out;
}

// Sends the list even when it is empty: the sync replaces this machine's entries, so an empty list
// is what clears old ones. A failed request is only logged and does not fail the attempt.
asio::awaitable<void> archived_push(ManagerHandle m) {
    auto entries = archived_entries_of_live(*m);
    const size_t count = entries.size();
    Json body = Json::object();
    body["workspace_id"] = m->workspace;
    body["machine_id"] = m->machineId;
    body["sessions"] = Json::array();
    for (auto& e : entries) body["sessions"].push_back(std::move(e));
    auto r = co_await server_auth_post(m, "archived/sync", std::move(body));
    if (!r)
        log_line(fmt::format("[tarnkit:write] archived/sync: {} — the archived page repairs on the next reconcile",
                             r.error().message));
    else if (count > 0)
        log_line(fmt::format("[tarnkit:machine] archived index: {} session(s) synced", count));
}

}  // namespace

// Reads the claim files first and then examines each claim in turn. The result replaces the stored
// set in one step at the end, so a reader sees either the old set or the complete new one. If the
// claims directory cannot be opened, the loop has nothing to visit and the set becomes empty.
asio::awaitable<void> claims_live_at_start_note(std::filesystem::path state_dir) {
    std::vector<Claim> claims;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(agent_claims_dir(state_dir), ec)) {
        const std::string name = e.path().filename().string();
        if (!name.ends_with(".json")) continue;
        // Cuts the five characters of ".json" to get the id: "abc.json" has 8, so the first 3
        // remain. A claim that cannot be read is skipped.
        if (auto claim = claim_read(state_dir, name.substr(0, name.size() - 5))) claims.push_back(std::move(*claim));
    }
    std::set<std::string> live;
    for (const Claim& claim : claims) {
        const ClaimFacts facts = co_await claim_facts_gather(claim);
        // Any verdict other than stale counts as live, so an undecided claim leans towards filing
        // the turn rather than settling it.
        if (claim_decide(claim, facts, uint32_t(::getpid())).verdict != ClaimVerdict::stale) live.insert(claim.sid);
    }
    auto& l = live_at_start();
    // Taken only after the last co_await, so the mutex is never held while the coroutine is
    // suspended.
    std::lock_guard lock(l.mu);
    l.ids = std::move(live);
}

// Answers false for every session until claims_live_at_start_note has stored its set.
bool claim_was_live_at_start(const std::string& session_id) {
    auto& l = live_at_start();
    std::lock_guard lock(l.mu);
    return l.ids.contains(session_id);
}

// Attempts 1 to 5 wait 15, 30, 60, 120 and 240 seconds; the sixth would give 480 and is capped at
// 300. Zero is treated as 1, since subtracting from it would wrap. From attempt 17 on the cap is
// returned directly, which keeps the shift small enough not to overflow.
std::chrono::seconds reconcile_retry_delay(uint32_t attempt) {
    if (attempt == 0) attempt = 1;
    if (attempt - 1 >= 16) return kLongestDelay;
    return std::min(kLongestDelay, kFirstDelay * (int64_t(1) << (attempt - 1)));
}

bool registry_id_usable(std::string_view id) { return session_id_acceptable(id); }

// Archived candidates have no summary and so name no machine, which puts them in this list as
// well. reconcile_attempt takes the adopted ones out again.
std::vector<std::string> registry_ids_of_machine(const Json& registry, const std::string& machine_id) {
    std::vector<std::string> out;
    if (!registry.is_object()) return out;
    for (const auto& [id, row] : registry.items()) {
        if (!row.is_object() || !registry_id_usable(id)) continue;
        const Json* summary = row_summary(row);
        auto machine = summary ? json_str(*summary, "machineId") : std::nullopt;
        if (!machine || *machine == machine_id) out.push_back(id);
    }
    return out;
}

std::vector<std::string> registry_archived_candidates(const Json& registry) {
    std::vector<std::string> out;
    if (!registry.is_object()) return out;
    for (const auto& [id, row] : registry.items())
        if (row.is_object() && registry_id_usable(id) && json_bool(row, "a") == true && summary_missing(row))
            out.push_back(id);
    return out;
}

// Cannot overlap with registry_archived_candidates: that one needs the summary to be missing, this
// one needs it to have members. A row with `a` true and an empty summary object is in neither list
// and goes through its document if it is usable.
std::vector<std::string> registry_disagreeing_ids(const Json& registry) {
    std::vector<std::string> out;
    if (!registry.is_object()) return out;
    for (const auto& [id, row] : registry.items()) {
        const Json* summary = row_summary(row);
        if (json_bool(row, "a") == true && summary && !summary->empty()) out.push_back(id);
    }
    return out;
}

// Accepts only a summary that needs no repair. Adoption never opens the state document, so
// anything reconcile_one would have to patch there, such as a `running` state or an unset
// `hibernated`, is turned away with a reason.
std::variant<Adoption, std::string> archived_adoption(const std::string& id, const Json& summary_text,
                                                      const std::string& machine_id) {
    Json summary = nullptr;
    if (summary_text.is_string()) {
        if (auto parsed = json_parse(summary_text.get<std::string>())) summary = std::move(*parsed);
    }
    // A summary that is absent, does not parse or is not an object yields an empty name here, so
    // against a real machine id it is rejected as naming machine ''.
    const std::string named = summary.is_object() ? json_str(summary, "machineId").value_or("") : "";
    if (named != machine_id) return fmt::format("{} (the index summary says machine '{}', not ours)", id, named);
    auto reject = [&](std::string_view reason) { return fmt::format("{} ({})", id, reason); };
    if (!summary.is_object()) return reject("the index summary is not an object");
    if (json_bool(summary, "archived") != true) return reject("the index summary does not say archived");
    if (json_str(summary, "lifecycleState") == "running")
        return reject("`running` is unresolved — the Doc path either files the interruption or settles it");
    if (json_bool(summary, "hibernated") != true)
        return reject("hibernated is not yet asserted — the Doc path patches it");
    Adoption a;
    a.metadata = std::move(summary);
    a.metadata.erase("v");
    auto friendly = json_str(a.metadata, "friendlyName");
    // A missing or empty name falls back to one derived from the id, if the id yields one.
    if (!friendly || friendly->empty()) {
        if (auto base = id_suffix_base(id)) a.metadata["friendlyName"] = *base;
    }
    a.directory = directory_of(a.metadata);
    // The fresh location goes into the live row only; unlike in reconcile_one, no document is
    // written.
    if (auto where = project_location_of(a.directory)) {
        a.metadata["projectRoot"] = where->first;
        a.metadata["worktreeName"] = json_or_null(where->second);
    }
    return a;
}

// With 12 items it joins the first ten and appends " … and 2 more"; with ten or fewer nothing is
// appended.
std::string first_ten(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < items.size() && i < kListedMax; ++i) {
        if (i) out += sep;
        out += items[i];
    }
    if (items.size() > kListedMax) out += fmt::format(" … and {} more", items.size() - kListedMax);
    return out;
}

asio::awaitable<Result<void>> reconcile_attempt(ManagerHandle m) {
    const uint64_t start = now_ms();
    m->reconcile_started.store(true);
    auto conn = co_await m->docs.get(std::string(kRegistryDoc));
    if (!conn) co_return fail(conn.error());
    auto got = co_await mesh::doc_get(std::move(*conn));
    if (!got) co_return fail(got.error());
    const Json& registry = got->first;
    // A registry that is readable but not an object counts as having no sessions. The attempt
    // succeeds and ends the retries, without an archived sync or a container sweep.
    if (!registry.is_object()) {
        session_manager_set_reconciled(*m);
        co_return Result<void>{};
    }

    size_t unusable = 0;
    for (const auto& [id, row] : registry.items())
        if (!row.is_object() || !registry_id_usable(id)) ++unusable;
    if (unusable > 0)
        log_line(fmt::format("[tarnkit:machine] {} registry row(s) are not objects or do not name a usable session "
                             "id — left alone",
                             unusable));

    const auto mine = registry_ids_of_machine(registry, m->machineId);
    const auto candidates = registry_archived_candidates(registry);
    AdoptionPass adoption;
    // Without candidates the server is not asked at all.
    if (!candidates.empty()) adoption = co_await archived_adopt(m, candidates);

    const std::set<std::string> adopted(adoption.adopted.begin(), adoption.adopted.end());
    std::vector<std::string> docpath;
    for (const auto& id : mine)
        if (!adopted.contains(id)) docpath.push_back(id);
    const size_t rows = registry.size();
    // Adopted ids were taken out of `docpath`, so the two do not overlap: 10 rows with 6 to read
    // and 3 adopted leave 1. The min keeps the unsigned subtraction from wrapping.
    const size_t elsewhere = rows - std::min(rows, docpath.size() + adopted.size());
    log_line(fmt::format("[tarnkit:machine] reconciling {} session(s) from tarnkit-sessions ({} adopted from the "
                         "archived index, {} on other machines)",
                         docpath.size(), adopted.size(), elsewhere));

    const auto disagreeing = registry_disagreeing_ids(registry);
    if (!disagreeing.empty()) {
        // Checking `docpath` is enough to find the local ones. A disagreeing row has a summary, so
        // it was never a candidate and cannot have been adopted.
        const std::set<std::string> local(docpath.begin(), docpath.end());
        const size_t here = size_t(std::count_if(disagreeing.begin(), disagreeing.end(),
                                                 [&](const std::string& id) { return local.contains(id); }));
        log_line(fmt::format("[tarnkit:machine] ARCHIVE STATE DISAGREES on {} of {} registry row(s): the archived "
                             "marker is set alongside a live projection, so the app renders them archived while the "
                             "daemon does not. {} are on this machine and are repaired by the reprojection below; {} "
                             "are on other machines and will NOT be — ids: {}",
                             disagreeing.size(), rows, here, disagreeing.size() - here,
                             first_ten(disagreeing, " ")));
    }

    const DocumentPass pass = co_await reconcile_documents(m, docpath);
    const size_t reconciled = pass.registered;
    // The sync replaces every entry of this machine: a session whose document could not be read is
    // missing from the live table, and syncing now would drop its archived entry.
    if (pass.unread == 0)
        co_await archived_push(m);
    else
        log_line(fmt::format("[tarnkit:machine] archived index NOT synced: {} session document(s) could not be "
                             "read — the next reconcile syncs it",
                             pass.unread));

    // Comes after the document pass, so whoever waits for this mark finds the table filled. Unread
    // documents do not prevent it; they are logged and the attempt still succeeds.
    session_manager_set_reconciled(*m);
    const uint64_t end = now_ms();
    log_line(fmt::format("[tarnkit:machine] reconciled {} session(s) from tarnkit-sessions in {}ms",
                         reconciled + adopted.size(), end > start ? end - start : 0));

    // Covers every id this attempt handled, both read and adopted, whether or not its document
    // could be read.
    std::vector<std::string> swept = docpath;
    swept.insert(swept.end(), adoption.adopted.begin(), adoption.adopted.end());
    // Detached, so a slow container runtime delays neither the result of this attempt nor `done`.
    asio::co_spawn(co_await asio::this_coro::executor, sandbox_orphan_sweep(std::move(swept)), asio::detached);
    co_return Result<void>{};
}

namespace {

// Takes `done` by value so that it lives in the coroutine's frame through all retries. It is
// called only after a successful reconciliation, not when the manager went away first.
asio::awaitable<void> reconcile_then(std::weak_ptr<SessionManager> m, std::function<void()> done) {
    const bool reconciled = co_await reconcile_sessions(std::move(m));
    if (reconciled && done) done();
}

}  // namespace

asio::awaitable<bool> reconcile_sessions(std::weak_ptr<SessionManager> weak) {
    // The counter stops at its maximum instead of wrapping to 0, which would start the pauses
    // again from 15 seconds.
    for (uint32_t attempt = 1;; attempt = attempt == UINT32_MAX ? attempt : attempt + 1) {
        // Only a manager still in use is reconciled: a detached workspace's retries end with it.
        ManagerHandle m = weak.lock();
        if (!m) co_return false;
        auto r = co_await reconcile_attempt(m);
        // Gives up the strong reference before the pause. Kept, it would hold the manager alive
        // for up to 300 seconds per retry, and the lock() above would never find it gone.
        m.reset();
        if (r) {
            if (attempt >= 2)
                log_line(fmt::format("[tarnkit:machine] reconcile SUCCEEDED on attempt {} — recovered on its own",
                                     attempt));
            co_return true;
        }
        const auto delay = reconcile_retry_delay(attempt);
        log_line(fmt::format("[tarnkit:machine] reconcile failed (attempt {}): {} — retrying in {}s. Until it "
                             "succeeds, {}",
                             attempt, r.error().message, delay.count(), kMissingConsequence));
        co_await sleep_for(delay);
    }
}

namespace {

// The manager that reconciles each served workspace, for workspace_reconciled.
std::mutex g_reconciling_mu;
// Weak references, so an entry does not keep its manager alive. An expired one reads as not
// reconciled until reconcile_start replaces it.
std::map<std::string, std::weak_ptr<SessionManager>> g_reconciling;

}  // namespace

bool workspace_reconciled(const std::string& workspace) {
    // Declared outside the locked block: if this turns out to be the last reference, the manager
    // is destroyed after the mutex has been released.
    ManagerHandle m;
    {
        std::lock_guard lock(g_reconciling_mu);
        auto it = g_reconciling.find(workspace);
        if (it != g_reconciling.end()) m = it->second.lock();
    }
    return m && m->reconcile_finished.get();
}

void reconcile_start(ManagerHandle m, const asio::any_io_executor& ex, std::function<void()> done) {
    {
        std::lock_guard lock(g_reconciling_mu);
        // A later start for the same workspace replaces the entry, so workspace_reconciled answers
        // for the newest manager.
        g_reconciling[m->workspace] = m;
    }
    // Set before the task is spawned, so the mark is visible as soon as this function returns,
    // even if the task has not run yet.
    m->reconcile_started.store(true);
    asio::co_spawn(ex, reconcile_then(std::weak_ptr<SessionManager>(m), std::move(done)), asio::detached);
}

}  // namespace tarn::session
