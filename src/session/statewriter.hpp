// The state writer: every change of a session's state is one JSON patch, written to the session's
// shared document `session-<id>` (up to four attempts, 150 ms apart), mirrored as a short summary
// into the workspace's registry document `tarnkit-sessions`, merged into the session's live row,
// and, when it settles the lifecycle, handed to the idle edge. Archiving is also told to the
// server's archived-sessions index. No write fails its caller: what was not written is logged with
// what the user will see. Writes of different sessions run concurrently; the document attempts of
// one session run one write at a time, so an older patch never lands over a newer one.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.hpp"
#include "session/manager.hpp"

namespace tarn::session {

// The workspace's registry document of sessions.
inline constexpr std::string_view kRegistryDoc = "tarnkit-sessions";

// How one patch sent to a document ended.
enum class PatchEnd { applied, conflict, failed };

// Sends one patch on an open document socket and keeps the write bookkeeping: a conflict and a
// failure are counted and logged under `label`; only a failure counts as a failed attempt.
asio::awaitable<PatchEnd> doc_single_patch(ManagerHandle m, mesh::DocHandle conn, Json patch, std::string label);

// Writes `patch` as the session's state (see above), after any turn start's running write of the
// session still under way. Never fails.
asio::awaitable<void> session_doc_write_state(ManagerHandle m, std::string session_id, Json patch,
                                              std::string label);

// The state write of a turn's start, made while `turn_start` (the session's `turn_starts` lock,
// taken before the prompt went to the agent) is held, and letting it go once the write has ended.
// Its idle edge (a running state is always "working") must not wait for a state write of the same
// session: that write waits for this one.
asio::awaitable<void> session_doc_write_turn_start(ManagerHandle m, std::string session_id, Json patch,
                                                   std::string label, KeyedLocks::Guard turn_start);

// One attempt to patch the session's state document, for a caller that must know whether it
// landed; on success the registry summary and the live row follow. A connection failure or a
// refused patch is the error.
asio::awaitable<Result<void>> session_state_patch(ManagerHandle m, std::string session_id, Json patch);

// The registry half of a write.
asio::awaitable<void> registry_summary_publish(ManagerHandle m, std::string session_id, Json patch);

// The summary members of a patch: only the names it holds (null included), and sessionLinkCount
// only when it holds sessionLinks.
Json summary_partial(const Json& patch);
// The summary of whole metadata: `v`, every summary name (null when absent), sessionLinkCount.
Json summary_full(const Json& metadata, uint64_t v);
// The registry patch of a session from its whole metadata: archived, {id, a: true, s: null};
// else {id, a: null, s: the full summary}.
Json registry_patch_for(const std::string& session_id, const Json& metadata, uint64_t v);

// The body posted to archived/put for a session.
Json archived_record(const std::string& session_id, const Json& metadata, const std::string& workspace,
                     uint64_t now_ms);
// Tells the server's archived index about an archive or un-archive; a failure is logged only.
asio::awaitable<void> archived_sync(ManagerHandle m, std::string session_id, Json metadata);

// POSTs the body to `<server>/auth/<path>` with the manager's credential; the JSON answer, or the
// error text.
asio::awaitable<Result<Json>> server_auth_post(ManagerHandle m, std::string path, Json body);
// A session's entry in the archived index, for metadata whose `archived` is true: session_id,
// archived_at (lastActivityAt, else `now`), title, customTitle, subtitle, displayName,
// projectName, flavor, path, homeDir, machine_id and summary (the whole summary as compact JSON
// text); none otherwise.
std::optional<Json> archived_index_entry(const std::string& session_id, const Json& metadata, uint64_t now_ms);

// A copy of object metadata with lastActivityAt set; anything else unchanged.
Json last_activity_patch(const Json& metadata, uint64_t ms);
// Writes the metadata again with lastActivityAt now, labelled "pump.doc". Give it only the members
// the caller changes: a copy of the session's whole metadata, read before another write landed,
// would put back what that write changed (a turn's end among them).
asio::awaitable<void> session_touch_activity(ManagerHandle m, std::string session_id, Json metadata);
// Patches the state document's `inbox` with the letters (one attempt, nothing else).
asio::awaitable<void> inbox_mirror_to_doc(ManagerHandle m, std::string session_id, Json letters);

}  // namespace tarn::session
