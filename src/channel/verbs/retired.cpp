/*
 * Separates channel files that do not load into residue of older formats and real faults, and on
 * request moves the residue out of the store. A scan lists the store completely, then loads the
 * files one by one, classifies what the loader rejects and, for residue, tries the move before the
 * row is added. The lookup for a single id goes through the same loader but moves nothing.
 */
#include "channel/verbs/retired.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "base/json.hpp"
#include "channel/record.hpp"
#include "platform/files.hpp"

namespace tarn::channel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRetiredReason = "a retired v1 channel (#0400) — the plane that read it is deleted";
constexpr std::string_view kSharedKeyReason =
    "a pre-#0366 channel carrying a shared `key`, which no longer admits anybody";

// A file in which no `v` is found counts as 0 and so as retired: 1 is retired, 2 is not.
bool is_retired(const Json& j) { return json_u64(j, "v").value_or(0) < 2; }

// Reads the file a second time to say which kind of unreadable it is.
ReapRow::Kind classify(const fs::path& path) {
    auto text = plat::read_private_file(path);
    // Content that cannot be read or parsed is put down as a fault, which keeps the file where it
    // is, since residue may be moved.
    if (!text || !*text) return ReapRow::Kind::other_fault;
    auto parsed = json_parse(**text);
    if (!parsed) return ReapRow::Kind::other_fault;
    if (is_retired(*parsed)) return ReapRow::Kind::retired_format;
    // The `key` is blamed when it is the sole obstacle: the record fails validation as it stands
    // and passes once `key` is erased from a copy. With a second problem the file remains
    // other_fault.
    if (parsed->is_object() && parsed->contains("key") && !chan_validate(*parsed).empty()) {
        Json without = *parsed;
        without.erase("key");
        if (chan_validate(without).empty()) return ReapRow::Kind::shared_key;
    }
    return ReapRow::Kind::other_fault;
}

Result<fs::path> file_away(const fs::path& from, const fs::path& retired_dir) {
    if (auto made = plat::create_private_dir_all(retired_dir, "the retired-channels folder"); !made)
        return std::unexpected(made.error());
    fs::path to = retired_dir / from.filename();
    std::error_code ec;
    // A file retired earlier under this name is kept: nothing here deletes.
    if (fs::exists(fs::symlink_status(to, ec))) return failf("{} already exists", to.string());
    fs::rename(from, to, ec);
    if (ec) return failf("{}", ec.message());
    return to;
}

}  // namespace

fs::path chan_retired_dir(const fs::path& folder) { return folder / ".tarnkit" / "retired-channels"; }

std::vector<ReapRow> chan_reap_scan(const fs::path& folder, bool file_away_residue) {
    const fs::path dir = chan_store_at(folder).dir;
    // Paths are gathered before a file is moved, because it is unspecified what a directory
    // iterator sees of entries removed while it runs.
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code tec;
        // Names beginning with '_' are the release side's files, never channel records.
        if (name.starts_with('_') || it->path().extension() != ".json" || it->is_directory(tec)) continue;
        files.push_back(it->path());
    }
    // An error partway through drops the names gathered so far, so a partial listing is neither
    // reported nor acted on.
    if (ec) return {};
    std::ranges::sort(files);

    std::vector<ReapRow> rows;
    for (const fs::path& f : files) {
        ChannelLoad load = chan_load_file(f);
        // A file can be missing here although it was listed, if it went away in between; it gets
        // no row.
        if (load.kind == ChannelLoad::Kind::record || load.kind == ChannelLoad::Kind::missing) continue;
        ReapRow row;
        row.file = f.filename().string();
        row.kind = classify(f);
        switch (row.kind) {
        case ReapRow::Kind::retired_format: row.reason = kRetiredReason; break;
        case ReapRow::Kind::shared_key: row.reason = kSharedKeyReason; break;
        case ReapRow::Kind::other_fault: row.reason = load.message; break;
        }
        if (file_away_residue && row.kind != ReapRow::Kind::other_fault) {
            if (auto moved = file_away(f, chan_retired_dir(folder))) {
                row.destination = std::move(*moved);
            } else {
                std::fputs(fmt::format("channel reap: could not file away {} — {}\n", f.string(),
                                       moved.error().message)
                               .c_str(),
                           stderr);
                // A failed move does not end the scan. The row keeps its first reason with the
                // failure appended, and its destination stays empty.
                row.reason = fmt::format("{} — but it could NOT be moved: {}", row.reason, moved.error().message);
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::optional<std::string> chan_file_problem(const ChannelStore& store, std::string_view id) {
    // The id becomes part of a file name, so it is checked before the path is built.
    if (!chan_id_valid(id)) return std::nullopt;
    ChannelLoad load = chan_load_file(store.dir / fmt::format("{}.json", id));
    if (load.kind != ChannelLoad::Kind::broken) return std::nullopt;
    return std::move(load.message);
}

}  // namespace tarn::channel
