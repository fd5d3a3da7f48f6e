/*
 * Sorts the roster into this computer and the others, then reads sessions, resolves references and
 * asks for agent activity over those lists. The split decides how long a caller waits: local
 * machines are awaited in full before the remote reads start under one deadline, and an
 * unidentified computer puts the whole roster in the local half. The remote reads share one heap
 * state whose timer is both deadline and completion signal, so they run on a single strand. Failed
 * session reads and activity calls become data in the answer, while failures in finding the roster
 * or a named child are returned as errors.
 */
#include "crew/members/discovery.hpp"

#include <memory>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/strand.hpp"
#include "base/text.hpp"
#include "crew/fence/rearm.hpp"
#include "crew/members/gitask.hpp"
#include "foundation/ids/machine.hpp"
#include "platform/files.hpp"
#include "remote/display.hpp"
#include "remote/servicecall.hpp"

namespace tarn::crew {

namespace {

// The returned function owns its credentials and workspace, and a non-mutable lambda keeps them
// const, so it can be called once per machine and outlive this call.
remote::MachineRead paged_reader(Credentials creds, std::string workspace) {
    return [creds = std::move(creds), workspace = std::move(workspace)](RosterEntry m) {
        return remote::list_sessions_paged(creds, workspace, m.first);
    };
}

// The remote half's shared state. Every read and the waiter run on one strand.
struct RemoteHalf {
    // Each read gets its own signal, because a cancellation slot holds one handler at a time. A
    // signal can be neither copied nor moved, hence the pointers in a growing vector.
    explicit RemoteHalf(const asio::any_io_executor& ex, size_t n) : wake(ex), results(n), left(n) {
        for (size_t i = 0; i < n; ++i) signals.push_back(std::make_unique<asio::cancellation_signal>());
    }
    // Expiry means the deadline passed and cancellation means the last read answered. The waiter
    // ignores which one happened and looks at `left` instead.
    asio::steady_timer wake;
    // Indexed like the machines. An empty slot is a read still out; a machine that failed has a
    // filled slot holding its error.
    std::vector<std::optional<Result<remote::SessionRows>>> results;
    std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
    // Reads that have not returned yet. A failed answer counts down just like a good one.
    size_t left;
};

// Reads every machine at once and waits until all answered or `deadline`; nothing when the
// deadline came first, and then every read still out is cancelled (its connection closed) rather
// than left running.
asio::awaitable<std::optional<std::vector<Result<remote::SessionRows>>>> read_all_within(
    std::vector<RosterEntry> machines, remote::MachineRead read, std::chrono::steady_clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    // Shared ownership, because after the deadline this coroutine returns while cancelled reads
    // may still be unwinding and touching the state.
    auto st = std::make_shared<RemoteHalf>(ex, machines.size());
    for (size_t i = 0; i < machines.size(); ++i) {
        // The lambda captures nothing and takes everything as parameters. Parameters are copied
        // into the coroutine frame, while captures would die with the closure at the end of this
        // loop pass.
        auto one = [](std::shared_ptr<RemoteHalf> st, size_t i, remote::MachineRead read,
                      RosterEntry m) -> asio::awaitable<void> {
            auto r = co_await read(std::move(m));
            st->results[i] = std::move(r);
            if (--st->left == 0) st->wake.cancel();
        };
        asio::co_spawn(ex, one(st, i, read, machines[i]),
                       asio::bind_cancellation_slot(st->signals[i]->slot(), asio::detached));
    }
    st->wake.expires_at(deadline);
    // With no machines, or with every read already finished, no one is left to cancel the timer,
    // so waiting would last until the deadline. The tuple form delivers the cancellation as a
    // value instead of an exception.
    if (st->left > 0) co_await st->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    // Testing the count rather than the timer's error means a last answer that arrives just as the
    // timer fires still counts as complete.
    if (st->left > 0) {
        // Only reads without a result are cancelled. With three machines and two answers, `left`
        // is 1, one signal is emitted, and the caller still gets nothing for all three.
        for (size_t i = 0; i < st->signals.size(); ++i)
            if (!st->results[i]) st->signals[i]->emit(asio::cancellation_type::terminal);
        co_return std::nullopt;
    }
    std::vector<Result<remote::SessionRows>> out;
    // `left` is 0 here, so every slot is filled. The output follows the order of `machines`, not
    // the order of arrival, and the caller pairs the two by index.
    for (auto& r : st->results) out.push_back(std::move(*r));
    co_return out;
}

}  // namespace

// Every entry with the matching id is local, so ids a, b, b with own id b give one remote and two
// local machines. Roster order is kept inside each half.
RosterSplit split_roster(const std::vector<MachineWithId>& entries, const Result<std::string>& own) {
    RosterSplit split;
    // The empty check comes first because a roster entry may carry an empty id too, and two empty
    // ids must not count as a match.
    bool matches = own && !own->empty() &&
                   std::ranges::any_of(entries, [&](const MachineWithId& e) { return e.machine_id == *own; });
    // Putting everyone in `local` makes the readers wait for all machines, and the empty remote
    // half means no budget can cut any of them off.
    if (!matches) {
        for (const MachineWithId& e : entries) split.local.push_back(e.machine);
        return split;
    }
    split.identified = true;
    for (const MachineWithId& e : entries) (e.machine_id == *own ? split.local : split.remote).push_back(e.machine);
    return split;
}

std::string unidentified_line(std::string_view own_error, size_t machines) {
    return fmt::format("⚠ cannot tell which roster machine is this one{} — asking all {} machine(s) and waiting for "
                       "every answer, so this command costs the SLOWEST machine. Nothing is hidden and nothing is "
                       "reported as missing; it is only slow.",
                       own_error.empty() ? std::string() : fmt::format(" ({})", own_error), machines);
}

// A failure to read this computer's id is not returned; it only leads to an unidentified split and
// the warning.
asio::awaitable<Result<SupervisionRoster>> roster_for_supervision(Credentials creds, std::string workspace,
                                                                  bool quiet) {
    auto rows = co_await remote::discover_machine_rows(creds, workspace);
    if (!rows) co_return std::unexpected(rows.error());
    std::vector<MachineWithId> entries;
    SupervisionRoster out;
    for (const remote::MachineRow& r : *rows) {
        // Both lists are filled in the same pass, so the split's entries and the flat list carry
        // identical service ids and presence.
        entries.push_back({{r.service_id, r.presence}, r.machine_id});
        out.machines.emplace_back(r.service_id, r.presence);
    }
    Result<std::string> own = this_machine_id();
    out.split = split_roster(entries, own);
    // In an unidentified split `local` is the whole roster, so its size is the number of machines
    // asked. An id that was read but matched nothing passes an empty error, which drops the
    // bracketed reason.
    if (!out.split.identified && !quiet)
        remote::note_line(unidentified_line(own ? std::string_view() : std::string_view(own.error().message),
                                            out.split.local.size()));
    co_return out;
}

// The lists do not overlap for a split with disjoint halves: the remote half goes whole into
// `not_measured`, or, when the read completed, only its failures go into `unreachable`.
std::vector<RosterEntry> LocalFirstSessions::unanswered() const {
    std::vector<RosterEntry> out = unreachable;
    out.insert(out.end(), not_measured.begin(), not_measured.end());
    return out;
}

asio::awaitable<LocalFirstSessions> sessions_local_first_with(RosterSplit split, std::chrono::milliseconds budget,
                                                              remote::MachineRead read) {
    LocalFirstSessions out;
    // Finished before the deadline is computed, so slow local machines do not use up the remote
    // budget. With 3000 ms, a local half of 2 s and a remote half of 2.9 s are both reported in
    // full.
    auto local = remote::split_fanout(co_await remote::collect_fanout(split.local, read));
    out.by_machine = std::move(local.by_machine);
    out.unreachable = std::move(local.unreachable);
    if (split.remote.empty()) co_return out;

    const auto deadline = std::chrono::steady_clock::now() + budget;
    // The strand is what lets the reads update the shared counter and slots without a lock.
    // `split.remote` is passed as a copy because its entries are needed below in either outcome.
    auto answers = co_await on_a_strand(read_all_within(split.remote, read, deadline));
    if (!answers) {
        out.not_measured = std::move(split.remote);
        co_return out;
    }
    std::vector<remote::FanoutAnswer> fan;
    // Answers carry no machine name, so each is joined to its roster entry by position before the
    // fan-out split sorts good from failed.
    for (size_t i = 0; i < split.remote.size(); ++i)
        fan.push_back({split.remote[i].first, split.remote[i].second, std::move((*answers)[i])});
    auto far = remote::split_fanout(std::move(fan));
    // Appending after the local results keeps the local-first order.
    for (auto& m : far.by_machine) out.by_machine.push_back(std::move(m));
    for (auto& m : far.unreachable) out.unreachable.push_back(std::move(m));
    co_return out;
}

asio::awaitable<LocalFirstSessions> sessions_local_first(Credentials creds, std::string workspace, RosterSplit split,
                                                         std::chrono::milliseconds budget) {
    co_return co_await sessions_local_first_with(std::move(split), budget,
                                                 paged_reader(std::move(creds), std::move(workspace)));
}

// The steps run in order and the first failure ends the call, so arming happens only for a session
// that was really found.
asio::awaitable<Result<ResolvedChild>> resolve_child(std::string reference, GitAsk* ask) {
    auto cw = co_await remote::creds_and_ws();
    if (!cw) co_return std::unexpected(cw.error());
    auto machines = co_await remote::discover_machine_services(cw->creds, cw->workspace);
    if (!machines) co_return std::unexpected(machines.error());
    auto found = co_await remote::resolve_session(cw->creds, cw->workspace, *machines, reference);
    if (!found) co_return std::unexpected(found.error());
    // A child named by the lead whose start died before its guard is armed from its record here.
    // Named first: a by-value lambda inside a co_await expression is destroyed twice by g++ 12.
    auto arm = [row = found->second, ask] {
        // The `Use` object has to live until `arm_if_unarmed` returns, which is why it is declared
        // in the outer scope of the lambda and not inside the condition.
        std::optional<GitAsk::Use> use;
        if (ask) use.emplace(*ask);
        return arm_if_unarmed(row);
    };
    // Text returned by the arming goes to standard error and does not affect the resolved child.
    if (auto armed = co_await run_blocking(std::move(arm))) plat::print_err(*armed + "\n");
    co_return ResolvedChild{std::move(*cw), std::move(*machines), std::move(found->first), std::move(found->second)};
}

asio::awaitable<Result<std::pair<std::string, Json>>> resolve_session_local_first(Credentials creds,
                                                                                   std::string workspace,
                                                                                   RosterSplit split,
                                                                                   std::vector<RosterEntry> machines,
                                                                                   std::string reference) {
    // With no remote half the local list is already the roster, and a local pass would only ask
    // the same machines twice.
    if (!split.remote.empty()) {
        auto here = co_await remote::resolve_session(creds, workspace, split.local, reference);
        // A local match wins without asking the others. Any local failure is dropped and the whole
        // roster is tried, so the error a caller sees comes from the second pass.
        if (here) co_return here;
    }
    co_return co_await remote::resolve_session(std::move(creds), std::move(workspace), std::move(machines),
                                               std::move(reference));
}

asio::awaitable<std::pair<std::string, std::string>> resolve_parent(Credentials creds, std::string workspace,
                                                                    std::vector<RosterEntry> machines,
                                                                    std::string parent, std::string fallback_machine) {
    // `parent` is passed as a copy because both the fallback and a row without an id still need
    // it.
    auto found = co_await remote::resolve_session(std::move(creds), std::move(workspace), std::move(machines), parent);
    if (!found) co_return std::pair{std::move(fallback_machine), std::move(parent)};
    const Json& row = found->second;
    std::string id = row.is_object() && row.contains("sessionId") && row["sessionId"].is_string()
                         ? row["sessionId"].get<std::string>()
                         : parent;
    co_return std::pair{std::move(found->first), std::move(id)};
}

// The id is the one required field; a missing name becomes "?" and a missing path falls back to
// the row's own directory.
std::optional<SessionHere> session_here_of_row(const Json& row) {
    if (!row.is_object()) return std::nullopt;
    std::string id = remote::str_field(row, "sessionId");
    if (id.empty()) return std::nullopt;
    // Static, so that `meta` can refer to an empty object that outlives the expression when the
    // row has no metadata object.
    static const Json kEmpty = Json::object();
    auto m = row.find("metadata");
    const Json& meta = m != row.end() && m->is_object() ? *m : kEmpty;
    SessionHere s;
    s.id = std::move(id);
    const char* key = meta.contains("friendlyName") ? "friendlyName" : "name";
    auto name = meta.find(key);
    s.name = name != meta.end() && name->is_string() ? name->get<std::string>() : "?";
    auto path = meta.find("path");
    if (path != meta.end() && path->is_string()) s.dir = path->get<std::string>();
    else s.dir = remote::str_field(row, "directory");
    return s;
}

asio::awaitable<std::vector<SessionHere>> sessions_here(Credentials creds, std::string workspace,
                                                        std::vector<RosterEntry> machines) {
    // Machines that did not answer are dropped here, so a session absent from the result is not
    // proof that it is not running.
    auto split = remote::split_fanout(co_await remote::list_sessions_fanout(creds, workspace, std::move(machines)));
    std::vector<SessionHere> out;
    for (auto& answered : split.by_machine) {
        const std::string& machine = answered.first;
        std::vector<SessionHere> here;
        for (const Json& row : answered.second)
            if (auto s = session_here_of_row(row)) here.push_back(std::move(*s));
        // Skips the activity call for a machine with no usable rows.
        if (here.empty()) continue;
        Json ids = Json::array();
        for (const SessionHere& s : here) ids.push_back(s.id);
        // Only the daemon that holds a process can say whether it is working.
        Json args = Json::array();
        // The service takes one argument that is itself a list, so two sessions are sent as
        // [["a","b"]].
        args.push_back(std::move(ids));
        auto answer = co_await remote::call_service(creds, workspace, machine, "sessionsActivity", std::move(args));
        // A failed call or a non-object answer becomes an empty object, so each session of that
        // machine takes the missing-entry path below and is still listed.
        Json activity = answer && answer->is_object() ? std::move(*answer) : Json::object();
        for (SessionHere& s : here) {
            auto entry = activity.find(s.id);
            auto folded = remote::activity_word_of_row(entry != activity.end() ? &*entry : nullptr);
            s.activity = std::move(folded.first);
            s.idle_ms = folded.second;
            out.push_back(std::move(s));
        }
    }
    co_return out;
}

// The idle time is kept only for "idle": " idle " with 5000 gives Idle and 5000, while "working"
// with 5000 gives Working and no time.
AgentState agent_state_of_word(std::string_view word, std::optional<uint64_t> idle_ms) {
    std::string_view w = trim(word);
    if (w == "working" || w == "mid-turn") return {AgentState::Kind::Working, std::nullopt};
    if (w == "idle") return {AgentState::Kind::Idle, idle_ms};
    if (w == "no-process") return {AgentState::Kind::NoProcess, std::nullopt};
    return {};
}

asio::awaitable<AgentState> agent_state_of(Credentials creds, std::string workspace, std::string machine,
                                           std::string child_id) {
    Json one = Json::array();
    one.push_back(child_id);
    Json args = Json::array();
    args.push_back(std::move(one));
    auto answer = co_await remote::call_service(std::move(creds), std::move(workspace), std::move(machine),
                                                "sessionsActivity", std::move(args));
    // As in `sessions_here`, a failure reads as a missing entry; `child_id` was copied into the
    // request so it can still be looked up here.
    Json activity = answer && answer->is_object() ? std::move(*answer) : Json::object();
    auto entry = activity.find(child_id);
    auto folded = remote::activity_word_of_row(entry != activity.end() ? &*entry : nullptr);
    co_return agent_state_of_word(folded.first, folded.second);
}

}  // namespace tarn::crew
