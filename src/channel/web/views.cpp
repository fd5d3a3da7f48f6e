/*
 * Builds the output of the `thread`, `calls` and `files` commands. Each command resolves the
 * channel record, takes its options, reads the rows from the channel's folder, and prints either
 * JSON under `--json` or the text made by its matching text function. The text functions are
 * handed the rows, and the current time where ages are shown, and read no store themselves. The
 * calls text adds a fired line per record, which is labelled against the policy in the same
 * channel record. Absent or mistyped members of stored JSON fall back to defaults instead of
 * failing the command.
 */
#include "channel/web/views.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "channel/admission/grants.hpp"
#include "channel/verbs/ops.hpp"
#include "channel/calls/routes.hpp"
#include "channel/store.hpp"
#include "channel/calls/thread.hpp"
#include "channel/calls/window.hpp"

namespace tarn::channel {

namespace asio = boost::asio;

namespace {

constexpr size_t kThreadDefaultLimit = 200;
constexpr size_t kCallsDefaultLimit = 50;
// Compared with `utf8_length` and cut with `utf8_prefix`, so a multi-byte character is not split
// as it would be by a byte limit.
constexpr size_t kBodyChars = 160;

// Takes the second positional and ignores the first. With nothing typed, the choice of channel is
// left to `chancli_resolve_channel`.
std::optional<std::string_view> view_channel_word(const ParsedArgs& args) {
    if (args.positionals.size() > 1) return args.positionals[1];
    return std::nullopt;
}


std::string view_text(const Json& j, std::string_view key) { return json_str(j, key).value_or(""); }

// A member printed as a number: absent or mistyped prints 0.
std::string number_text(const Json& j, std::string_view key) {
    // Only real JSON numbers are printed: 12 gives "12", while the string "12" gives "0".
    const auto it = j.is_object() ? j.find(std::string(key)) : j.end();
    if (!j.is_object() || it == j.end() || !it->is_number()) return "0";
    return it->dump();
}

// The body on one line, its lines joined by " ⏎ ", and the ellipsis when it was cut.
std::pair<std::string, std::string_view> one_line_body(std::string_view body) {
    std::string joined;
    size_t start = 0;
    bool first = true;
    // The `<=` gives the text after a final newline its own pass, even when it is empty: "a\n"
    // becomes "a ⏎ ". An empty body makes one pass and stays empty. A "\r\n" ending loses both
    // characters, so "a\r\nb" becomes "a ⏎ b".
    while (start <= body.size()) {
        size_t end = body.find('\n', start);
        if (end == std::string_view::npos) end = body.size();
        std::string_view line = body.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!first) joined += " ⏎ ";
        joined += line;
        first = false;
        start = end + 1;
    }
    // The length is taken after joining, so the separators use up part of the limit. The second
    // member views a string literal and therefore stays valid after the return.
    if (utf8_length(joined) > kBodyChars) return {std::string(utf8_prefix(joined, kBodyChars)), "…"};
    return {joined, ""};
}

// The keys of the compiled policy's questions: the clauses the owner's contract declared.
std::vector<std::string> declared_keys(const ChannelRecord& record) {
    std::vector<std::string> keys;
    // Each lookup yields null when its parent is absent, so a record without a guardian, a policy
    // or questions gives an empty list, not an error.
    const Json* g = json_obj(record, "guardian");
    const Json* policy = g ? json_obj(*g, "policy") : nullptr;
    const Json* qs = policy ? json_arr(*policy, "questions") : nullptr;
    if (qs)
        for (const Json& q : *qs)
            if (auto k = json_str(q, "key")) keys.push_back(*k);
    return keys;
}

}  // namespace

