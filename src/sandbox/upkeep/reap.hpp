// What the daemon cleans up after sandboxed sessions, and the same image sweep run by hand: images
// this daemon pulled that nobody used for their retention (never forced, so an image a container
// still uses survives), and scratch directories of sessions gone for 30 days. Pinned images (the
// proxy sidecar's and the machine default) and images without a ledger row are never touched.
// A scratch directory is removed only once every served workspace has rebuilt its sessions: until
// then a session not yet restored looks exactly like a gone one, and its clone may hold work that
// was never fetched.
// Thread-safe: every call reloads the ledger and lists the directory itself; the ledger's own lock
// orders rewrites with the session starts and `tarn sandbox reap` in other processes.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "sandbox/upkeep/imagesledger.hpp"

namespace tarn::hosting {

namespace asio = boost::asio;

inline constexpr uint64_t kSandboxDayMs = 86'400'000;
inline constexpr uint64_t kImageRetentionMs = 14 * kSandboxDayMs;
inline constexpr uint64_t kScratchGraceMs = 30 * kSandboxDayMs;

// An image or a scratch directory with why it was removed, kept or refused.
using SweepEntry = std::pair<std::string, std::string>;

// `nginx:alpine` and, when one is configured and not blank, the machine default image (trimmed).
std::set<std::string> pinned_images();

// Whether `sandboxes` in the state directory holds a session's scratch folder (not a reserved one):
// this machine has run a sandboxed session whose scratch is still kept.
bool sandbox_scratch_held();

struct SweepPlan {
    std::vector<std::string> due;  // in ledger order
    std::vector<SweepEntry> kept;
};
// Each ledger row in order: pinned rows are kept; a row idle (now minus its last use, 0 for a use in
// the future) for at least `retention_ms` is due; the others are kept with their idle days.
SweepPlan sweep_plan(const SandboxImagesLedger& ledger, const std::set<std::string>& pinned, uint64_t now,
                     uint64_t retention_ms);

struct SweepOutcome {
    std::vector<SweepEntry> removed;
    std::vector<SweepEntry> kept;
    std::vector<SweepEntry> refused;
};
// "removed N · kept M", then " — removed: a, b" when anything was removed, then one
// " — REFUSED name: reason" per refusal, on one line.
std::string sandbox_reap_summary(const SweepOutcome& outcome);

// `docker image rm <image>` (never forced) for each due image in order: removed when it exits 0 or
// answers that the image is absent ("no such image", or podman's "image not known"), refused with
// the runtime's detail otherwise. The rows of removed images are dropped from the ledger (a row a
// pull refreshed meanwhile stays); a rewrite that fails is logged. `kept` is the plan's.
asio::awaitable<SweepOutcome> sandbox_images_reap(SweepPlan plan, SandboxImagesLedger seen, uint64_t retention_ms);

// What one sweep is told about this daemon's sessions, and how it removes a gone one's scratch
// directory (the session service's removal, which refuses anything but a plain session id: true
// when it removed the directory, false when it was already gone).
struct SweepSessions {
    std::vector<std::string> live;  // the live-session table's ids
    bool reconciled = false;        // every served workspace has rebuilt its sessions
    std::function<Result<bool>(const std::string& session_id)> remove_scratch;
};

// One sweep at `now`: the images (14 days), then the scratch directories directly inside
// `<state>/sandboxes` (real directories only: a link or a file is never considered). Logs
// "[tarnkit:sandbox] docker lifetime sweep: <summary>" when anything was removed or refused.
asio::awaitable<SweepOutcome> sandbox_sweep_once(SweepSessions sessions, uint64_t now);

// The daemon task: a sweep an hour after the start, then hourly, for as long as the daemon runs;
// `sessions` is asked at the start of each sweep.
asio::awaitable<void> sandbox_image_reap(std::function<SweepSessions()> sessions);

}  // namespace tarn::hosting
