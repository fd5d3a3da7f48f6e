// Which sandbox images this daemon pulled itself and when each was last used: the only record of
// that ownership, so the image reaper removes what nobody used for its retention and never touches
// an image put on the machine by anything else (an image without a row is not ours to remove).
//
// File: `<state dir>/sandboxes/images.json` (directory 0700, file 0600), two-space JSON with the
// rows sorted by image. The daemon and `tarn sandbox reap` (another process) both rewrite it, so
// every read-modify-write holds the file's lock (flock on `.images.json.writelock`) and the file is
// replaced atomically: a writer killed mid-save leaves the old or the new file, never a torn one.
// Thread-safe in the same way: every call takes the lock itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "base/result.hpp"

namespace tarn::hosting {

struct SandboxImageRow {
    std::string image;
    uint64_t firstPulledMs = 0;
    uint64_t lastUsedMs = 0;
    bool operator==(const SandboxImageRow&) const = default;
};
// Keyed by the trimmed image reference, in byte order.
using SandboxImagesLedger = std::map<std::string, SandboxImageRow>;

std::filesystem::path sandbox_images_ledger_path();

// Never fails: a missing or unreadable file is an empty ledger; text that is not JSON is reported
// on standard error ("… — treating it as empty, so NOTHING will be reaped until a pull rewrites
// it") and read as empty. Rows without a usable `image` are dropped; a missing `lastUsedMs` reads as
// `firstPulledMs`, a missing time as 0; a later row of the same image replaces an earlier one.
SandboxImagesLedger sandbox_images_ledger();
// Writes the whole ledger under the lock.
Result<void> sandbox_images_ledger_save(const SandboxImagesLedger& ledger);
// One read-modify-write under the lock: `change` edits the ledger and says whether to write it.
Result<void> sandbox_images_ledger_update(const std::function<bool(SandboxImagesLedger&)>& change);

// After a successful pull: a new row (first pull = last use = now) or the row's last use moved to
// now. A failed write is reported ("… it will never be reaped automatically"), never returned.
void sandbox_image_record_pull(const std::string& image, uint64_t now_ms);
// Each time an image is found present: only an image with a row, and only when its last use is
// more than an hour old, so a busy image costs at most one write an hour. A failed write is ignored.
void sandbox_image_record_use(const std::string& image, uint64_t now_ms);

}  // namespace tarn::hosting
