// Session bundles in memory: the records a bundle folder is made of, the line reader every reader
// of a `messages.jsonl` shares, the transcript scan, and the transcript digest that proves a bundle
// and a workspace hold the same messages.
//
// The digest hashes each message as canonical JSON ({id, createdAt, content}, members sorted at
// every depth, no white space) with "\n" between messages, so it does not depend on the member order
// a writer or the log service used. A line whose id begins "migration-report-" is an import's own
// note and is never counted, digested or appended again.
//
// Pure functions and plain records; the scan reads its file on the caller's thread (callers on the
// runtime hand it to the blocking pool). Thread-safe: nothing is shared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::skills {

inline constexpr std::string_view kMigrationReportPrefix = "migration-report-";
inline constexpr std::string_view kBundleProducer = "tarn/0.0.1";
inline constexpr int kBundleVersion = 1;

bool is_migration_report_id(std::string_view id);

// One line of a transcript.
struct TranscriptMessage {
    std::string id;
    Json local_id;  // usually a string or null
    uint64_t created_at = 0;
    Json content;
};

// {id, localId, createdAt, content} in that order: the line export writes and what an import
// appends to the chat log.
Json log_message_value(const TranscriptMessage& m);

// A `createdAt` as the digest and the readers take it: a non-negative integer, else 0 (1.5, "7",
// -3 and true all read as 0).
uint64_t created_at_of(const Json& value);

// The digest in its three steps. Feed messages in transcript order; finish once.
class TranscriptDigest {
public:
    void add(std::string_view id, uint64_t created_at, const Json& content);
    std::string finish();
    uint64_t count() const { return count_; }

private:
    Sha256Stream sha_;
    std::string text_;  // reused between messages
    uint64_t count_ = 0;
};
inline TranscriptDigest transcript_digest_begin() { return {}; }
inline void transcript_digest_add(TranscriptDigest& d, std::string_view id, uint64_t created_at, const Json& content) {
    d.add(id, created_at, content);
}
inline std::string transcript_digest_finish(TranscriptDigest& d) { return d.finish(); }

// The canonical text one message is hashed as.
std::string transcript_digest_line(std::string_view id, uint64_t created_at, const Json& content);

// (count, digest) of messages already in memory, in order.
std::pair<uint64_t, std::string> transcript_digest_of(const std::vector<TranscriptMessage>& messages);

// The digest of an empty transcript: SHA-256 of no input.
std::string empty_transcript_digest();

// What a scan of a `messages.jsonl` found.
struct TranscriptScan {
    bool has_messages = false;
    uint64_t last_created_at = 0;
    std::string digest;
    uint64_t count = 0;
    uint64_t duplicates = 0;  // counted lines whose id an earlier line already had
};

// A line longer than this is refused rather than held in memory: a bundle comes from elsewhere.
inline constexpr size_t kTranscriptLineLimit = size_t(64) << 20;

// Reads a file line by line through a 1 MiB buffer. The file is opened without following a link
// and must be a regular file (a FIFO or device would hang or never end a line). A line is what
// comes before "\n" (the last one may lack it), with one trailing "\r" removed.
class JsonlReader {
public:
    JsonlReader() = default;
    ~JsonlReader();
    JsonlReader(const JsonlReader&) = delete;
    JsonlReader& operator=(const JsonlReader&) = delete;

    // False when the file does not exist; "<path>: <cause>" when it cannot be opened.
    Result<bool> open(const std::filesystem::path& path);

    struct Line {
        std::string_view text;  // valid until the next call
        uint64_t number = 0;    // counted from 0
    };
    // The next line; nothing at the end; the read's cause on failure.
    Result<std::optional<Line>> next();
    uint64_t lines_read() const { return number_; }

private:
    Result<bool> fill();
    int fd_ = -1;
    std::string buf_;
    size_t begin_ = 0, end_ = 0;
    std::string carry_;
    uint64_t number_ = 0;
    bool eof_ = false;
};
inline Result<std::optional<JsonlReader::Line>> jsonl_next_line(JsonlReader& r) { return r.next(); }

// The scan of a transcript file with the line rules of every bundle reader: blank lines skipped,
// each other line a JSON object with a non-empty string `id`, migration reports left out, every
// other line counted and digested in one pass. A missing file is the empty scan. The first bad line
// ends it: "<path>:<line>: <why>".
Result<TranscriptScan> transcript_scan(const std::filesystem::path& path);
// The same scan ended once `limit` messages are counted: what follows them is not read.
Result<TranscriptScan> transcript_scan_upto(const std::filesystem::path& path, uint64_t limit);
// The digest of the transcript's first `count` messages; nothing when it holds fewer.
Result<std::optional<std::string>> transcript_prefix_digest(const std::filesystem::path& path, uint64_t count);

// One line under those rules: nothing for a blank line or a migration report, else the object,
// whose `id` is a non-empty string. `number` counts from 1; errors read "<file>:<number>: <why>".
Result<std::optional<Json>> transcript_line_parse(std::string_view text, std::string_view file, uint64_t number);

// A `urlMap` entry of a bundle's manifest.
struct UrlMove {
    std::string old;
    std::string source = "frpc";
    std::optional<std::string> replacement;  // `new`
    std::optional<std::string> name;
};

// What an importer takes from `bundle.json`.
struct BundleExtras {
    std::vector<UrlMove> url_moves;                        // sorted by `old`, byte order
    std::map<std::string, std::vector<std::string>> notes;  // session id → its notes, in order
};
BundleExtras bundle_extras_of(const Json& manifest);

// One `sessions` entry of the manifest export writes.
struct BundleManifestEntry {
    std::string sid;
    uint64_t messages = 0;
    uint64_t bytes = 0;
    std::string sha256;
};
// {version, createdAt, producer, sessions}.
Json bundle_manifest_json(uint64_t created_at, const std::vector<BundleManifestEntry>& sessions);

}  // namespace tarn::skills
