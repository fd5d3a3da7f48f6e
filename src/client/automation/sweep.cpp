/*
 * Archives sessions in bulk by two routes. The age sweep turns listing rows into candidates,
 * selects some by index and asks the machine that listed each one to archive it. The orphan sweep
 * compares the registry document with the same listings and writes the documents itself for
 * entries that name no host. Both start from one preamble, which gathers credentials, roster and
 * listings and refuses if a present machine stayed silent. Document access runs in detached
 * coroutines that report through a one-value channel, so a caller can stop waiting without having
 * to stop the work.
 */
#include "client/automation/sweep.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "base/args.hpp"
#include "base/clock.hpp"
#include "base/strand.hpp"
#include "base/text.hpp"
#include "client/send.hpp"
#include "foundation/http/url.hpp"
#include "mesh/sockets/docwire.hpp"
#include "remote/delivery.hpp"
#include "remote/servicecall.hpp"

namespace tarn::client {

namespace asio = boost::asio;
using namespace remote;

namespace {

constexpr std::string_view kSweepUsage =
    "usage: tarn session archive --all --older-than <age> [--dry-run]\n`--older-than` is REQUIRED — `--all` with no "
    "window would archive the entire workspace, and this command has no undo beyond re-running `tarn session resume` "
    "once per session.";

// The position is the reason code: `sweep_select` counts into the same index of `skipped`, and
// `sweep_skipped_lines` looks the text up by it. Reordering this list alone would print wrong
// reasons.
constexpr std::string_view kSkipReasons[] = {
    "already archived",
    "live (active or running)",
    "no timestamp — cannot prove it is old",
    "newer than the cutoff",
};

constexpr auto kDocDial = std::chrono::seconds(10);
// Longer than the dial limit, so a failed dial can report its own error before the wait gives up.
// It covers dial and read together: a dial of 9 s leaves about 3 s for the read.
constexpr auto kDocBound = std::chrono::seconds(12);

// Rounds down in the largest unit that fits: 90,000,000 ms is `1d ago` and 3,599,999 ms is `59m
// ago`. A stamp ahead of `now` counts as age 0, because the unsigned subtraction would wrap to a
// huge age.
std::string compact_age(uint64_t now, uint64_t ts) {
    const uint64_t age = now > ts ? now - ts : 0;
    if (age >= 86'400'000) return fmt::format("{}d ago", age / 86'400'000);
    if (age >= 3'600'000) return fmt::format("{}h ago", age / 3'600'000);
    if (age < 60'000) return fmt::format("{}s ago", age / 1000);
    return fmt::format("{}m ago", age / 60'000);
}

std::string joined(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ", ")); }

// Sender and receiver run on different strands, so this has to be the thread-safe
// `concurrent_channel` rather than the plain one.
template <class T>
using OneShot = asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<T>)>;

// The one value of the channel, or nothing when `limit` passed first (the work that fills it is
// then left to finish unread). Must run on a strand.
template <class T>
asio::awaitable<std::optional<T>> receive_within(std::shared_ptr<OneShot<T>> ch, std::chrono::seconds limit) {
    auto receive = [&ch](auto token) { return ch->async_receive(token); };
    auto got = co_await within(std::chrono::steady_clock::now() + limit, receive);
    // Three cases end as no value: the limit passed, the channel reported an error, or the pointer
    // is null. The callers report them alike, as a timeout.
    if (got.expired || std::get<0>(got.values) || !std::get<1>(got.values)) co_return std::nullopt;
    co_return std::move(*std::get<1>(got.values));
}

template <class T>
std::shared_ptr<OneShot<T>> one_shot() {
    // Room for one value lets `try_send` store the result when nobody is waiting yet. With
    // capacity 0 a result that came before the receiver would be dropped and the caller would wait
    // out its whole limit.
    return std::make_shared<OneShot<T>>(runtime().io().get_executor(), 1);
}

using DocOpen = Result<mesh::DocHandle>;
// 0: opened and read; 1: the open failed; 2: the read failed.
using DocRead = std::pair<int, Result<Json>>;

// The arguments are copies because this coroutine runs detached and can outlive the caller, which
// gives up after `kDocBound`. A failed connect is sent too, as the error inside `DocOpen`, so the
// caller sees the cause instead of a timeout.
asio::awaitable<void> open_doc_into(std::string url, std::string workspace, std::string doc_id,
                                    std::optional<std::string> token, std::shared_ptr<OneShot<DocOpen>> out) {
    auto doc = co_await mesh::doc_connect(kDocDial, url, workspace, doc_id, nullptr, token);
    out->try_send(boost::system::error_code{}, std::make_shared<DocOpen>(std::move(doc)));
}

asio::awaitable<void> read_doc_into(std::string url, std::string workspace, std::string doc_id,
                                    std::optional<std::string> token, std::shared_ptr<OneShot<DocRead>> out) {
    auto doc = co_await mesh::doc_connect(kDocDial, url, workspace, doc_id, nullptr, token);
    if (!doc) {
        out->try_send(boost::system::error_code{}, std::make_shared<DocRead>(1, fail(doc.error())));
        co_return;
    }
    auto value = co_await mesh::doc_get(*doc);
    // Closing before the result is examined covers the failed read as well. It also comes before
    // the send, so the time it takes counts against the caller's limit.
    co_await mesh::doc_close(*doc);
    auto read = value ? std::make_shared<DocRead>(0, std::move(value->first))
                      : std::make_shared<DocRead>(2, fail(value.error()));
    out->try_send(boost::system::error_code{}, std::move(read));
}

asio::awaitable<Result<mesh::DocHandle>> doc_open_within(const Credentials& creds, const std::string& workspace,
                                                         const std::string& doc_id) {
    auto ch = one_shot<DocOpen>();
    // The worker gets a strand of its own. Both sides hold the shared channel pointer, so the
    // channel lives until the later of them is done.
    asio::co_spawn(asio::make_strand(runtime().io()),
                   open_doc_into(http_to_ws_url(creds.server), workspace, doc_id, creds.token, ch), asio::detached);
    auto opened = co_await on_a_strand(receive_within<DocOpen>(ch, kDocBound));
    // There are two layers of failure: an empty optional is a timeout, an error inside it is a
    // connect that failed. `**opened` unwraps both, and the open handle passes to the caller,
    // which has to close it.
    if (!opened) co_return failf("timed out opening {}", doc_id);
    if (!*opened) co_return failf("could not open {}: {}", doc_id, opened->error().message);
    co_return std::move(**opened);
}

// Empty text counts as written without a call to `print_out`, so an absent note is not a failure.
bool write_out(std::string_view text) { return text.empty() || print_out(text).has_value(); }

}  // namespace

