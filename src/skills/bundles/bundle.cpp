#include "skills/bundles/bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "base/jsonfast.hpp"
#include "base/text.hpp"
#include "mesh/federation/guardian.hpp"

namespace tarn::skills {

namespace fs = std::filesystem;

namespace {

constexpr size_t kReadBuffer = size_t(1) << 20;

std::string json_string_text(std::string_view s) {
    std::string out = "\"";
    json_escape_utf8(out, s);
    out += '"';
    return out;
}

}  // namespace

bool is_migration_report_id(std::string_view id) { return id.starts_with(kMigrationReportPrefix); }

Json log_message_value(const TranscriptMessage& m) {
    Json o = Json::object();
    o["id"] = m.id;
    o["localId"] = m.local_id;
    o["createdAt"] = m.created_at;
    o["content"] = m.content;
    return o;
}

uint64_t created_at_of(const Json& value) {
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    if (value.is_number_integer()) {
        const int64_t v = value.get<int64_t>();
        return v >= 0 ? uint64_t(v) : 0;
    }
    return 0;
}

std::string transcript_digest_line(std::string_view id, uint64_t created_at, const Json& content) {
    // The members in sorted order, written directly: content, createdAt, id.
    return fmt::format("{{\"content\":{},\"createdAt\":{},\"id\":{}}}", mesh::canonical_json(content), created_at,
                       json_string_text(id));
}

void TranscriptDigest::add(std::string_view id, uint64_t created_at, const Json& content) {
    if (count_++ > 0) sha_.update("\n");
    text_ = transcript_digest_line(id, created_at, content);
    sha_.update(text_);
}

std::string TranscriptDigest::finish() { return sha_.finish_hex(); }

std::pair<uint64_t, std::string> transcript_digest_of(const std::vector<TranscriptMessage>& messages) {
    TranscriptDigest d;
    for (const TranscriptMessage& m : messages) d.add(m.id, m.created_at, m.content);
    return {d.count(), d.finish()};
}

std::string empty_transcript_digest() { return sha256_lower_hex(""); }

JsonlReader::~JsonlReader() {
    if (fd_ >= 0) ::close(fd_);
}

Result<bool> JsonlReader::open(const fs::path& path) {
    // Without O_NONBLOCK a FIFO planted at the name would hang the open until a writer came.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) return false;
        if (err == ELOOP) return failf("{}: is a symbolic link", path.string());
        return fail(Error::from_errno(err).context(path.string()));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return failf("{}: not a regular file", path.string());
    }
    // Reads of a regular file never block; the flag is cleared so none returns EAGAIN either.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    fd_ = fd;
    buf_.resize(kReadBuffer);
    return true;
}

Result<bool> JsonlReader::fill() {
    if (eof_) return false;
    for (;;) {
        const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
        if (n > 0) {
            begin_ = 0;
            end_ = size_t(n);
            return true;
        }
        if (n == 0) {
            eof_ = true;
            return false;
        }
        if (errno != EINTR) return fail(Error::from_errno());
    }
}

Result<std::optional<JsonlReader::Line>> JsonlReader::next() {
    using Out = std::optional<Line>;
    carry_.clear();
    bool have_any = false;
    for (;;) {
        if (begin_ == end_) {
            auto more = fill();
            if (!more) return fail(more.error());
            if (!*more) {
                if (!have_any) return Out{};
                std::string_view text = carry_;
                if (text.ends_with('\r')) text.remove_suffix(1);
                return Out{Line{text, number_++}};
            }
        }
        have_any = true;
        const char* start = buf_.data() + begin_;
        const void* nl = std::memchr(start, '\n', end_ - begin_);
        if (nl) {
            const size_t len = size_t(static_cast<const char*>(nl) - start);
            std::string_view text;
            if (carry_.empty()) {
                text = std::string_view(start, len);
            } else {
                if (carry_.size() + len > kTranscriptLineLimit)
                    return failf("line is longer than {} bytes", kTranscriptLineLimit);
                carry_.append(start, len);
                text = carry_;
            }
            begin_ += len + 1;
            if (text.ends_with('\r')) text.remove_suffix(1);
            return Out{Line{text, number_++}};
        }
        if (carry_.size() + (end_ - begin_) > kTranscriptLineLimit)
            return failf("line is longer than {} bytes", kTranscriptLineLimit);
        carry_.append(start, end_ - begin_);
        begin_ = end_;
    }
}