// The rows are printed in the order given, without sorting. An empty list returns early with an
// explanation, since a channel can have callers and still no recorded thread.
std::string chancli_thread_text(const ChannelRecord& record, const std::vector<Json>& rows, uint64_t now) {
    std::string out = fmt::format("{}  {}\n\n", chan_id(record), view_text(record, "label"));
    if (rows.empty())
        return out + "  No conversation recorded on this channel yet.\n"
                     "  Exchanges from before this daemon learned to keep a thread are not here —\n"
                     "  the access record (`tarn channel callers`) still has who called.\n";
    for (const Json& row : rows) {
        // A trimmed row is a marker, not something either side said, so it is printed as a divider
        // and skips the speaker, age and outcome handling.
        if (json_str(row, "kind") == "trimmed") {
            out += fmt::format("  ── {} earlier entries were trimmed ──\n", json_u64(row, "dropped").value_or(0));
            continue;
        }
        // "US" is padded to the width of "THEM" so that the columns after it line up.
        const std::string_view speaker = json_str(row, "from") == "caller" ? "THEM" : "US  ";
        const auto [body, more] = one_line_body(view_text(row, "body"));
        out += fmt::format("  {}  {:>8} ago  {}{}\n", speaker, chancli_age_text(json_u64(row, "at").value_or(0), now),
                           body, more);
        // The two ordinary outcomes are left silent, and so is a row without one; anything else
        // gets its own line under the body.
        const std::string outcome = view_text(row, "outcome");
        if (!outcome.empty() && outcome != "replied" && outcome != "delivered")
            out += fmt::format("        ↳ {}\n", outcome);
    }
    out += fmt::format("\n  {} entries  ·  `--limit N` for more  ·  `--json` for the raw thread\n", rows.size());
    return out;
}

// Keeps three situations apart: the clause list was not recorded, it was recorded but names
// nothing, and it names clauses. Merging the first two would present a lack of information as
// proof that nothing fired. The returned line has no newline; the caller adds it.
std::string chancli_fired_line(const Json& call, const ChannelRecord& record) {
    const Json* firing = json_arr(call, "firing");
    if (!firing) {
        // `band` shows that the call was judged, so a judged call without a `firing` array is
        // reported as not known. With neither member there is nothing to say and the line is
        // dropped.
        if (call.is_object() && call.contains("band"))
            return "      fired: NOT KNOWN — this record predates the clause list. It is not a record of nothing "
                   "firing.";
        return "";
    }
    std::vector<std::string> names;
    for (const Json& f : *firing)
        if (f.is_string()) names.push_back(f.get<std::string>());
    if (names.empty()) {
        // An empty list is worth a line only when the call was denied; for any other band the
        // result is "".
        if (json_str(call, "band") != "deny") return "";
        if (json_bool(call, "unavailable") == true)
            return "      fired: nothing — this call was refused because the guardian could not be ASKED, not because "
                   "any clause refused it. Nothing in your contract will change this.";
        return "      fired: nothing was named — refused without citing a clause, so there is no clause of yours to "
               "edit.";
    }
    const Json* g = json_obj(record, "guardian");
    const auto current = g ? json_str(*g, "policy_hash") : std::nullopt;
    const auto at_call = json_str(call, "policy_hash");
    // Labels come from the policy now on record, so they are given only when its hash equals the
    // one stored with the call. A hash absent on either side counts as a mismatch; otherwise a
    // clause edited since could be credited to the wrong source.
    if (!at_call || !current || *at_call != *current)
        return fmt::format("      fired: {} — the contract in force at this call does not match the one on record, so "
                           "these are NOT labelled",
                           fmt::join(names, ", "));
    const std::vector<std::string> declared = declared_keys(record);
    std::vector<std::string> labelled;
    // With "refund" as the only declared key and "refund" and "spam" fired, the line reads "refund
    // (declared by you) · spam (base check)".
    for (const std::string& n : names)
        labelled.push_back(fmt::format("{} ({})", n,
                                       std::ranges::find(declared, n) != declared.end() ? "declared by you"
                                                                                        : "base check"));
    return fmt::format("      fired: {}", fmt::join(labelled, " · "));
}