// The last character picks the unit and the rest must be one whole number: ` 36h ` is trimmed,
// split into `36` and `h`, and gives 36 × 3,600,000 = 129,600,000 ms. Units cannot be combined,
// since `2h30m` leaves `2h30` as the number.
Result<uint64_t> older_than_parse(std::string_view value) {
    const std::string_view v = trim_unicode(value);
    static constexpr std::pair<char, uint64_t> kUnits[] = {
        {'d', 86'400'000}, {'h', 3'600'000}, {'m', 60'000}, {'s', 1'000}};
    // `back()` on an empty view is undefined, so an empty value gets a character that matches no
    // unit.
    const char last = v.empty() ? '\0' : v.back();
    const auto unit = std::ranges::find(kUnits, last, &std::pair<char, uint64_t>::first);
    if (v.empty() || unit == std::end(kUnits))
        return failf("--older-than '{}': expected a number and a unit, one of d/h/m/s (e.g. 20d, 36h). A bare number "
                     "is refused on purpose — this command archives in bulk, and guessing whether you meant days or "
                     "seconds is not a guess worth making.",
                     v);
    std::string_view number = v.substr(0, v.size() - 1);
    std::string_view digits = number.starts_with('+') ? number.substr(1) : number;
    // One leading `+` is accepted and removed above. A second one is refused here, as is a value
    // such as `d` that has a unit and no digits.
    auto n = digits.empty() || digits.starts_with('+') ? std::nullopt : parse_u64_decimal(digits);
    if (!n) return failf("--older-than '{}': '{}' is not a whole number", v, number);
    if (*n == 0)
        return failf("--older-than '{}': zero selects every session that is not live. If that is what you want, say "
                     "so with a real window (e.g. `--older-than 1s`) so it cannot be an unexpanded variable.",
                     v);
    // Dividing the maximum finds the overflow before the multiplication can wrap to a short
    // window. For days the largest accepted count is 213,503,982,334.
    if (*n > std::numeric_limits<uint64_t>::max() / unit->second)
        return failf("--older-than '{}': a window that long cannot be counted in milliseconds", v);
    return *n * unit->second;
}

