/*
 * Turns the table of pulled images into JSON text on disk and back into a map. Writers make the
 * directory first, then go through the file's lock, either replacing the whole text or editing
 * what the file holds at that moment. Recording a pull adds or refreshes a row, while recording a
 * use can only refresh an existing one. Both trim the image reference, as the parser does, so
 * lookups match the stored keys.
 */
#include "sandbox/upkeep/imagesledger.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "platform/files.hpp"

namespace tarn::hosting {

namespace fs = std::filesystem;

namespace {

// A use refreshes the row only when its last use is older than this, so a busy image costs at most
// one write an hour.
constexpr uint64_t kUseRefreshMs = 3'599'999;

SandboxImagesLedger ledger_from_text(const std::optional<std::string>& text, const fs::path& path) {
    SandboxImagesLedger ledger;
    if (!text) return ledger;
    auto parsed = json_parse(*text);
    if (!parsed) {
        log_line(fmt::format("[tarnkit:sandbox] {} is not readable JSON ({}) — treating it as empty, so NOTHING will "
                             "be reaped until a pull rewrites it",
                             path.string(), parsed.error().message));
        return ledger;
    }
    const Json* rows = json_arr(*parsed, "images");
    if (!rows) return ledger;
    for (const Json& row : *rows) {
        auto image = json_str(row, "image");
        if (!image) continue;
        std::string key(trim(*image));
        if (key.empty()) continue;
        // The key is copied into the row, not moved, because it still indexes the map below.
        SandboxImageRow r{key, json_u64(row, "firstPulledMs").value_or(0), 0};
        // A row with only `firstPulledMs` 500 loads as 500/500; with neither time it loads as 0/0.
        r.lastUsedMs = json_u64(row, "lastUsedMs").value_or(r.firstPulledMs);
        ledger[key] = std::move(r);
    }
    return ledger;
}

std::string ledger_text(const SandboxImagesLedger& ledger) {
    Json rows = Json::array();
    for (const auto& [image, row] : ledger)
        rows.push_back(Json{{"image", image}, {"firstPulledMs", row.firstPulledMs}, {"lastUsedMs", row.lastUsedMs}});
    return json_pretty(Json{{"images", std::move(rows)}});
}

Result<void> ledger_dir_ensure(const fs::path& path) {
    return plat::create_private_dir_all(path.parent_path(), "the sandboxes directory");
}

}  // namespace

fs::path sandbox_images_ledger_path() { return home_dir() / "sandboxes" / "images.json"; }

SandboxImagesLedger sandbox_images_ledger() {
    const fs::path path = sandbox_images_ledger_path();
    auto text = plat::read_private_file(path);
    return ledger_from_text(text ? *text : std::nullopt, path);
}

Result<void> sandbox_images_ledger_save(const SandboxImagesLedger& ledger) {
    const fs::path path = sandbox_images_ledger_path();
    // The directory has to exist before the lock is taken, since the lock file sits beside the
    // ledger.
    if (auto d = ledger_dir_ensure(path); !d) return d;
    // Held until return, so it covers the write. The text replaces the file without merging: rows
    // another process added since the caller read the ledger are lost, which the update function
    // below avoids.
    auto lock = plat::shared_file_lock(path);
    if (!lock) return fail(lock.error());
    return plat::write_private_file_atomic(path, ledger_text(ledger));
}

Result<void> sandbox_images_ledger_update(const std::function<bool(SandboxImagesLedger&)>& change) {
    const fs::path path = sandbox_images_ledger_path();
    if (auto d = ledger_dir_ensure(path); !d) return d;
    // Parses the text handed in under the lock, not an earlier read, so other processes' rows are
    // kept. Returning nullopt leaves the file as it is.
    return plat::shared_file_update(path, [&](const std::optional<std::string>& current) -> std::optional<std::string> {
        SandboxImagesLedger ledger = ledger_from_text(current, path);
        if (!change(ledger)) return std::nullopt;
        return ledger_text(ledger);
    });
}

void sandbox_image_record_pull(const std::string& image_in, uint64_t now_ms) {
    const std::string image(trim(image_in));
    auto saved = sandbox_images_ledger_update([&](SandboxImagesLedger& ledger) {
        // An existing row keeps its first pull time: pulls at 1000 and 5000 leave 1000/5000.
        auto [it, added] = ledger.try_emplace(image, SandboxImageRow{image, now_ms, now_ms});
        if (!added) it->second.lastUsedMs = now_ms;
        return true;
    });
    if (!saved)
        log_line(fmt::format("[tarnkit:sandbox] could not record the pull of `{}` in {} ({}) — it will never be reaped "
                             "automatically",
                             image, sandbox_images_ledger_path().string(), saved.error().message));
}

void sandbox_image_record_use(const std::string& image_in, uint64_t now_ms) {
    const std::string image(trim(image_in));
    // Most uses change nothing: read without the lock first, so they write nothing and wait on no one.
    auto quick = sandbox_images_ledger();
    auto row = quick.find(image);
    if (row == quick.end()) return;
    // The first test guards the unsigned subtraction: now 100 against last use 200 would wrap to a
    // huge age. An age of 3'599'999 stops here, 3'600'000 goes on.
    if (now_ms <= row->second.lastUsedMs || now_ms - row->second.lastUsedMs <= kUseRefreshMs) return;
    (void)sandbox_images_ledger_update([&](SandboxImagesLedger& ledger) {
        // Checked again under the lock, because another process may have removed or refreshed the
        // row since the quick read.
        auto it = ledger.find(image);
        if (it == ledger.end()) return false;
        const uint64_t since = now_ms > it->second.lastUsedMs ? now_ms - it->second.lastUsedMs : 0;
        if (since <= kUseRefreshMs) return false;
        it->second.lastUsedMs = now_ms;
        return true;
    });
}

}  // namespace tarn::hosting
