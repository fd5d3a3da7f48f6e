/*
 * Keeps channel records as JSON files in a folder and offers reads, listings and locked changes of
 * them. A change runs through chan_update: chan_lock makes the directory and takes the file lock,
 * the record is read again, the callback edits it, and chan_save validates it and replaces the
 * file while the lock is held. Reads take no lock and go through chan_load_file, which sorts a
 * file into missing, broken, retired or record. chan_on_pool queues jobs for one channel before
 * they reach the blocking pool.
 */
#include "channel/store.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "session/tables.hpp"

namespace tarn::channel {

namespace fs = std::filesystem;

namespace {

// The deepest ancestor of `dir` (itself included) that exists.
fs::path deepest_existing(const fs::path& dir) {
    // With an error code the existence test does not throw; a part that cannot be examined counts
    // as absent and the climb goes on.
    std::error_code ec;
    fs::path p = dir;
    while (!p.empty() && !fs::exists(p, ec)) {
        // The parent of a root is the root itself, so without this stop a root that does not exist
        // would loop forever.
        if (p == p.parent_path()) break;
        p = p.parent_path();
    }
    // A relative "a/b" with neither part present climbs to "a" and then to the empty path, which
    // is reported as the current directory.
    return p.empty() ? fs::path(".") : p;
}

// Shared by taking the lock and by saving, so both failures name the record file, the cause and
// the folder whose permissions matter.
Error write_failure(const ChannelStore& store, std::string_view id, const fs::path& target, const Error& cause) {
    return Error(fmt::format("could not write channel {} to {}: {}. A channel is stored in the folder it belongs to, "
                             "under {}, so that folder has to be writable — the deepest part of that path that "
                             "exists is {}. Nothing was created.{}",
                             id, target.string(), cause.message, store.dir.string(),
                             deepest_existing(store.dir).string(), store.hint.empty() ? "" : " " + store.hint));
}

// A record without a usable creation time counts as 0 and so sorts after the dated ones.
uint64_t created_of(const Json& r) { return json_u64(r, "created").value_or(0); }

}  // namespace

ChannelStore chan_store_at(const fs::path& folder) { return {folder / ".tarnkit" / "channels", ""}; }

fs::path chan_reviews_dir(const fs::path& folder) { return chan_store_at(folder).dir / "reviews"; }

Result<ChannelLock> chan_lock(const ChannelStore& store, std::string_view id) {
    if (!chan_id_valid(id)) return failf("id must be letters, digits, '_' or '-' (got \"{}\")", id);
    const fs::path target = store.dir / fmt::format("{}.json", id);
    // The directory comes first because the lock file is created inside it.
    if (auto made = plat::create_missing_dirs(store.dir); !made)
        return std::unexpected(write_failure(store, id, target, made.error()));
    // The lock sits on a file of its own: the record is replaced by a rename, and a lock on the
    // record would stay with the file that was replaced.
    auto held = plat::lock_file_at(store.dir / fmt::format("{}.lock", id));
    if (!held) return std::unexpected(write_failure(store, id, target, held.error()));
    return ChannelLock(std::move(*held), store.dir, std::string(id));
}

Result<void> chan_write_file(const fs::path& dir, const fs::path& file, const Json& record) {
    if (auto made = plat::create_missing_dirs(dir); !made) return fail(made.error());
    return plat::write_private_file_atomic(file, json_pretty(record));
}

Result<ChannelRecord> chan_save(const ChannelStore& store, const ChannelRecord& record, const ChannelLock& held) {
    if (auto problems = chan_validate(record); !problems.empty())
        return failf("invalid channel: {}", chan_problems_text(problems));
    // The value is taken without a test, so this line relies on the validation above having
    // refused a record that has no text id.
    const std::string id = *json_str(record, "id");
    // The directory is compared as well as the id, since two folders may each hold a channel of
    // the same id. Paths compare by their text, so the lock must come from a store spelled the
    // same way.
    if (held.id() != id || held.dir() != store.dir)
        return failf("channel {} was about to be saved without its lock (the lock held is {}'s)", id, held.id());
    const fs::path target = store.dir / (id + ".json");
    if (auto w = chan_write_file(store.dir, target, record); !w)
        return std::unexpected(write_failure(store, id, target, w.error()));
    return record;
}

ChannelLoad chan_load_file(const fs::path& path) {
    auto broken = [&](std::string message) {
        log_line(fmt::format("channel file {} is BROKEN and will not serve: {}", path.string(), message));
        return ChannelLoad{ChannelLoad::Kind::broken, std::move(message), {}};
    };
    auto text = plat::read_private_file(path);
    if (!text) return broken(fmt::format("unreadable: {}", text.error().message));
    // The read has two layers: an error means the file could not be read, while a success without
    // text means there is no file.
    if (!*text) return {ChannelLoad::Kind::missing, {}, {}};
    auto parsed = json_parse(**text);
    if (!parsed) return broken(fmt::format("malformed JSON: {}", parsed.error().message));
    // The version is tested before validation so that an old file is set aside quietly and not
    // logged as broken. A file with v 1 or no v is retired; one with v 2 goes on to be validated.
    if (json_u64(*parsed, "v").value_or(0) < 2) return {ChannelLoad::Kind::retired, {}, {}};
    if (auto problems = chan_validate(*parsed); !problems.empty())
        return broken(fmt::format("invalid channel: {}", chan_problems_text(problems)));
    return {ChannelLoad::Kind::record, {}, std::move(*parsed)};
}

// Missing, broken and retired all come back as none; chan_load_file tells them apart.
std::optional<ChannelRecord> chan_load_by_id(const ChannelStore& store, std::string_view id) {
    if (!chan_id_valid(id)) return std::nullopt;
    ChannelLoad l = chan_load_file(store.dir / fmt::format("{}.json", id));
    if (l.kind != ChannelLoad::Kind::record) return std::nullopt;
    return std::move(l.record);
}

ChannelListing chan_list_all(const fs::path& dir) {
    ChannelListing out;
    std::vector<fs::path> files;
    std::error_code ec;
    // A directory that cannot be opened sets the error code and gives an empty listing. An error
    // part-way ends the walk with the names gathered so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The ending keeps out the lock files: "ab.json" is taken, "ab.lock" and "_ab.json" are
        // not.
        if (!name.starts_with('_') && name.ends_with(".json")) files.push_back(it->path());
    }
    for (const fs::path& f : files) {
        ChannelLoad l = chan_load_file(f);
        // Retired files, and files removed since the walk above, appear in neither list.
        if (l.kind == ChannelLoad::Kind::record) {
            out.records.push_back(std::move(l.record));
        } else if (l.kind == ChannelLoad::Kind::broken) {
            Json b = Json::object();
            b["id"] = f.stem().string();
            b["file"] = f.filename().string();
            b["broken"] = l.message;
            out.broken.push_back(std::move(b));
        }
    }
    // Rows b, c and a created at 5, 9 and 5 come out as c, a, b. The tie on id keeps the order
    // independent of the directory's.
    std::sort(out.records.begin(), out.records.end(), [](const Json& a, const Json& b) {
        if (created_of(a) != created_of(b)) return created_of(a) > created_of(b);
        return json_str(a, "id").value_or("") < json_str(b, "id").value_or("");
    });
    std::sort(out.broken.begin(), out.broken.end(),
              [](const Json& a, const Json& b) { return a["file"].get<std::string>() < b["file"].get<std::string>(); });
    return out;
}