std::vector<SweepCandidate> sweep_candidates(const std::vector<std::pair<std::string, SessionRows>>& by_machine) {
    std::vector<SweepCandidate> out;
    for (const auto& [service, rows] : by_machine) {
        for (const Json& row : rows) {
            auto id = json_str(row, "sessionId");
            if (!id) continue;
            const Json* md = json_obj(row, "metadata");
            static const Json kEmpty = Json::object();
            // A row without metadata still becomes a candidate, so it counts in the totals. It
            // then has no timestamp, and `sweep_select` holds it back.
            const Json& m = md ? *md : kEmpty;
            SweepCandidate c;
            c.timestamp = non_negative_field(m, "lastActivityAt");
            // The creation time is a fallback for rows with no usable last activity. Used first,
            // it would make an old session that was active today look old.
            if (!c.timestamp) c.timestamp = non_negative_field(m, "createdAt");
            c.session_id = std::move(*id);
            c.service_id = service;
            c.machine = machine_short_name(service);
            c.lifecycle = json_str(m, "lifecycleState").value_or("");
            c.active = json_bool(row, "active").value_or(false);
            c.archived = json_bool(m, "archived").value_or(false);
            out.push_back(std::move(c));
        }
    }
    return out;
}

// A candidate is counted once, under the first reason that fits: one that is both archived and
// active counts as archived. The four counts and the selection therefore add up to the number of
// candidates.
SweepSelection sweep_select(const std::vector<SweepCandidate>& candidates, uint64_t window_ms, uint64_t now_ms) {
    SweepSelection s;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const SweepCandidate& c = candidates[i];
        if (c.archived) ++s.skipped[0];
        else if (c.active || c.lifecycle == "running") ++s.skipped[1];
        else if (!c.timestamp) ++s.skipped[2];
        else if (*c.timestamp > now_ms || now_ms - *c.timestamp < window_ms) ++s.skipped[3];
        else s.selected.push_back(i);
    }
    return s;
}

std::string sweep_refusal_text(const std::vector<std::string>& present_silent) {
    return fmt::format("refusing to sweep: {} machine(s) are PRESENT but did not answer ({}). Their sessions would be "
                       "missing from the count without being missing from the fleet, so every number this command "
                       "printed would read as complete and be short. Re-run when they answer, or archive individually "
                       "with `tarn session archive <id>`.",
                       present_silent.size(), joined(present_silent));
}

std::string sweep_note_text(const std::vector<RosterEntry>& unreachable) {
    if (unreachable.empty()) return "";
    std::vector<std::string> names;
    for (const RosterEntry& e : unreachable) names.push_back(machine_short_name(e.first));
    return fmt::format("note: {} machine(s) did not answer ({}), so their sessions are NOT in the counts below. The "
                       "totals here describe the fleet that replied, not the fleet.\n",
                       names.size(), joined(names));
}

std::string sweep_skipped_lines(const SweepSelection& selection) {
    std::string out;
    for (size_t code = 0; code < selection.skipped.size(); ++code)
        if (selection.skipped[code] > 0)
            out += fmt::format("  skipped {}: {}\n", selection.skipped[code], kSkipReasons[code]);
    return out;
}