// `total` may exceed the number of records passed in; the difference produces the hint about
// `--limit`. Records are printed in the order given.
std::string chancli_calls_text(const ChannelRecord& record, const std::vector<Json>& calls, uint64_t total,
                               uint64_t now) {
    const std::string id = chan_id(record);
    if (calls.empty())
        return fmt::format("no calls on {} in the last {}h\n", id, kLocalWindowHours) +
               "\nThis is the local enforcement window, not the access log — the audit lives with the\nchannel's "
               "guardian provider. An unguarded channel has no provider log at all, so for one\nof those this window "
               "is the whole record.\n";
    std::string out;
    bool base_check = false;
    for (const Json& c : calls) {
        const auto at = json_u64(c, "at");
        // A stamp of 0 is treated like an absent one, since an age counted from zero would mean
        // nothing to the reader.
        const std::string when = at && *at > 0 ? chancli_age_text(*at, now) + " ago" : "unstamped";
        const std::string from = json_str(c, "from").value_or("-");
        std::string who = from;
        // A non-empty caller id wins over the verified flag. "(unverified)" needs an explicit
        // false, so a record without the flag shows the bare name.
        if (auto caller = json_str(c, "callerId"); caller && !caller->empty())
            who = fmt::format("{} [{}]", from, *caller);
        else if (json_bool(c, "verified") == false)
            who = fmt::format("{} (unverified)", from);
        std::string reason = view_text(c, "reason");
        // The nested verdict is consulted only when the top-level reason is absent or not a
        // string; an empty string there is kept as it is.
        if (!json_str(c, "reason"))
            if (const Json* v = json_obj(c, "verdict")) reason = view_text(*v, "reason");
        out += fmt::format("{}  {:>12}  {:<16}  {:<40}  {}\n", json_str(c, "direction") == "out" ? "OUT" : "IN ",
                           when, json_str(c, "outcome").value_or("?"), who, reason);
        const std::string fired = chancli_fired_line(c, record);
        if (!fired.empty()) {
            out += fired + "\n";
            // The footnote is triggered by searching the rendered line, so this text must stay
            // identical to the label written by `chancli_fired_line`.
            if (fired.find("(base check)") != std::string::npos) base_check = true;
        }
    }
    // With 50 records shown out of 120 this reads "showing 50 of 120" and suggests `--limit 120`.
    if (calls.size() < total) out += fmt::format("\nshowing {0} of {1} — `--limit {1}` for all of it\n", calls.size(), total);
    if (base_check)
        out += "\nA `base check` above is not one of your contract's clauses: it applies to every channel,\nand "
               "adding or removing clauses of your own does not change what it does.\n";
    out += fmt::format("\nThe last {}h, on this machine — the enforcement window the rate limit reads, not\nthe access "
                       "log. Decisions are audited by this channel's guardian provider; deliveries and\nrefusals that "
                       "never reached a guardian (and every call on an unguarded channel) are only here.\n",
                       kLocalWindowHours);
    return out;
}

std::string chancli_files_text(std::string_view id, std::string_view call, const std::vector<Json>& received,
                               const Json& sent) {
    std::string out;
    if (!received.empty()) {
        out += "files the CALLER sent (contents not inspected by anything):\n";
        for (const Json& f : received) {
            const std::string name = view_text(f, "name");
            const std::string media = view_text(f, "media_type");
            out += fmt::format("  {} — {} bytes, {} [{}]\n", name, number_text(f, "bytes"), media, view_text(f, "state"));
            // The warning is worked out from the name and media type the record states, not from
            // the file's contents.
            if (auto warning = chan_download_warning(name, media)) out += fmt::format("    ⚠ {}\n", *warning);
            const std::string stored = view_text(f, "stored");
            // An empty `stored` path is the sign that the upload has not arrived, even though the
            // file is already listed.
            out += stored.empty() ? std::string("    not here yet — the caller has not uploaded it\n")
                                  : fmt::format("    {}\n", stored);
        }
    }
    if (sent.is_array() && !sent.empty()) {
        out += "files THIS SESSION attached to its replies:\n";
        for (const Json& f : sent)
            out += fmt::format("  {} — {} bytes, {} (grant {})\n", view_text(f, "name"), number_text(f, "bytes"),
                               view_text(f, "media_type"), view_text(f, "id"));
    }
    // Reached with nothing written only if both lists were empty; one non-empty list is enough to
    // suppress this line.
    if (out.empty()) out = fmt::format("no files on call {} of channel {}\n", call, id);
    return out;
}

