/*
 * Converts between JSON values and stored log rows, sealing and opening them when the log has a
 * key. Appends go through seal_value and then to the log socket; reads fetch a page, and open_row
 * decides row by row between decrypting and plain parsing. log_rows_open applies the policy for
 * rows that fail, and `opened` reduces its typed error to a plain one for the coroutines. Those
 * take the SealedLog by value, so the connection and key stay alive while they are suspended.
 */
#include "mesh/sockets/e2elog.hpp"

#include <algorithm>
#include <cstdio>
#include <span>

#include "base/jsonfast.hpp"

namespace tarn {

using asio::awaitable;

namespace {

// A view without a copy, valid as long as the characters behind `s` are.
std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The newest page: everything before the largest sequence number a JSON reader keeps exact.
constexpr uint64_t kNewestBefore = 9007199254740991ull;  // 2^53 - 1

// A sealed row is opened with `key` (none: refused, naming the log `name`); a plain one is parsed.
std::expected<Json, LogOpenError> open_row(const std::array<uint8_t, 32>* key, std::string_view context,
                                           std::string_view name, const mesh::LogEntry& row) {
    // The row's own label decides, not whether a key is held, so a keyed reader can still read
    // plain rows. A label other than "e2e" is treated as plain.
    if (row.enc == "e2e") {
        if (!key) return std::unexpected(LogOpenError{LogOpenErrorKind::NoKey, std::string(name)});
        // The context must be the one the row was sealed under; with a different one the box does
        // not open.
        auto plain = e2e_open(*key, bytes_of(row.body), context);
        if (!plain) return std::unexpected(LogOpenError{LogOpenErrorKind::Undecryptable, {}, plain.error()});
        auto j = json_parse_fast(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
        // A box that opens but holds no JSON is reported as Undecryptable, not MalformedPlaintext,
        // so log_rows_open doesn't pass over it as it does a bad plain row.
        if (!j) return std::unexpected(LogOpenError{LogOpenErrorKind::Undecryptable, {}, E2eError{E2eErrorKind::NotJson}});
        return std::move(*j);
    }
    auto j = json_parse_fast(row.body);
    if (!j) return std::unexpected(LogOpenError{LogOpenErrorKind::MalformedPlaintext});
    return std::move(*j);
}

// The pointer refers to the key held by `log`, so it must not outlive that handle. Null selects
// plain entries when writing and makes sealed rows fail with NoKey when reading.
const std::array<uint8_t, 32>* log_key_bytes(const SealedLog& log) { return log.key ? &log.key->bytes : nullptr; }

Result<SealedValue> seal_value(const std::array<uint8_t, 32>* key, std::string_view context, const Json& value) {
    auto text = json_compact_strict(value);
    if (!text) return fail(text.error());
    // Leaving the label empty is what sends the row down the plain path in open_row later.
    if (!key) return SealedValue{std::move(*text), std::nullopt};
    auto box = e2e_seal(*key, bytes_of(*text), context);
    if (!box) return fail(box.error().error());
    // The box is binary; the string serves here as a byte container and is not text.
    return SealedValue{std::string(box->begin(), box->end()), "e2e"};
}

Result<LogRows> opened(const SealedLog& log, const std::vector<mesh::LogEntry>& rows,
                       UnopenedRow unopened = UnopenedRow::fail) {
    auto r = log_rows_open(log, rows, unopened);
    // The kind of error is lost here and its message remains. A caller that must tell a missing
    // key from a bad box has to use log_rows_open.
    if (!r) return fail(r.error().error());
    return std::move(*r);
}

}  // namespace

std::expected<Json, LogOpenError> open_log_row(const HeldKey& key, std::string_view context,
                                               const mesh::LogEntry& row) {
    // There is no log name at hand, so the context also takes its place in the NoKey message.
    return open_row(key ? &key->bytes : nullptr, context, context, row);
}

std::expected<Json, LogOpenError> log_row_open(const SealedLog& log, const mesh::LogEntry& row) {
    return open_row(log_key_bytes(log), log.context, log.name, row);
}

std::string LogOpenError::message() const {
    switch (kind) {
    case LogOpenErrorKind::NoKey:
        return fmt::format("log {} contains an enc:\"e2e\" entry but this client holds no key", alias);
    case LogOpenErrorKind::Undecryptable: return e2e.message();
    case LogOpenErrorKind::MalformedPlaintext: return "log value is not valid JSON";
    }
    // Reached when `kind` holds none of the enumerators.
    return "log value cannot be opened";
}

Result<SealedValue> log_value_seal(const SealedLog& log, const Json& value) {
    return seal_value(log_key_bytes(log), log.context, value);
}

Result<SealedValue> log_value_seal(const HeldKey& key, std::string_view context, const Json& value) {
    return seal_value(key ? &key->bytes : nullptr, context, value);
}

std::optional<Json> log_row_open_or_skip(const SealedLog& log, const mesh::LogEntry& row) {
    auto value = log_row_open(log, row);
    if (value) return std::move(*value);
    std::fprintf(stderr, "[e2ee] log %s seq %llu: %s — row skipped\n", log.name.c_str(), (unsigned long long)row.seq,
                 value.error().message().c_str());
    return std::nullopt;
}

std::expected<LogRows, LogOpenError> log_rows_open(const SealedLog& log, const std::vector<mesh::LogEntry>& rows,
                                                   UnopenedRow unopened) {
    LogRows out;
    for (const auto& row : rows) {
        if (unopened == UnopenedRow::skip) {
            // Here a missing key is skipped like any other failure, so reading a fully sealed log
            // without its key gives an empty result and one line per row, not an error.
            if (auto value = log_row_open_or_skip(log, row)) out.emplace_back(row.seq, std::move(*value));
            continue;
        }
        auto value = log_row_open(log, row);
        if (value) {
            out.emplace_back(row.seq, std::move(*value));
        } else if (value.error().kind == LogOpenErrorKind::MalformedPlaintext) {
            // This kind comes from plain rows alone. The result is then shorter than the page, but
            // the rows kept carry their own sequence numbers.
            std::fprintf(stderr, "[e2ee] log %s seq %llu: %s — row skipped\n", log.name.c_str(),
                         (unsigned long long)row.seq, value.error().message().c_str());
        } else {
            // Rows already opened are discarded with `out`; the caller gets the error and no
            // partial history.
            return std::unexpected(value.error());
        }
    }
    return out;
}

awaitable<Result<mesh::AppendResult>> e2elog_append(SealedLog log, Json value, std::optional<std::string> subject,
                                                    std::optional<std::string> idem) {
    auto sealed = log_value_seal(log, value);
    // A value that can't be serialised or sealed stops here, so nothing is sent, least of all in
    // plain.
    if (!sealed) co_return fail(sealed.error());
    co_return co_await mesh::log_append(log.conn, std::move(idem), std::move(subject), std::move(sealed->enc),
                                        std::move(sealed->bytes));
}

awaitable<Result<LogRows>> e2elog_read(SealedLog log, uint64_t after_seq, uint32_t limit) {
    auto rows = co_await mesh::log_read(log.conn, after_seq, limit);
    if (!rows) co_return fail(rows.error());
    co_return opened(log, *rows);
}

awaitable<Result<LogRows>> log_read_before(SealedLog log, uint32_t limit, UnopenedRow unopened) {
    Json filter = Json::object();
    filter["beforeSeq"] = kNewestBefore;
    auto page = co_await mesh::log_read_page(log.conn, std::move(filter), limit);
    if (!page) co_return fail(page.error());
    // The page's has_more is dropped here; a reader that wants to continue backwards needs
    // log_page_before.
    co_return opened(log, page->entries, unopened);
}

awaitable<Result<LogPageBefore>> log_page_before(SealedLog log, std::optional<uint64_t> before_seq, uint32_t limit) {
    Json filter = Json::object();
    // An explicit 0 is sent as 0; the newest page is chosen by passing no value. To walk back,
    // pass the `oldest` of one page as the next `before_seq` while `more` is true.
    filter["beforeSeq"] = before_seq.value_or(kNewestBefore);
    auto page = co_await mesh::log_read_page(log.conn, std::move(filter), limit);
    if (!page) co_return fail(page.error());
    LogPageBefore out{std::move(page->entries), 0, page->has_more};
    // Zero means no row seen yet, and the order of the rows isn't relied on: sequence numbers 7,
    // 5, 6 give 7, then 5, then 5.
    for (const auto& e : out.entries) out.oldest = out.oldest == 0 ? e.seq : std::min(out.oldest, e.seq);
    co_return out;
}

awaitable<Result<LogRows>> e2elog_read_page(SealedLog log, uint64_t after_seq, uint32_t limit, UnopenedRow unopened) {
    Json filter = Json::object();
    filter["afterSeq"] = after_seq;
    auto page = co_await mesh::log_read_page(log.conn, std::move(filter), limit);
    if (!page) co_return fail(page.error());
    co_return opened(log, page->entries, unopened);
}

}  // namespace tarn