std::string sweep_dry_run_text(const std::string& note, std::string_view typed,
                               const std::vector<SweepCandidate>& candidates, const SweepSelection& selection,
                               uint64_t now_ms) {
    std::string out = note;
    out += fmt::format("{} of {} session(s) would be archived (older than {})\n", selection.selected.size(),
                       candidates.size(), typed);
    if (!selection.selected.empty()) {
        std::vector<uint64_t> stamps;
        for (size_t i : selection.selected) stamps.push_back(candidates[i].timestamp.value_or(0));
        std::ranges::sort(stamps);
        // Sorting the bare stamps lost their link to the sessions, so the id is searched again by
        // stamp. If two selected sessions share a stamp, the first in selection order is named. A
        // row without a timestamp went in as 0 but does not match here, which is how `?` can
        // appear; `sweep_select` selects no such row.
        auto id_at = [&](uint64_t ts) -> std::string {
            for (size_t i : selection.selected)
                if (candidates[i].timestamp == ts) return candidates[i].session_id;
            return "?";
        };
        out += fmt::format("  oldest in selection: {} ({})\n  newest in selection: {} ({})\n",
                           compact_age(now_ms, stamps.front()), id_at(stamps.front()),
                           compact_age(now_ms, stamps.back()), id_at(stamps.back()));
    }
    out += sweep_skipped_lines(selection);
    if (selection.skipped[1] + selection.skipped[2] > 0)
        out += fmt::format("  ({} live and {} timestamp-less row(s) were held back deliberately; a row with no "
                           "timestamp is more likely NEW than old)\n",
                           selection.skipped[1], selection.skipped[2]);
    out += "nothing was archived — drop --dry-run to do it\n";
    return out;
}

// Success has to be stated by the machine. A failed call or an `error` text settles it at once,
// and an answer that has neither flag counts as a failure, not as a silent yes.
std::optional<std::string> archive_call_failure(const Result<Json>& answer) {
    if (!answer) return answer.error().message;
    if (auto e = json_str(*answer, "error")) return *e;
    std::optional<bool> ok = json_bool(*answer, "archived");
    // `success` is consulted when there is no `archived` key at all. So `{"success": true}`
    // passes, but `{"archived": false, "success": true}` is a failure, because the more specific
    // key decides.
    if (!answer->is_object() || !answer->contains("archived")) ok = json_bool(*answer, "success");
    if (ok == true) return std::nullopt;
    if (auto m = json_str(*answer, "message")) return *m;
    return "the machine reported no success";
}

std::vector<OrphanRow> orphan_rows(const Json& registry, const std::set<std::string>& listed,
                                   const std::vector<std::string>& silent_names,
                                   const std::vector<std::string>& roster_names) {
    std::vector<OrphanRow> rows;
    if (!registry.is_object()) return rows;
    for (const auto& [id, entry] : registry.items()) {
        if (listed.contains(id)) continue;
        // The row starts as kind 3 and stays so when the entry has no `s` object or that object
        // has no `machineId` string.
        OrphanRow row{id, 3, ""};
        const Json* s = json_obj(entry, "s");
        if (auto host = s ? json_str(*s, "machineId") : std::nullopt) {
            row.host = *host;
            // Silent machines are tested before the roster because they are in the roster too. The
            // other way round, a machine that never replied would be reported as having answered
            // without listing the session.
            if (std::ranges::find(silent_names, *host) != silent_names.end()) row.kind = 0;
            else if (std::ranges::find(roster_names, *host) != roster_names.end()) row.kind = 1;
            else row.kind = 2;
        }
        rows.push_back(std::move(row));
    }
    std::ranges::stable_sort(rows, {}, &OrphanRow::session_id);
    return rows;
}

