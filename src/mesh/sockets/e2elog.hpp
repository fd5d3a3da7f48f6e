// Sealed session logs: the thin layer between a session's JSON log entries and the log socket.
// With a key every entry is sealed (enc "e2e") before it leaves the machine, so the server stores
// only sealed boxes; readers holding the key open them again. Without a key entries travel as
// plain JSON. A row that should open and does not fails the whole read rather than shortening
// the history. Thread-safe (no state of its own).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/e2e.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "mesh/sockets/logwire.hpp"

namespace tarn {

// A handle on one log, built by the session code. Copies share the one key: a handle passed to
// each task that reads or writes the log leaves no copy of the key in the task's frame.
struct SealedLog {
    std::shared_ptr<mesh::LogConnection> conn;
    std::string name;     // used in messages
    std::string context;  // the sealing context of every entry of this log
    HeldKey key;          // none: entries are written and read in plain
};

enum class LogOpenErrorKind { NoKey, Undecryptable, MalformedPlaintext };

// Why a row could not be turned back into JSON.
struct LogOpenError {
    LogOpenErrorKind kind;
    std::string alias;           // NoKey: the log's name
    E2eError e2e{E2eErrorKind::DecryptionFailed};  // Undecryptable

    std::string message() const;
    Error error() const { return Error(message()); }
};

// Opened entries: (sequence number, value), in the order read.
using LogRows = std::vector<std::pair<uint64_t, Json>>;

// The bytes to store for a value and their `enc` label ("e2e" when sealed, none when plain).
struct SealedValue {
    std::string bytes;
    std::optional<std::string> enc;
};
Result<SealedValue> log_value_seal(const SealedLog& log, const Json& value);
// The same for a writer that holds the key itself.
Result<SealedValue> log_value_seal(const HeldKey& key, std::string_view context, const Json& value);

// What a read does with a sealed row that does not open: fail the whole read (the rule), or skip
// it with a line on standard error (for reads that only look for something and must not be
// blinded by one bad row).
enum class UnopenedRow { fail, skip };

// Opens a page of rows. A plain row that is not JSON is skipped with a line on standard error; a
// sealed row without a key or that does not open stops everything with its error, or is skipped
// like a bad plain row under UnopenedRow::skip.
std::expected<LogRows, LogOpenError> log_rows_open(const SealedLog& log, const std::vector<mesh::LogEntry>& rows,
                                                   UnopenedRow unopened = UnopenedRow::fail);

// One row of a log opened by a reader that holds the key itself: a row marked "e2e" is opened with
// the key under `context` (no key: an error) and parsed as JSON; any other row is parsed as JSON,
// and when that fails the error's kind is MalformedPlaintext, which readers may skip.
std::expected<Json, LogOpenError> open_log_row(const HeldKey& key, std::string_view context,
                                               const mesh::LogEntry& row);
// The same with the handle's key and context.
std::expected<Json, LogOpenError> log_row_open(const SealedLog& log, const mesh::LogEntry& row);

// Seals (when keyed) and appends one entry.
asio::awaitable<Result<mesh::AppendResult>> e2elog_append(SealedLog log, Json value,
                                                          std::optional<std::string> subject,
                                                          std::optional<std::string> idem);

// Every entry after `after_seq`, opened.
asio::awaitable<Result<LogRows>> e2elog_read(SealedLog log, uint64_t after_seq, uint32_t limit);

// The newest page of the log (at most `limit` entries), opened.
asio::awaitable<Result<LogRows>> log_read_before(SealedLog log, uint32_t limit,
                                                 UnopenedRow unopened = UnopenedRow::fail);

// A page read from the newest end, its rows not opened yet (a reader that stops at the first row
// that settles its question opens only the rows it looks at), the lowest sequence number the page
// held (0 for an empty page) and whether the log holds older entries.
struct LogPageBefore {
    std::vector<mesh::LogEntry> entries;
    uint64_t oldest = 0;
    bool more = false;
};

// The page of at most `limit` entries just before `before_seq` (the newest entries when none).
asio::awaitable<Result<LogPageBefore>> log_page_before(SealedLog log, std::optional<uint64_t> before_seq,
                                                       uint32_t limit);

// One row of the log opened, or nothing, with a line on standard error, when it does not open (a
// row skipped as under UnopenedRow::skip).
std::optional<Json> log_row_open_or_skip(const SealedLog& log, const mesh::LogEntry& row);

// One page of at most `limit` entries after `after_seq`, opened.
asio::awaitable<Result<LogRows>> e2elog_read_page(SealedLog log, uint64_t after_seq, uint32_t limit,
                                                  UnopenedRow unopened = UnopenedRow::fail);

}  // namespace tarn