// The arguments are taken by value because an asio awaitable starts running only when it is
// awaited or spawned; the coroutine frame then owns them, whatever happened to the caller's
// copies.
asio::awaitable<Result<void>> chancli_thread(ChannelContext context, ParsedArgs args) {
    auto record = chancli_resolve_channel(context.folder, view_channel_word(args));
    if (!record) co_return std::unexpected(record.error());
    const std::string id = chan_id(*record);
    size_t limit = kThreadDefaultLimit;
    if (auto typed = args_value_of(args.flags, "limit"))
        if (auto n = parse_u64_decimal(trim(*typed))) limit = size_t(*n);
    const std::vector<Json> rows = chan_thread_tail(context.folder, id, limit);
    if (args_has_flag(args.flags, "json")) {
        Json out = Json::object();
        out["channel"] = id;
        out["entries"] = Json(rows);
        co_return chancli_print_json(json_compact(out) + "\n");
    }
    co_return chancli_print(chancli_thread_text(*record, rows, now_ms()));
}

asio::awaitable<Result<void>> chancli_calls(ChannelContext context, ParsedArgs args) {
    auto record = chancli_resolve_channel(context.folder, view_channel_word(args));
    if (!record) co_return std::unexpected(record.error());
    const std::string id = chan_id(*record);
    size_t limit = kCallsDefaultLimit;
    if (auto typed = args_value_of(args.flags, "limit")) {
        auto n = parse_u64_decimal(trim(*typed));
        // A limit that does not parse ends the command before the store is read, with the typed
        // text quoted back.
        if (!n) co_return failf("--limit wants a number, got '{}'", *typed);
        limit = size_t(*n);
    }
    const std::filesystem::path store_dir = chan_store_at(context.folder).dir;
    // A limit of 0 shows nothing rather than the reader's "all".
    std::vector<Json> calls = limit == 0 ? std::vector<Json>() : chan_recent_calls(store_dir, id, limit);
    // Asked for separately from the records, so it is not bounded by the limit; even `--limit 0`
    // reports it in the JSON.
    const uint64_t total = chan_call_total(store_dir, *record);
    if (args_has_flag(args.flags, "json")) {
        Json out = Json::object();
        out["id"] = id;
        out["calls"] = Json(calls);
        out["total"] = total;
        out["limit"] = limit;
        out["window_hours"] = kLocalWindowHours;
        co_return chancli_print_json(json_pretty(out) + "\n");
    }
    co_return chancli_print(chancli_calls_text(*record, calls, total, now_ms()));
}

asio::awaitable<Result<void>> chancli_files(ChannelContext context, ParsedArgs args) {
    auto record = chancli_resolve_channel(context.folder, view_channel_word(args));
    if (!record) co_return std::unexpected(record.error());
    const std::string id = chan_id(*record);
    // Trimming comes first so that a blank `--call` value is refused in the same way as an absent
    // one.
    const std::string call(trim(args_value_of(args.flags, "call").value_or("")));
    if (call.empty())
        co_return fail("missing --call <call-id> — it is the `call` attribute of the <tarnkit-message> whose files "
                       "you are looking for.");
    // Both lists come from the channel's grant files, matched by call id; the id never names a path.
    const std::vector<Json> received = chan_call_files(context.folder, id, call);
    const Json sent = chanfile_attachments_view(context.folder, id, call, "");
    if (args_has_flag(args.flags, "json")) {
        Json out = Json::object();
        out["ok"] = true;
        out["channel"] = id;
        out["callId"] = call;
        out["received"] = Json(received);
        out["sent"] = sent;
        // A fixed value that tells JSON readers what the text view says in its heading: nothing
        // has examined the contents.
        out["inspected"] = false;
        co_return chancli_print_json(json_pretty(out) + "\n");
    }
    co_return chancli_print(chancli_files_text(id, call, received, sent));
}

}  // namespace tarn::channel