std::string orphan_report_text(const std::vector<OrphanRow>& rows) {
    if (rows.empty()) return "no orphans: every session in this workspace's registry is listed by a machine that answered.\n";
    std::string out = fmt::format("{} registry entr{} no machine lists:\n", rows.size(), rows.size() == 1 ? "y" : "ies");
    size_t unclaimed = 0;
    for (const OrphanRow& r : rows) {
        switch (r.kind) {
        case 0:
            out += fmt::format("  {}  host '{}' did not answer — not an orphan, re-run when it is PRESENT\n",
                               r.session_id, r.host);
            break;
        case 1:
            out += fmt::format("  {}  host '{}' answered and does not list it — restart that daemon to re-register\n",
                               r.session_id, r.host);
            break;
        case 2:
            out += fmt::format("  {}  host '{}' is not in this workspace's machine roster\n", r.session_id, r.host);
            break;
        default:
            ++unclaimed;
            out += fmt::format("  {}  its entry names no host — nothing has claimed it\n", r.session_id);
        }
    }
    // The advice follows the kinds: kind 3 rows are the ones `orphan_sweep` may write, so the
    // archive command is offered when at least one exists. With five rows, two of them kind 3, the
    // text speaks of 2 and sends the other three to their hosts.
    if (unclaimed > 0)
        out += fmt::format(
            "\n{} of these name no host at all, so no daemon can ever adopt them and nothing else can write them. "
            "Archive those with:\n  tarn session archive --orphaned --archive-unclaimed\nThe rest still have a host — "
            "restart that daemon, or `tarn session delete <id>` to unlist. Note that unarchiving also goes through the "
            "host, so for an unclaimed row this is effectively one-way until its machine comes back.\n",
            unclaimed);
    else
        out += "\nnothing here is this command's to archive: every row above still has a host, and that host is the "
               "one writer of its `archived` flag. Restart the named daemon, or `tarn session delete <id>` to unlist.\n";
    return out;
}

// Works like `doc_open_within`, except that the worker also reads and closes, so no handle reaches
// the caller. After a timeout here the worker still runs on to its own close.
asio::awaitable<Result<Json>> doc_read_within(Credentials creds, std::string workspace, std::string doc_id,
                                              std::string what) {
    auto ch = one_shot<DocRead>();
    asio::co_spawn(asio::make_strand(runtime().io()),
                   read_doc_into(http_to_ws_url(creds.server), workspace, doc_id, creds.token, ch), asio::detached);
    auto got = co_await on_a_strand(receive_within<DocRead>(ch, kDocBound));
    if (!got) co_return failf("timed out opening {}", what);
    if (got->first == 1) co_return failf("could not open {}: {}", what, got->second.error().message);
    if (got->first == 2) co_return failf("could not read {}: {}", what, got->second.error().message);
    co_return std::move(*got->second);
}

asio::awaitable<Result<void>> archive_session_records(Credentials creds, std::string workspace,
                                                      std::string session_id) {
    auto doc = co_await doc_open_within(creds, workspace, "session-" + session_id);
    if (!doc) co_return fail(doc.error());
    Json session_patch = Json::object();
    session_patch["archived"] = true;
    session_patch["stopped"] = true;
    session_patch["lifecycleState"] = "idle";
    auto patched = co_await mesh::doc_patch(*doc, std::nullopt, std::move(session_patch));
    // Closing comes before the check of `patched`, so the handle is closed when the write failed
    // too. A failed write then returns before the registry is touched.
    co_await mesh::doc_close(*doc);
    if (!patched) co_return failf("session Doc write failed: {}", patched.error().message);

    auto registry = co_await doc_open_within(creds, workspace, "tarnkit-sessions");
    if (!registry) co_return fail(registry.error());
    Json entry = Json::object();
    entry["id"] = session_id;
    entry["a"] = true;
    entry["s"] = nullptr;
    // The patch has the session id as its one key, so the other registry entries are no part of
    // the write.
    Json registry_patch = Json::object();
    registry_patch[session_id] = std::move(entry);
    auto written = co_await mesh::doc_patch(*registry, std::nullopt, std::move(registry_patch));
    co_await mesh::doc_close(*registry);
    if (!written) co_return failf("registry write failed: {}", written.error().message);
    co_return Result<void>{};
}

