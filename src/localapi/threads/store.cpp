#include "localapi/threads/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/lineappend.hpp"
#include "session/livetable.hpp"

namespace tarn::localapi {

namespace fs = std::filesystem;

namespace {

std::optional<uint64_t> parse_u64(std::string_view s) {
    s = trim(s);
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::optional<uint64_t> u64_member(const Json& j, const char* key) {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<uint64_t>();
}

// Every line of the log that parses as JSON, in file order; a missing or unreadable log is empty.
std::vector<Json> log_lines(const fs::path& dir) {
    std::vector<Json> out;
    auto text = plat::read_private_file(dir / "log.jsonl");
    if (!text || !*text) return out;
    std::string_view rest = **text;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (trim(line).empty()) continue;
        if (auto j = json_parse(line)) out.push_back(std::move(*j));
    }
    return out;
}

// The highest number this thread ever gave: its lines' and the `seq` file's.
uint64_t high_water(const fs::path& dir) {
    uint64_t last = 0;
    for (const Json& j : log_lines(dir))
        if (auto s = u64_member(j, "seq")) last = std::max(last, *s);
    if (auto text = plat::read_private_file(dir / "seq"); text && *text)
        if (auto s = parse_u64(**text)) last = std::max(last, *s);
    return last;
}

// Appends `bytes` whole or not at all. The daemon's one store is the only writer, under its
// mutex: a tail without its line end is a part line a killed daemon left, and is cut away.
Result<void> append_whole(const fs::path& path, std::string_view bytes) {
    if (auto r = plat::append_lines_at(path, bytes, plat::TornTail::cut); !r)
        return fail(r.error().context(fmt::format("writing {}", path.string())));
    return {};
}

std::string lines_text(const std::vector<Json>& lines) {
    std::string out;
    for (const Json& j : lines) {
        out += j.dump();
        out += '\n';
    }
    return out;
}

// Rewrites the log with its recent lines; the number of lines kept, 0 on any failure (the old
// log then stays). The high-water mark goes to `seq` first, so no crash can lose it.
uint64_t compact(const fs::path& base, const std::string& thread, uint64_t seq, uint64_t now) {
    const fs::path dir = thread_dir(base, thread);
    std::vector<Json> kept = thread_recent(base, thread, now);
    if (!plat::create_private_dir_all(dir)) return 0;
    if (!plat::write_private_file_atomic(dir / "seq", std::to_string(seq))) return 0;
    if (!plat::write_private_file_atomic(dir / "log.jsonl", lines_text(kept))) return 0;
    return kept.size();
}

}  // namespace

fs::path thread_dir(const fs::path& base, std::string_view thread) { return base / session::safe_name(thread); }

bool thread_id_canonical(std::string_view thread) {
    if (thread.size() != 12 || !thread.starts_with("c_")) return false;
    return std::all_of(thread.begin() + 2, thread.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<uint64_t> thread_last_numbered(ThreadStore& store, std::string_view thread) {
    std::lock_guard lock(store.mu);
    auto it = store.cache.find(session::safe_name(thread));
    return it == store.cache.end() ? std::nullopt : std::optional<uint64_t>(it->second.first);
}

Result<ThreadLine> thread_append(ThreadStore& store, const std::string& thread, const std::string& from,
                                 const Json& body, uint64_t ts) {
    std::lock_guard lock(store.mu);
    const std::string key = session::safe_name(thread);
    const fs::path dir = store.base / key;
    uint64_t last = 0, count = 1;
    if (auto it = store.cache.find(key); it != store.cache.end()) {
        last = it->second.first;
        count = it->second.second + 1;
    } else {
        last = high_water(dir);
    }
    const uint64_t seq = last + 1;
    Json line = Json::object();
    line["seq"] = seq;
    line["ts"] = ts;
    line["from"] = from;
    line["body"] = body;
    if (auto made = plat::create_private_dir_all(dir); !made)
        return fail(made.error().context(fmt::format("creating {}", dir.string())));
    if (auto w = append_whole(dir / "log.jsonl", line.dump() + "\n"); !w) return fail(w.error());
    if (count >= kThreadCompactEvery) count = compact(store.base, thread, seq, ts);
    store.cache[key] = {seq, count};
    return ThreadLine{seq, std::move(line)};
}

std::vector<Json> thread_recent(const fs::path& base, std::string_view thread, uint64_t now) {
    const uint64_t cutoff = now > kThreadWindowMs ? now - kThreadWindowMs : 0;
    std::vector<Json> kept;
    for (Json& j : log_lines(thread_dir(base, thread)))
        if (u64_member(j, "ts").value_or(0) >= cutoff) kept.push_back(std::move(j));
    if (kept.size() > kThreadKeepLines) kept.erase(kept.begin(), kept.end() - kThreadKeepLines);
    return kept;
}

ThreadRead thread_read_since(const fs::path& base, std::string_view thread, uint64_t since, std::string_view self,
                             uint64_t now) {
    ThreadRead r{{}, since};
    for (Json& j : thread_recent(base, thread, now)) {
        const uint64_t seq = u64_member(j, "seq").value_or(0);
        if (seq <= since) continue;
        r.cursor = std::max(r.cursor, seq);
        auto from = j.is_object() ? json_str(j, "from") : std::nullopt;
        if (from && *from == self) continue;
        r.entries.push_back(std::move(j));
    }
    return r;
}

void thread_close(ThreadStore& store, const std::string& thread) {
    {
        std::lock_guard lock(store.mu);
        store.cache.erase(session::safe_name(thread));
    }
    std::error_code ec;
    fs::remove_all(thread_dir(store.base, thread), ec);
}

std::optional<ThreadMeta> thread_meta_load(const fs::path& base, std::string_view thread) {
    auto text = plat::read_private_file(thread_dir(base, thread) / "meta.json");
    if (!text || !*text) return std::nullopt;
    auto j = json_parse(**text);
    if (!j) return std::nullopt;
    const Json* session = nullptr;
    const Json* participant = nullptr;
    const Json* created = nullptr;
    if (j->is_object()) {
        auto get = [&](const char* k) -> const Json* {
            auto it = j->find(k);
            return it == j->end() ? nullptr : &*it;
        };
        session = get("owner_session");
        participant = get("owner_participant");
        created = get("created_ms");
    } else if (j->is_array() && j->size() == 3) {
        session = &(*j)[0];
        participant = &(*j)[1];
        created = &(*j)[2];
    }
    if (!session || !participant || !created || !session->is_string() || !participant->is_string() ||
        !created->is_number_unsigned())
        return std::nullopt;
    return ThreadMeta{session->get<std::string>(), participant->get<std::string>(), created->get<uint64_t>()};
}

Result<void> thread_meta_write(const fs::path& base, std::string_view thread, const ThreadMeta& meta) {
    const fs::path dir = thread_dir(base, thread);
    const fs::path path = dir / "meta.json";
    if (auto made = plat::create_private_dir_all(dir); !made)
        return failf("creating {}: {}", dir.string(), made.error().message);
    Json j = Json::object();
    j["owner_session"] = meta.owner_session;
    j["owner_participant"] = meta.owner_participant;
    j["created_ms"] = meta.created_ms;
    if (auto w = plat::write_private_file_atomic(path, j.dump()); !w)
        return failf("writing {}: {}", path.string(), w.error().message);
    return {};
}

}  // namespace tarn::localapi
