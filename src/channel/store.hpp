// The channel store of a folder, `<folder>/.tarnkit/channels`: one `<id>.json` per channel beside
// the files each channel keeps (its call window, thread, grants) and the `reviews/` folder; names
// beginning with '_' are the release side's ledgers and never records.
//
// The lock rule. Every writer of a channel's files — the record, and the window and thread files
// that are rewritten when they are bounded — holds the channel's lock, an flock on `<id>.lock`
// beside the record, from its re-read to its replace, so no writer undoes another's change
// (a caller's `last_calls` update saved over the owner's `blocked` flag) and no line appended
// meanwhile is lost to a rewrite. The lock is per open file, so it excludes threads of one process
// as well as other processes, and it is taken once per operation: functions that take it say so,
// and those that need it held take the `ChannelLock` as proof. The daemon takes it on its blocking
// pool, one task per channel at a time (`chan_on_pool`), so waiters do not pin pool threads.
// Readers take no lock: every replace is a rename, so a reader sees the old file or the new one.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "channel/record.hpp"
#include "platform/files.hpp"

namespace tarn::channel {

struct ChannelStore {
    std::filesystem::path dir;
    std::string hint;  // appended to a write failure's text when not empty
};

// The store of a folder; nothing is created on disk.
ChannelStore chan_store_at(const std::filesystem::path& folder);
// `<folder>/.tarnkit/channels/reviews`.
std::filesystem::path chan_reviews_dir(const std::filesystem::path& folder);

// The channel's lock, held until destroyed.
class ChannelLock {
public:
    const std::filesystem::path& dir() const { return dir_; }
    const std::string& id() const { return id_; }

private:
    friend Result<ChannelLock> chan_lock(const ChannelStore& store, std::string_view id);
    ChannelLock(plat::SharedFileLock held, std::filesystem::path dir, std::string id)
        : held_(std::move(held)), dir_(std::move(dir)), id_(std::move(id)) {}
    plat::SharedFileLock held_;
    std::filesystem::path dir_;
    std::string id_;
};

// Takes the channel's lock, making the store directory when missing; waits while another holder
// has it. An id that could not name a channel is refused before any path is made from it.
Result<ChannelLock> chan_lock(const ChannelStore& store, std::string_view id);

// Writes `record` as two-space JSON to `file`, making `dir` when missing, through a flushed
// temporary and a rename: a crash leaves the old file or the new one, never a torn one. No
// validation.
Result<void> chan_write_file(const std::filesystem::path& dir, const std::filesystem::path& file, const Json& record);

// Validates the record ("invalid channel: <problems>", nothing written) and writes `<id>.json`.
// `held` must be this channel's lock in this store.
Result<ChannelRecord> chan_save(const ChannelStore& store, const ChannelRecord& record, const ChannelLock& held);

// One file read: missing, broken (with the reason, also written to standard error), retired (a
// version-1 file, never served or rewritten) or a valid record.
struct ChannelLoad {
    enum class Kind { missing, broken, retired, record } kind = Kind::missing;
    std::string message;   // for `broken`
    ChannelRecord record;  // for `record`
};
ChannelLoad chan_load_file(const std::filesystem::path& path);
// `<id>.json` when it loads as a record; none for an id that could not name a channel.
std::optional<ChannelRecord> chan_load_by_id(const ChannelStore& store, std::string_view id);

struct ChannelListing {
    std::vector<ChannelRecord> records;  // newest `created` first, ties by id
    std::vector<Json> broken;            // {"id", "file", "broken"}, by file name
};
ChannelListing chan_list_all(const std::filesystem::path& dir);
std::vector<ChannelRecord> chan_list_records(const std::filesystem::path& dir);

// The channel named by id, else the one channel whose label is the name; none when no channel or
// more than one carries the label.
std::optional<ChannelRecord> chan_find(const ChannelStore& store, std::string_view name);

// One change of a stored record under its lock: re-read, `change` (which answers whether there is
// anything to save), validated save. Nothing when the channel is not there (missing, broken or
// retired); the change's own error is passed on.
using ChannelChange = std::function<Result<bool>(ChannelRecord&)>;
Result<std::optional<ChannelRecord>> chan_update(const ChannelStore& store, std::string_view id,
                                                 const ChannelChange& change);

// Removes the channel's record under its lock; the window, thread and review files stay. Answers
// whether a record file was there to remove.
Result<bool> chan_remove_by_id(const ChannelStore& store, std::string_view id);

// Runs `job` on the blocking pool once this process's earlier jobs for the same channel are done:
// the daemon's way into anything that takes the channel's lock.
boost::asio::awaitable<void> chan_on_pool(ChannelStore store, std::string id, std::function<void()> job);

}  // namespace tarn::channel
