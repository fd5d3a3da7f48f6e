/*
 * Lists a workspace's archived sessions by requesting a paged index until no further page is due.
 * session_archived builds each request from the cursor held in an ArchivedWalk and hands the reply
 * to archived_take_page, which adds the rows and decides whether to go on. The walk also carries
 * the total, the cursors already used and a note on why the listing is partial. A note starting
 * with INCOMPLETE makes the verb fail, but only after the rows it has are printed.
 */
#include "client/verbs/archived.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "account/manage.hpp"
#include "base/args.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "client/send.hpp"
#include "remote/delivery.hpp"
#include "remote/roster.hpp"

namespace tarn::client {

namespace asio = boost::asio;
using namespace remote;

namespace {

// A cursor needs both halves, a numeric "before" and a non-empty "before_id"; anything less counts
// as no cursor. The number is passed on as the JSON value it came as, so it goes back to the
// server unconverted.
std::optional<ArchivedCursor> cursor_of(const Json& reply) {
    const Json* c = json_obj(reply, "cursor");
    if (!c) return std::nullopt;
    auto before = c->find("before");
    auto id = json_str(*c, "before_id");
    if (before == c->end() || !before->is_number() || !id || id->empty()) return std::nullopt;
    return ArchivedCursor{*before, *id};
}

std::string row_str(const Json& row, std::string_view key) { return json_str(row, key).value_or(""); }

}  // namespace

// Never fails: unreadable text gives the default and readable numbers are brought into 1 to 200.
// So "abc" gives 50, "0" and "-7" give 1, "+20" gives 20 and "500" gives 200.
int64_t archived_limit(const std::optional<std::string>& text) {
    if (!text) return 50;
    std::string_view t = *text;
    bool negative = t.starts_with('-');
    if (negative || t.starts_with('+')) t.remove_prefix(1);
    auto n = parse_u64_decimal(t);
    // Numbers outside the signed 64-bit range count as unreadable, which also keeps the cast below
    // from wrapping. The negative side reaches one further: 9223372036854775808 gives 50, but with
    // a minus sign it gives 1.
    if (!n || (!negative && *n > static_cast<uint64_t>(INT64_MAX)) ||
        (negative && *n > static_cast<uint64_t>(INT64_MAX) + 1))
        return 50;
    if (negative) return 1;
    return std::clamp<int64_t>(static_cast<int64_t>(*n), 1, 200);
}

// Empty filters are left out rather than sent as empty strings. The two cursor fields go together,
// and the first request has neither.
Json archived_request_body(const std::string& workspace, int64_t limit, const std::string& machine,
                           const std::string& q, const std::optional<ArchivedCursor>& cursor) {
    Json body = Json::object();
    body["workspace_id"] = workspace;
    body["limit"] = limit;
    if (!machine.empty()) body["machine_id"] = machine;
    if (!q.empty()) body["q"] = q;
    if (cursor) {
        body["before"] = cursor->before;
        body["before_id"] = cursor->before_id;
    }
    return body;
}

// Returns true only when another request is due, with walk.cursor set for it. Rows are added
// before any of the checks, so a walk that stops early keeps what this page brought.
bool archived_take_page(ArchivedWalk& walk, const Json& reply, bool all) {
    const Json* sessions = json_arr(reply, "sessions");
    const size_t got = sessions ? sessions->size() : 0;
    if (sessions)
        for (const Json& r : *sessions) walk.rows.push_back(r);
    if (auto t = json_u64(reply, "total")) walk.total = *t;
    const bool more = json_bool(reply, "hasMore").value_or(false);
    // session_archived recognizes this note by its first word, so the two must change together.
    auto stop = [&walk](std::string reason) {
        walk.note = fmt::format("INCOMPLETE after {} row(s) of {}: {}", walk.rows.size(), walk.total, reason);
        return false;
    };
    if (!all) {
        // Stopping after one page was the user's choice, so this note lacks the INCOMPLETE prefix
        // and the verb still succeeds.
        if (more)
            walk.note = fmt::format("showing {} of {} — pass `--all` to walk every page", walk.rows.size(), walk.total);
        return false;
    }
    if (!more) return false;
    if (got == 0) return stop("server reported more rows but returned an empty page");
    auto next = cursor_of(reply);
    if (!next) return stop("server reported more rows but sent no cursor");
    // Any cursor already asked with (not only the last one) would walk a page again, and two that
    // alternate would loop for ever.
    if (std::ranges::find(walk.seen, *next) != walk.seen.end())
        return stop(fmt::format("cursor did not advance past {} ({}); refusing to re-request the same page",
                                next->before_id, json_compact(next->before)));
    // Recorded before the request that uses it, so the search above covers every cursor sent so
    // far.
    walk.seen.push_back(*next);
    walk.cursor = std::move(next);
    return true;
}

// Each unit is cut to a whole number and runs on past its usual limit: 89 seconds is "89s", 90 is
// "1m", 5400 is "1h" and 48 hours is "2d". A time in the future shows as "0s".
std::string archived_age(std::optional<double> archived_at_ms, uint64_t now_ms) {
    if (!archived_at_ms) return "?";
    const double s = std::max(0.0, (static_cast<double>(now_ms) - *archived_at_ms) / 1000.0);
    if (s < 90) return fmt::format("{}s", static_cast<uint64_t>(s));
    const double m = s / 60;
    if (m < 90) return fmt::format("{}m", static_cast<uint64_t>(m));
    const double h = m / 60;
    if (h < 48) return fmt::format("{}h", static_cast<uint64_t>(h));
    return fmt::format("{}d", static_cast<uint64_t>(h / 24));
}

std::string archived_listing_text(const ArchivedWalk& walk, const std::string& machine, const std::string& workspace,
                                  uint64_t now_ms) {
    if (walk.rows.empty())
        return fmt::format("no archived sessions{} in {}\n", machine.empty() ? "" : " on " + machine, workspace);
    std::string out = fmt::format("{:<24} {:<22} {:<10} TITLE\n", "SESSION", "MACHINE", "ARCHIVED");
    // Sorted by machine name; rows without a machine share the empty key, which comes first.
    std::map<std::string, size_t> per_machine;
    for (const Json& row : walk.rows) {
        const std::string m = row_str(row, "machineId");
        ++per_machine[m];
        out += fmt::format("{:<24} {:<22} {:<10} {}\n", row_str(row, "id"), m.empty() ? "—" : m,
                           archived_age(json_f64(row, "archivedAt"), now_ms), row_str(row, "title"));
    }
    // The per-machine counts cover the rows fetched, which can be fewer than the total.
    out += fmt::format("\n{} row(s) of {}:\n", walk.rows.size(), walk.total);
    for (const auto& [m, n] : per_machine)
        out += fmt::format("  {:>6}  {}\n", n, m.empty() ? "— (no machine recorded)" : m);
    return out;
}

asio::awaitable<Result<void>> session_archived(const SessionWords& w) {
    auto cw = co_await creds_and_ws();
    if (!cw) co_return fail(cw.error());
    const std::string machine = flag_or(w.flags, "machine", "m").value_or("");
    const std::string q = args_value_of(w.flags, "q").value_or("");
    const int64_t limit = archived_limit(args_value_of(w.flags, "limit"));
    const bool all = args_has_flag(w.flags, "all");

    ArchivedWalk walk;
    for (;;) {
        auto reply = co_await account::account_request(
            "POST", cw->creds, "/auth/archived/list", archived_request_body(cw->workspace, limit, machine, q, walk.cursor));
        // A failed request ends the verb without printing the pages gathered before it.
        if (!reply) co_return failf("could not read the archived index: {}", reply.error().message);
        if (!archived_take_page(walk, *reply, all)) break;
    }
    const bool incomplete = walk.note && walk.note->starts_with("INCOMPLETE");
    if (args_has_flag(w.flags, "json")) {
        Json out = Json::object();
        out["sessions"] = walk.rows;
        out["total"] = walk.total;
        // Holds the text of either kind of note, so a value here need not mean failure: one page
        // without --all may say "showing 50 of 120" and succeed.
        out["incomplete"] = walk.note ? Json(*walk.note) : Json(nullptr);
        if (auto printed = print_out(json_compact(out) + "\n"); !printed) co_return fail(printed.error());
        if (incomplete) co_return fail(*walk.note);
        co_return Result<void>{};
    }
    if (auto printed = print_out(archived_listing_text(walk, machine, cw->workspace, now_ms())); !printed)
        co_return fail(printed.error());
    if (walk.note) {
        std::string text = fmt::format("\n{}\n", *walk.note);
        // Goes to stderr, to stay out of the listing itself.
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
        if (incomplete) co_return fail(*walk.note);
    }
    co_return Result<void>{};
}

}  // namespace tarn::client
