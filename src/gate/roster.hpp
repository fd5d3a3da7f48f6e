// The box's test-gate roster: which gate runs are registered here, which live process holds a lease
// slot without having registered, and what each is doing to the box. The gate runs are made by a
// script outside tarn; it writes one JSON registration per run into the registry directory and
// takes `slot-*` directories in the lease directory (foundation/host/gatelease.hpp). Reading only lists
// directories, reads small files and asks the process table whether a pid lives: nothing is
// written, no lock is taken and no process is started, because the box is often saturated while
// gates run. Every reading is a fresh snapshot; files vanishing or half-written mid-read are normal
// and show up as notes. Thread-safe: nothing outlives a reading but what the caller's PidProbe
// remembers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "foundation/host/gatelease.hpp"

namespace tarn::gate {

// Who launched the run, in this order.
enum class RosterState : uint8_t { Running, Detached, Orphaned, Stale, Unregistered };
// What the run is doing to the box, in this order.
enum class GateLoad : uint8_t { Running, Uncounted, Queued, Stale };

// "RUNNING", "DETACHED", "ORPHANED", "STALE", "UNREGISTERED".
std::string_view roster_state_name(RosterState s);
// "RUNNING", "UNCOUNTED", "QUEUED", "STALE".
std::string_view roster_row_kind_name(GateLoad k);

// One registration file as the gate script wrote it. Every field is read as text first (a JSON
// string as it is, a number as its decimal text, anything else as empty) and numbers are parsed
// from that text; an unparseable optional number reads as 0.
struct GateRegistration {
    int32_t pid = 0;          // > 0 in every usable registration
    int32_t launcherPid = 0;  // 0: no launcher known
    std::string session;
    uint64_t started = 0;  // Unix seconds; 0: unknown
    std::string worktree, branch, head, issue, log;
    std::string phase;  // "queued" while the run waits for a lease slot
    int32_t cargoPid = 0;
};

// The registration in `content`, or the reason it is not one (the note's tail is the caller's).
std::optional<GateRegistration> gate_registration_parse(std::string_view content);

struct RosterRow {
    std::optional<uint64_t> ageSecs;
    std::optional<uint64_t> heldSecs;
    std::string session, worktree, branch, head, issue, log, phase;
    uint64_t started = 0;
    int32_t pid = 0, launcherPid = 0, cargoPid = 0;
    std::string because;
    std::optional<std::string> slot;
    std::optional<int32_t> orphanedChild;
    RosterState state = RosterState::Running;
    // The registration file the row was read from; empty for an UNREGISTERED row. Reaping deletes
    // this path, since the file name need not be `<pid>.json`.
    std::filesystem::path source;
};

// Whether a pid is alive, asking the process table once per pid: one command names a gate from its
// registration, its slot and its queue ticket, and on a saturated box every probe is a signal and
// a /proc read. Holds one command's answers only; not thread-safe.
class PidProbe {
public:
    bool alive(int32_t pid);
    // The same question for the lease reader; the probe must outlive the function.
    PidAlive as_function() {
        return [this](int32_t pid) { return alive(pid); };
    }

private:
    std::unordered_map<int32_t, bool> seen_;
};

struct RosterRead {
    std::vector<RosterRow> rows;       // roster order: `started` descending, then pid ascending
    // The live slot holders the rows were matched against. Only a holder no registration names has
    // its session and worktree read (its UNREGISTERED row shows them); a registered one's are empty.
    std::vector<LeaseHolder> holders;
    std::vector<std::string> unusable;  // one note per registry entry read and not usable
    std::optional<std::string> registryError;
};

// `TARN_GATE_REGISTRY_DIR` when set and not blank (used unchanged), else `gates` in the state dir.
std::filesystem::path gate_registry_dir();
// `TARN_GATE_CAP_FILE` when set and not empty, else `~/.tarn/gate-cap`.
std::filesystem::path gate_cap_file();
// The ceiling in the file, trimmed, as an unsigned decimal; nothing when unreadable or no number.
std::optional<uint64_t> gate_cap_read(const std::filesystem::path& file);

// Reads the registry and the lease slots, classifies each run and adds an UNREGISTERED row per
// live slot holder whose pid registered nothing. `now` 0 gives rows without ages. Never fails: an
// unreadable registry is `registryError`, an unusable entry a note.
RosterRead gate_roster_read(const std::filesystem::path& registry, const std::filesystem::path& slots,
                            uint64_t now);
// The same with the caller's probe, which the command's other readings then share.
RosterRead gate_roster_read(const std::filesystem::path& registry, const std::filesystem::path& slots, uint64_t now,
                            PidProbe& probe);
// The rows of `gate_roster_read` without its notes.
std::vector<RosterRow> gate_roster_rows(const std::filesystem::path& registry, const std::filesystem::path& slots,
                                        uint64_t now);

// Seconds the slot has been held (`now` minus the slot directory's mtime); nothing when the time
// cannot be read, lies before 1970 or after `now`.
std::optional<uint64_t> slot_held_secs(const std::filesystem::path& slots, std::string_view name, uint64_t now);

// STALE, then RUNNING for a held slot, QUEUED for phase exactly "queued", else UNCOUNTED.
GateLoad roster_row_kind(const RosterRow& row);
// STALE with no live compiler child left behind.
bool row_is_reapable(const RosterRow& row);

// A signed 32-bit decimal: an optional '-' and digits, nothing else (no '+', no white space).
std::optional<int32_t> parse_i32_decimal(std::string_view s);

}  // namespace tarn::gate