namespace {

// What both sweeps start from: every machine's rows, the machines that did not answer, the note
// about them, and the roster; or the refusal when one that did not answer is PRESENT.
struct SweepPreamble {
    CredsAndWs cw;
    std::vector<RosterEntry> roster;
    SplitFanout split;
    std::string note;
};

asio::awaitable<Result<SweepPreamble>> sweep_preamble() {
    auto cw = co_await creds_and_ws();
    if (!cw) co_return fail(cw.error());
    auto roster = co_await discover_machine_services(cw->creds, cw->workspace);
    if (!roster) co_return fail(roster.error());
    SplitFanout split = split_fanout(co_await list_sessions_fanout(cw->creds, cw->workspace, *roster));
    // The unreachable list is passed on without a move because the note and the orphan sweep still
    // need it. Silent machines that are not present do not stop the sweep; the note names them
    // instead.
    auto present = co_await unreachable_present(cw->creds, cw->workspace, split.unreachable);
    if (!present.empty()) co_return fail(sweep_refusal_text(present));
    std::string note = sweep_note_text(split.unreachable);
    co_return SweepPreamble{std::move(*cw), std::move(*roster), std::move(split), std::move(note)};
}

}  // namespace

asio::awaitable<Result<void>> session_age_sweep(const SessionWords& w) {
    // The window is parsed before the preamble, so a missing or bad value fails without any
    // network traffic.
    const auto typed = args_value_of(w.flags, "older-than");
    if (!typed || typed->empty()) co_return fail(std::string(kSweepUsage));
    auto window = older_than_parse(*typed);
    if (!window) co_return fail(window.error());

    auto pre = co_await sweep_preamble();
    if (!pre) co_return fail(pre.error());
    const std::vector<SweepCandidate> candidates = sweep_candidates(pre->split.by_machine);
    // One clock reading serves both the selection and the dry-run report, so the ages printed
    // agree with the cutoff that was applied.
    const uint64_t now = now_ms();
    const SweepSelection sel = sweep_select(candidates, *window, now);

    if (args_has_flag(w.flags, "dry-run")) {
        if (!write_out(sweep_dry_run_text(pre->note, *typed, candidates, sel, now)))
            co_return fail("could not write to standard output");
        co_return Result<void>{};
    }
    // A note that cannot be written stops the sweep here, before the first archive call. Otherwise
    // sessions would be archived without the reader learning which machines the counts leave out.
    if (!write_out(pre->note)) co_return fail("could not write to standard output");
    if (sel.selected.empty()) {
        write_out(fmt::format("0 of {} session(s) match (older than {}) — nothing to do\n{}", candidates.size(),
                              *typed, sweep_skipped_lines(sel)));
        co_return Result<void>{};
    }
    write_out(fmt::format("archiving {} of {} session(s) older than {}…\n", sel.selected.size(), candidates.size(),
                          *typed));
    size_t archived = 0;
    std::vector<std::pair<std::string, std::string>> failures;
    for (size_t i : sel.selected) {
        const SweepCandidate& c = candidates[i];
        auto answer = co_await session_rpc(pre->cw.creds, pre->cw.workspace, c.service_id, c.session_id,
                                           "archiveSession", Json::object());
        if (auto failure = archive_call_failure(answer)) {
            failures.emplace_back(c.session_id, std::move(*failure));
            continue;
        }
        ++archived;
        // Progress counts successes, not attempts: with 60 selected and no failures it prints at
        // 25 and 50. A failed row leaves the loop body earlier, so the same figure is not printed
        // twice.
        if (archived % 25 == 0) write_out(fmt::format("  … {}/{}\n", archived, sel.selected.size()));
    }
    write_out(fmt::format("archived {} of {}\n", archived, sel.selected.size()));
    if (failures.empty()) co_return Result<void>{};
    std::string err = fmt::format("\n{} failed:\n", failures.size());
    for (const auto& [id, why] : failures) err += fmt::format("  {}: {}\n", id, why);
    // The list of failures goes to standard error, apart from the totals on standard output. The
    // command then returns an error even if other sessions were archived.
    std::fwrite(err.data(), 1, err.size(), stderr);
    std::fflush(stderr);
    co_return failf("{} of {} session(s) could not be archived", failures.size(), sel.selected.size());
}