std::vector<ChannelRecord> chan_list_records(const fs::path& dir) { return chan_list_all(dir).records; }

Result<bool> chan_remove_by_id(const ChannelStore& store, std::string_view id) {
    auto held = chan_lock(store, id);
    if (!held) return std::unexpected(held.error());
    std::error_code ec;
    // A record that is not there gives false without an error. The lock file stays, since deleting
    // it would let a newcomer lock a fresh file while a waiter gets the old one.
    const bool removed = fs::remove(store.dir / fmt::format("{}.json", id), ec);
    if (ec) return failf("could not remove {}: {}", (store.dir / fmt::format("{}.json", id)).string(), ec.message());
    return removed;
}

std::optional<ChannelRecord> chan_find(const ChannelStore& store, std::string_view name) {
    // An id wins over a label, so a name that is one channel's id and another's label finds the
    // first.
    if (auto r = chan_load_by_id(store, name)) return r;
    std::optional<ChannelRecord> found;
    for (auto& r : chan_list_records(store.dir)) {
        if (json_str(r, "label") != name) continue;
        if (found) return std::nullopt;  // a label two channels carry names neither
        found = std::move(r);
    }
    return found;
}

Result<std::optional<ChannelRecord>> chan_update(const ChannelStore& store, std::string_view id,
                                                 const ChannelChange& change) {
    auto held = chan_lock(store, id);
    if (!held) return fail(held.error());
    auto record = chan_load_by_id(store, id);
    if (!record) return std::optional<ChannelRecord>();
    auto changed = change(*record);
    // The edits were made to a local copy, so returning here drops them and the file is untouched.
    if (!changed) return fail(changed.error());
    // The callback answered that there is nothing to save, so the record is returned without a
    // write.
    if (!*changed) return record;
    // The lock taken before the re-read is still held here and is released on return, so no other
    // lock holder can write in between.
    auto saved = chan_save(store, *record, *held);
    if (!saved) return fail(saved.error());
    return std::optional<ChannelRecord>(std::move(*saved));
}

// The parameters are taken by value because the coroutine can be suspended for long, and
// references to a caller's objects might not outlive the wait.
boost::asio::awaitable<void> chan_on_pool(ChannelStore store, std::string id, std::function<void()> job) {
    // Keyed by the store as well, since two folders may each hold a channel of one id.
    static session::KeyedLocks turns;
    // The turn is kept in a variable until the coroutine ends, so the next job for the channel
    // starts only after this one has finished on the pool.
    auto turn = co_await turns.lock((store.dir / id).string());
    co_await run_on_pool(std::move(job));
}

}  // namespace tarn::channel
