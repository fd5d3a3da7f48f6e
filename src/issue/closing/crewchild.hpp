// The crew child of an issue being closed: the facts gathered about it, the one decision over them
// (may the close archive it?), the gate that refuses a close while the child still runs (refined by
// the owner's hand-offs: an owner handed a later issue is working that one), the texts the close
// prints and the outcome record it returns; and the two remote steps around the decision, the
// lookup of the child on the machine that hosts it and the one archive call.
//
// Every doubt keeps the child alive and names how to settle it by hand: an unknown is not a yes.
// Only `closearchive_archive_session` acts (one `archiveSession` call, never retried).
// Thread-safe; keeps no state. The fact gathering and the decision block (git, the file system);
// the two awaitables make service calls one at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace tarn::issue {

// Whether the child's branch carries work the base lacks.
struct MergeState {
    enum class Kind : uint8_t { NothingToLand, Unmerged, Unknown };
    Kind kind = Kind::Unknown;
    uint32_t total = 0;      // m: commits off the base
    uint32_t not_landed = 0; // n: of them, not landed under their subject either
    std::string reason = "not checked";
};

struct CrewChildFacts {
    std::string child, worktree, branch, base = "main";
    MergeState merge;
    bool found = false, crew_role = false, archived = false, running = false, standalone = false;
    bool worktree_removed = false, dirty = false, self = false;
};

// The outcome codes, numbered as the close reports them; GoAhead is reported as archived.
enum class ChildOutcome : uint8_t {
    NoChild = 0, NotFound, NotACrewChild, CrewMetadataMissing, AlreadyArchived, Live, SelfClose, DirtyWorktree,
    Unmerged, Unknown, Archived, Recycled, UnknownArea, Unreachable, ArchiveFailed, GoAhead, OrphanIssues,
    BacklogUnknown
};
// The `state` text of the outcome record.
std::string_view child_outcome_state(ChildOutcome code);

// An outcome with what its texts need: the reason (unknown, unknown-area, unreachable,
// archive-failed, backlog-unknown), the areas (recycled), the count (orphan issues) and the facts
// when they were gathered.
struct CrewChildResult {
    ChildOutcome code = ChildOutcome::NoChild;
    std::string reason;
    std::vector<std::string> areas;
    uint64_t count = 0;
    std::optional<CrewChildFacts> facts;
};

// Areas (a non-empty list of globs), no area (`areas` empty, no failure), or failed.
struct AreaLookup {
    std::vector<std::string> areas;
    std::optional<std::string> failed;
};

// The facts from the child's session row (null: no machine lists it), the issue's branch as the
// fallback of the child's, and the closing session's id. A recorded worktree that exists is read
// now (status, then the landing of its HEAD against the base); an unreadable status counts as dirty
// and is logged.
CrewChildFacts crew_child_facts(std::string_view child, const Json& row, const std::optional<std::string>& issue_branch,
                                const std::optional<std::string>& closer);

// The first matching rule; the area lookup decides only a clean child with nothing to land.
ChildOutcome crew_child_decision(const CrewChildFacts& facts, const AreaLookup& area);
// The crew markers of the worktree's repository that name the child.
AreaLookup crew_child_area(const CrewChildFacts& facts);
// The open crew issues of the root's backlog owned by the child; the error "{dir}: {error}" when
// the issues directory exists and cannot be read.
Result<uint64_t> crew_pending_issues(const std::filesystem::path& root, std::string_view child);
// The area lookup, the decision and, for an archive, the pending-issue check.
CrewChildResult crew_child_outcome(const std::filesystem::path& root, const CrewChildFacts& facts);

// The refusal of a close while the child runs in a worktree that still exists.
std::optional<std::string> live_child_gate(std::string_view id, const CrewChildFacts& facts);
// What a forced close records about the running child it left.
std::string live_child_override_notice(const CrewChildFacts& facts);
// The line the close prints for the outcome; empty for no-child and not-a-crew-child. The dirty
// text reads the worktree's status again, now.
std::string crew_child_message(std::string_view id, const CrewChildResult& result);
// {state, detail, reversible}.
Json crew_child_outcome_record(const CrewChildResult& result);

// ---- hand-offs ----

// Milliseconds since 1970 of "YYYY-MM-DDTHH:MM:SS[.mmm]…" (read as UTC); nothing for another shape
// or a time before 1970.
std::optional<int64_t> handoff_stamp_ms(std::string_view text);
// The time stamp text of the latest hand-off of `owner` recorded in a follow-up block of the body.
std::optional<std::string> handoff_time(std::string_view body, std::string_view owner);

struct HandoffAnswer {
    struct ThisIssue { std::string time; };
    struct OtherIssue { std::string id, time; };
    struct Unknown { std::string reason; };
    std::variant<ThisIssue, OtherIssue, Unknown> v;
};
HandoffAnswer latest_handoff(const std::filesystem::path& root, std::string_view owner, std::string_view id);
// The live-child refusal as the owner's hand-offs leave it: standing, replaced by the #0551 refusal
// when nothing confirms the owner works this issue, or gone (with a note on standard error) when
// it was handed another issue later.
std::optional<std::string> running_owner_gate(const std::filesystem::path& root, std::string_view id,
                                              std::string_view owner, const std::optional<std::string>& refusal);

// ---- the lookup and the archive ----

// The child was found on `machine` (its service id); not an outcome yet.
struct ChildFound {
    std::string machine;
    CrewChildFacts facts;
};
using ChildLookup = std::variant<CrewChildResult, ChildFound>;

// Finds the issue's crew child (its `owner`) in the workspace. A closer equal to the child asks
// no machine; a machine that did not answer never makes the child "not listed".
asio::awaitable<ChildLookup> closearchive_child(std::string disposition, std::optional<std::string> child,
                                                std::optional<std::string> branch, std::optional<std::string> closer);
// Decides over a found child and, when it may go, archives it with one `archiveSession` call on
// its machine; any other lookup answer comes back unchanged.
asio::awaitable<CrewChildResult> closearchive_archive_session(ChildLookup lookup, std::filesystem::path root);

// The live-child gate and the archive installed into the close's hooks.
void close_crew_hooks_install();

}  // namespace tarn::issue