asio::awaitable<Result<void>> orphan_sweep(const SessionWords& w) {
    auto pre = co_await sweep_preamble();
    if (!pre) co_return fail(pre.error());
    // A set, because two machines can list the same session; the figure printed below is the
    // number of distinct ids.
    std::set<std::string> listed;
    for (const auto& [_, rows] : pre->split.by_machine)
        for (const Json& row : rows)
            if (auto id = json_str(row, "sessionId")) listed.insert(*id);

    auto registry = co_await doc_read_within(pre->cw.creds, pre->cw.workspace, "tarnkit-sessions", "the session registry");
    if (!registry) co_return fail(registry.error());
    // A registry never written holds no entries yet; any other value that is not an object is refused.
    if (registry->is_null()) *registry = Json::object();
    if (!registry->is_object()) co_return fail("the session registry is not an object");

    std::vector<std::string> silent, roster;
    // Both lists hold short names because `orphan_rows` compares them with the `machineId` text of
    // an entry. Full service ids would match nothing, and hosts would be reported as not in the
    // roster.
    for (const RosterEntry& e : pre->split.unreachable) silent.push_back(machine_short_name(e.first));
    for (const RosterEntry& e : pre->roster) roster.push_back(machine_short_name(e.first));
    const std::vector<OrphanRow> rows = orphan_rows(*registry, listed, silent, roster);

    write_out(pre->note + fmt::format("{} registry entries, {} listed by a machine\n", registry->size(), listed.size()));
    if (!args_has_flag(w.flags, "archive-unclaimed")) {
        if (!write_out(orphan_report_text(rows))) co_return fail("could not write to standard output");
        co_return Result<void>{};
    }

    size_t archived = 0, held = 0;
    std::vector<std::string> failed;
    for (const OrphanRow& r : rows) {
        const std::string name = "session-" + r.session_id;
        auto doc = co_await doc_read_within(pre->cw.creds, pre->cw.workspace, name, name);
        if (!doc) {
            note_line(fmt::format("{}: could not read its session Doc ({}) — not archived", r.session_id,
                                  doc.error().message));
            failed.push_back(r.session_id);
            continue;
        }
        // Rows of kinds 0 to 2 name a host, so they are held back even with `--archive-unclaimed`.
        if (r.kind != 3) {
            write_out(fmt::format("held back {}: host '{}' exists and owns its archived flag\n", r.session_id, r.host));
            ++held;
            continue;
        }
        // The registry naming no host is not enough, so the session's own document is asked as
        // well. A missing or blank `machineId` there counts as no host and lets the archiving go
        // on; a name such as `box-7` holds the row back.
        const std::string doc_host = json_str(*doc, "machineId").value_or("");
        if (!trim_unicode(doc_host).empty()) {
            write_out(fmt::format("held back {}: its registry row names no host but its Doc names '{}' — that machine "
                                  "is off, not gone; its daemon will adopt it when it returns\n",
                                  r.session_id, doc_host));
            ++held;
            continue;
        }
        auto done = co_await archive_session_records(pre->cw.creds, pre->cw.workspace, r.session_id);
        if (!done) {
            note_line(fmt::format("{}: archive failed: {}", r.session_id, done.error().message));
            failed.push_back(r.session_id);
            continue;
        }
        ++archived;
        write_out(fmt::format("archived {} (unclaimed — no host in the registry or its Doc)\n", r.session_id));
    }
    // A row ends in one of the three counts, so they add up to the number of orphan rows.
    // Held-back rows are a normal result; a failed one turns the command's result into an error.
    write_out(fmt::format("{} archived, {} held back, {} failed\n", archived, held, failed.size()));
    if (!failed.empty()) co_return failf("{} orphan(s) could not be archived: {}", failed.size(), joined(failed));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> session_archive(const SessionWords& w) {
    // The orphan sweep is picked by the absence of `--all`, so the order of the flags has no
    // effect.
    if (args_has_flag(w.flags, "all")) co_return co_await session_age_sweep(w);
    co_return co_await orphan_sweep(w);
}

}  // namespace tarn::client