Result<std::optional<Json>> transcript_line_parse(std::string_view line, std::string_view file, uint64_t number) {
    const std::string_view text = trim(line);
    if (text.empty()) return std::optional<Json>{};
    auto value = json_parse_fast(text);
    if (!value) return failf("{}:{}: {}", file, number, value.error().message);
    if (!value->is_object()) return failf("{}:{}: expected a JSON object", file, number);
    auto id = value->find("id");
    if (id == value->end() || !id->is_string() || id->get_ref<const std::string&>().empty())
        return failf("{}:{}: message has no `id`. The id is the dedup key and the append idempotency key — "
                     "without it an interrupted import cannot resume without duplicating.",
                     file, number);
    if (is_migration_report_id(id->get_ref<const std::string&>())) return std::optional<Json>{};
    return std::optional<Json>(std::move(*value));
}

Result<TranscriptScan> transcript_scan(const fs::path& path) {
    return transcript_scan_upto(path, std::numeric_limits<uint64_t>::max());
}

Result<std::optional<std::string>> transcript_prefix_digest(const fs::path& path, uint64_t count) {
    auto scan = transcript_scan_upto(path, count);
    if (!scan) return fail(scan.error());
    if (scan->count != count) return std::optional<std::string>();
    return std::optional<std::string>(std::move(scan->digest));
}

Result<TranscriptScan> transcript_scan_upto(const fs::path& path, uint64_t limit) {
    TranscriptScan scan;
    JsonlReader reader;
    auto opened = reader.open(path);
    if (!opened) return fail(opened.error());
    if (!*opened) {
        scan.digest = empty_transcript_digest();
        return scan;
    }
    const std::string file = path.string();
    TranscriptDigest digest;
    std::unordered_set<std::string> seen;
    while (digest.count() < limit) {
        auto line = reader.next();
        if (!line) return failf("{}:{}: {}", file, reader.lines_read() + 1, line.error().message);
        if (!*line) break;
        const uint64_t number = (*line)->number + 1;
        auto parsed = transcript_line_parse((*line)->text, file, number);
        if (!parsed) return fail(parsed.error());
        if (!*parsed) continue;
        const Json* value = &**parsed;
        const std::string& sid = value->find("id")->get_ref<const std::string&>();
        if (!seen.insert(sid).second) ++scan.duplicates;
        auto at = value->find("createdAt");
        const uint64_t created = at == value->end() ? 0 : created_at_of(*at);
        auto content = value->find("content");
        static const Json kNull;
        digest.add(sid, created, content == value->end() ? kNull : *content);
        scan.last_created_at = created;
        scan.has_messages = true;
    }
    scan.count = digest.count();
    scan.digest = digest.finish();
    return scan;
}

BundleExtras bundle_extras_of(const Json& manifest) {
    BundleExtras extras;
    if (const Json* map = json_obj(manifest, "urlMap")) {
        for (auto it = map->begin(); it != map->end(); ++it) {
            const Json& v = it.value();
            UrlMove move{.old = it.key()};
            if (v.is_string()) {
                move.replacement = v.get<std::string>();
            } else if (v.is_object()) {
                move.replacement = json_str(v, "new");
                move.source = json_str(v, "source").value_or("frpc");
                move.name = json_str(v, "name");
            } else {
                continue;
            }
            extras.url_moves.push_back(std::move(move));
        }
        std::ranges::stable_sort(extras.url_moves, {}, &UrlMove::old);
    }
    if (const Json* notes = json_obj(manifest, "notes")) {
        for (auto it = notes->begin(); it != notes->end(); ++it) {
            std::vector<std::string> list;
            if (it.value().is_string()) {
                list.push_back(it.value().get<std::string>());
            } else if (it.value().is_array()) {
                for (const Json& n : it.value())
                    if (n.is_string()) list.push_back(n.get<std::string>());
            }
            if (!list.empty()) extras.notes[it.key()] = std::move(list);
        }
    }
    return extras;
}

Json bundle_manifest_json(uint64_t created_at, const std::vector<BundleManifestEntry>& sessions) {
    Json o = Json::object();
    o["version"] = kBundleVersion;
    o["createdAt"] = created_at;
    o["producer"] = kBundleProducer;
    Json list = Json::array();
    for (const BundleManifestEntry& e : sessions) {
        Json s = Json::object();
        s["sid"] = e.sid;
        s["messages"] = e.messages;
        s["bytes"] = e.bytes;
        s["sha256"] = e.sha256;
        list.push_back(std::move(s));
    }
    o["sessions"] = std::move(list);
    return o;
}

}  // namespace tarn::skills
