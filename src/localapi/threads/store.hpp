// Chat threads: short-lived, append-only mailboxes between a session's owner and its guests, kept
// as one small directory per thread under the state directory (`log.jsonl`, `seq`, `meta.json`).
// Lines older than 24 hours or beyond the newest 500 age out at the next compaction; numbering
// never goes back, since the high-water mark survives in `seq` and in the cache.
// Thread-safe: appends to every thread of a store are serialised by its one mutex (file work
// included); reads take no lock and see either the old or the new log across a compaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::localapi {

inline constexpr uint64_t kThreadWindowMs = 86'400'000;
inline constexpr size_t kThreadKeepLines = 500;
inline constexpr uint64_t kThreadCompactEvery = 200;

// Who owns a thread: the session, the participant that speaks for it, when it was opened.
struct ThreadMeta {
    std::string owner_session;
    std::string owner_participant;
    uint64_t created_ms = 0;
};

struct ThreadStore {
    explicit ThreadStore(std::filesystem::path base_) : base(std::move(base_)) {}
    const std::filesystem::path base;  // `<state dir>/threads`
    std::mutex mu;
    // thread folder name -> (last number given, appends since the last compaction). Keyed by the
    // folder, not the id as given: two spellings of one folder must share one numbering.
    std::map<std::string, std::pair<uint64_t, uint64_t>> cache;
};

// Whether `thread` is an id as threads are opened with: "c_" and 10 lower-case hexadecimal digits.
// Callers from outside accept no other spelling, so an id names exactly one folder.
bool thread_id_canonical(std::string_view thread);

struct ThreadLine {
    uint64_t seq = 0;
    Json line;  // {seq, ts, from, body}
};

// `<base>/<safe name of the id>`: never outside the base, whatever the id holds.
std::filesystem::path thread_dir(const std::filesystem::path& base, std::string_view thread);

// Appends one line. A line that cannot be written is reported and consumes no number; a partly
// written line is cut off again, so it never merges with the next one.
Result<ThreadLine> thread_append(ThreadStore& store, const std::string& thread, const std::string& from,
                                 const Json& body, uint64_t ts);
// The lines of the 24 hours before `now`, at most the newest 500, in file order.
std::vector<Json> thread_recent(const std::filesystem::path& base, std::string_view thread, uint64_t now);

struct ThreadRead {
    std::vector<Json> entries;
    uint64_t cursor = 0;
};
// The lines after `since` not written by `self`; the cursor also moves past the reader's own lines.
ThreadRead thread_read_since(const std::filesystem::path& base, std::string_view thread, uint64_t since,
                             std::string_view self, uint64_t now);
// The last number the store gave in the thread since this process started, if it gave any.
std::optional<uint64_t> thread_last_numbered(ThreadStore& store, std::string_view thread);
// Forgets the thread and deletes its directory; never fails.
void thread_close(ThreadStore& store, const std::string& thread);

std::optional<ThreadMeta> thread_meta_load(const std::filesystem::path& base, std::string_view thread);
// Replaces `meta.json` atomically: a torn owner binding would let any holder close the thread.
Result<void> thread_meta_write(const std::filesystem::path& base, std::string_view thread, const ThreadMeta& meta);

}  // namespace tarn::localapi
