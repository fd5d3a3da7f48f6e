#include "remote/fanout.hpp"

#include <algorithm>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "base/strand.hpp"
#include "base/suggest.hpp"
#include "base/text.hpp"
#include "foundation/http/url.hpp"
#include "mesh/sockets/docwire.hpp"
#include "remote/display.hpp"
#include "remote/quiet.hpp"
#include "remote/servicecall.hpp"

namespace tarn::remote {

namespace {

using Rows = Result<SessionRows>;
using RowsPtr = std::shared_ptr<Rows>;
using ErrorCode = boost::system::error_code;
using Inner = asio::experimental::concurrent_channel<void(ErrorCode, RowsPtr)>;

constexpr size_t kMaxPages = 200;

std::string joined(const std::vector<std::string>& ids) { return fmt::format("{}", fmt::join(ids, ", ")); }

std::vector<std::string> ids_of(const std::vector<RosterEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.first);
    return out;
}

std::string short_names(const std::vector<RosterEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(machine_short_name(e.first));
    return joined(out);
}

}  // namespace

struct Fanout::Shared {
    using Done = asio::experimental::concurrent_channel<void(ErrorCode, size_t, RowsPtr)>;
    Shared(std::vector<RosterEntry> m, MachineRead r, FanoutTimings t)
        : machines(std::move(m)), read(std::move(r)), timings(t),
          done(runtime().io().get_executor(), std::max<size_t>(machines.size(), 1)) {}
    std::vector<RosterEntry> machines;
    MachineRead read;
    FanoutTimings timings;
    Done done;
};

namespace {

// The read itself, detached: it may outlive the wait for it, and then its answer goes unread.
asio::awaitable<void> run_read(std::shared_ptr<Fanout::Shared> sh, size_t i, std::shared_ptr<Inner> inner) {
    Rows rows = co_await sh->read(sh->machines[i]);
    inner->try_send(ErrorCode{}, std::make_shared<Rows>(std::move(rows)));
}

// One machine's read inside its budget; runs on a strand of its own.
asio::awaitable<void> read_within_budget(std::shared_ptr<Fanout::Shared> sh, size_t i) {
    auto ex = co_await asio::this_coro::executor;
    auto inner = std::make_shared<Inner>(ex, 1);
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(asio::make_strand(runtime().io()), run_read(sh, i, inner), asio::detached);
    const std::string short_name = machine_short_name(sh->machines[i].first);
    auto receive = [&inner](auto token) { return inner->async_receive(token); };
    auto got = co_await within(start + sh->timings.first_answer, receive);
    const auto secs = [](std::chrono::milliseconds d) { return d.count() / 1000; };
    if (got.expired) {
        note_line(fmt::format("({}: no answer after {}s — still waiting, up to {}s total; this read has no effect, "
                              "so ^C is safe)",
                              short_name, secs(sh->timings.first_answer), secs(sh->timings.budget)));
        got = co_await within(start + sh->timings.budget, receive);
    }
    RowsPtr result;
    if (got.expired) {
        result = std::make_shared<Rows>(failf("gave up after {}s — {} accepted the call and never answered "
                                              "(TARN_VERBOSE=1 for the transport error)",
                                              secs(sh->timings.budget), short_name));
    } else if (std::get<0>(got.values) || !std::get<1>(got.values)) {
        result = std::make_shared<Rows>(failf("{}: the read ended without an answer", sh->machines[i].first));
    } else {
        result = std::move(std::get<1>(got.values));
    }
    sh->done.try_send(ErrorCode{}, i, std::move(result));
}

}  // namespace

Fanout::Fanout(std::vector<RosterEntry> machines, MachineRead read, FanoutTimings timings)
    : shared_(std::make_shared<Shared>(std::move(machines), std::move(read), timings)),
      results_(shared_->machines.size()) {}

Fanout::~Fanout() = default;

void Fanout::fill() {
    const size_t window = std::max<size_t>(shared_->timings.concurrency, 1);
    while (started_ < results_.size() && started_ - delivered_ < window) {
        asio::co_spawn(asio::make_strand(runtime().io()), read_within_budget(shared_, started_), asio::detached);
        ++started_;
    }
}

asio::awaitable<std::optional<FanoutAnswer>> Fanout::next() {
    if (delivered_ == results_.size()) co_return std::nullopt;
    fill();
    while (!results_[delivered_]) {
        auto [ec, index, rows] = co_await shared_->done.async_receive(as_tuple);
        if (ec) co_return std::nullopt;
        results_[index] = std::move(*rows);
    }
    const RosterEntry& entry = shared_->machines[delivered_];
    FanoutAnswer answer{entry.first, entry.second, std::move(*results_[delivered_])};
    ++delivered_;
    fill();
    co_return answer;
}

SessionRows page_rows(const Json& answer) {
    if (answer.is_array()) return answer.get<SessionRows>();
    if (answer.is_object()) {
        for (const char* key : {"result", "value", "sessions"}) {
            auto it = answer.find(key);
            if (it != answer.end() && it->is_array()) return it->get<SessionRows>();
        }
    }
    return {};
}

asio::awaitable<Result<SessionRows>> list_sessions_paged(Credentials creds, std::string workspace, std::string machine) {
    SessionRows rows;
    std::optional<std::string> cursor;
    for (size_t page = 1;; ++page) {
        Json options = Json::object();
        if (cursor) options["after"] = *cursor;
        Json args = Json::array({std::move(options)});
        auto answer = co_await call_service_retrying(creds, workspace, machine, "listSessions", std::move(args));
        if (!answer) co_return fail(answer.error());
        SessionRows got = page_rows(*answer);
        std::move(got.begin(), got.end(), std::back_inserter(rows));
        auto next = answer->is_object() ? json_str(*answer, "nextCursor") : std::nullopt;
        if (!next) co_return rows;
        if (page == kMaxPages) {
            note_line(fmt::format("warning: listSessions on '{}' still had more pages after {}; list may be incomplete",
                                  machine, kMaxPages));
            co_return rows;
        }
        cursor = std::move(next);
    }
}

asio::awaitable<std::vector<FanoutAnswer>> collect_fanout(std::vector<RosterEntry> machines, MachineRead read,
                                                          FanoutTimings timings) {
    Fanout fanout(std::move(machines), std::move(read), timings);
    std::vector<FanoutAnswer> out;
    while (auto answer = co_await fanout.next()) out.push_back(std::move(*answer));
    co_return out;
}

namespace {

MachineRead paged_reader(Credentials creds, std::string workspace) {
    return [creds = std::move(creds), workspace = std::move(workspace)](RosterEntry entry) {
        return list_sessions_paged(creds, workspace, std::move(entry.first));
    };
}

}  // namespace

asio::awaitable<std::vector<FanoutAnswer>> list_sessions_fanout(Credentials creds, std::string workspace,
                                                                std::vector<RosterEntry> machines, FanoutTimings timings) {
    MachineRead read = paged_reader(std::move(creds), std::move(workspace));
    co_return co_await collect_fanout(std::move(machines), std::move(read), timings);
}

SplitFanout split_fanout(std::vector<FanoutAnswer> answers) {
    SplitFanout out;
    for (auto& a : answers) {
        if (a.result) {
            out.by_machine.emplace_back(std::move(a.service_id), std::move(*a.result));
            continue;
        }
        if (verbose_enabled())
            note_line(fmt::format("warning: listSessions on '{}' failed: {}", a.service_id, a.result.error().message));
        else if (name_machine_once(a.service_id))
            note_line(fmt::format("({} did not answer — its rows are missing here; TARN_VERBOSE=1 for why)",
                                  machine_short_name(a.service_id)));
        out.unreachable.emplace_back(std::move(a.service_id), std::move(a.presence));
    }
    return out;
}

asio::awaitable<std::vector<std::string>> unreachable_present(Credentials creds, std::string workspace,
                                                              std::vector<RosterEntry> unreachable) {
    std::vector<std::string> out;
    if (unreachable.empty()) co_return out;
    auto fresh = co_await discover_machine_services(std::move(creds), std::move(workspace));
    for (const auto& [id, old_presence] : unreachable) {
        std::string presence = old_presence;
        if (fresh) {
            auto it = std::ranges::find_if(*fresh, [&](const RosterEntry& e) { return e.first == id; });
            if (it != fresh->end()) presence = it->second;
        }
        if (presence == "PRESENT") out.push_back(id);
    }
    co_return out;
}

asio::awaitable<HostedSessions> sessions_with_hosts(Credentials creds, std::string workspace,
                                                    std::vector<RosterEntry> machines) {
    HostedSessions out;
    auto answers = co_await list_sessions_fanout(std::move(creds), std::move(workspace), std::move(machines));
    for (auto& a : answers) {
        if (!a.result) {
            out.unreachable.emplace_back(std::move(a.service_id), std::move(a.presence));
            continue;
        }
        for (auto& row : *a.result) out.pairs.emplace_back(a.service_id, std::move(row));
    }
    co_return out;
}

bool session_matches(const Json& row, std::string_view reference) {
    const std::string id = row.is_object() ? json_str(row, "sessionId").value_or("") : "";
    if (id == reference) return true;
    if (!reference.empty() && id.starts_with(reference)) return true;
    static const Json kEmpty = Json::object();
    const Json* metadata = row.is_object() ? json_obj(row, "metadata") : nullptr;
    auto handle = session_handle(metadata ? *metadata : kEmpty);
    return handle && to_lower_ascii(*handle) == to_lower_ascii(reference);
}

namespace {

// Edit distance (insert, delete, substitute) when at most `limit`; nothing once a whole row of the
// table exceeds it.
std::optional<size_t> bounded_distance(const std::u32string& a, const std::u32string& b, size_t limit) {
    std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        size_t row_min = cur[0];
        for (size_t j = 1; j <= b.size(); ++j) {
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            row_min = std::min(row_min, cur[j]);
        }
        if (row_min > limit) return std::nullopt;
        std::swap(prev, cur);
    }
    return prev[b.size()] <= limit ? std::optional(prev[b.size()]) : std::nullopt;
}

}  // namespace

std::string suggest_session_ids(std::string_view reference, const std::vector<std::string>& ids) {
    const std::u32string ref = lower_chars(utf8_chars(trim_unicode(reference)));
    std::string ref_bytes(trim_unicode(reference));
    if (ref_bytes.size() <= 2) return "";
    std::vector<std::string> prefix, near;
    for (const std::string& id : ids) {
        const std::u32string low = lower_chars(utf8_chars(id));
        if (low == ref) continue;
        if (low.starts_with(ref) || ref.starts_with(low)) {
            prefix.push_back(id);
            continue;
        }
        const size_t diff = low.size() > ref.size() ? low.size() - ref.size() : ref.size() - low.size();
        if (diff > 3) continue;
        if (bounded_distance(low, ref, 3)) near.push_back(id);
    }
    for (auto* group : {&prefix, &near}) {
        std::ranges::sort(*group);
        group->erase(std::unique(group->begin(), group->end()), group->end());
    }
    std::vector<std::string> all = prefix;
    all.insert(all.end(), near.begin(), near.end());
    if (all.size() > 3) all.resize(3);
    if (all.empty()) return "";
    return fmt::format("\n  did you mean: {}\n  (`tarn session list` prints the full id and a ready-to-run `tarn "
                       "session send <id> \"…\"` on every row)",
                       fmt::join(all, "  ·  "));
}

namespace {

asio::awaitable<Result<std::pair<std::string, Json>>> decide(Credentials creds, std::string workspace,
                                                             std::vector<std::pair<std::string, Json>> candidates,
                                                             std::vector<std::string> seen, std::string reference,
                                                             std::vector<RosterEntry> unreachable) {
    if (candidates.size() == 1) {
        if (!unreachable.empty()) {
            const bool full = json_str(candidates.front().second, "sessionId") == reference;
            note_line(full ? fmt::format("({} did not answer — '{}' may match there too)", short_names(unreachable),
                                         reference)
                           : fmt::format("({} did not answer — '{}' may match there too; use the full session id)",
                                         short_names(unreachable), reference));
        }
        co_return std::move(candidates.front());
    }
    if (candidates.size() > 1)
        co_return failf("'{}' is ambiguous — {} sessions match; use the full id", reference, candidates.size());
    const std::string suggestion = suggest_session_ids(reference, seen);
    auto present = co_await unreachable_present(creds, workspace, unreachable);
    if (!present.empty())
        co_return failf("cannot tell whether a session matching '{}' exists: {} machine(s) did not answer ({}) — that "
                        "is a machine which is down or busy, not a session that is gone. `tarn machine list` shows "
                        "which machines are PRESENT.{}",
                        reference, present.size(), joined(present), suggestion);
    if (unreachable.empty()) co_return failf("no session matching '{}'{}", reference, suggestion);
    co_return failf("no session matching '{}' on the machines that answered — {} did not answer and is not PRESENT "
                    "({}), so a session hosted there would not have been seen.{}",
                    reference, unreachable.size(), joined(ids_of(unreachable)), suggestion);
}

}  // namespace

asio::awaitable<Result<std::pair<std::string, Json>>> resolve_session_in_rows(
    Credentials creds, std::string workspace, std::vector<std::pair<std::string, Json>> rows, std::string reference,
    std::vector<RosterEntry> unreachable) {
    std::vector<std::pair<std::string, Json>> candidates;
    std::vector<std::string> seen;
    for (auto& [machine, row] : rows) {
        if (auto id = json_str(row, "sessionId")) seen.push_back(*id);
        if (session_matches(row, reference)) candidates.emplace_back(machine, row);
    }
    co_return co_await decide(std::move(creds), std::move(workspace), std::move(candidates), std::move(seen),
                              std::move(reference), std::move(unreachable));
}

asio::awaitable<Result<std::pair<std::string, Json>>> resolve_session(Credentials creds, std::string workspace,
                                                                      std::vector<RosterEntry> machines,
                                                                      std::string reference) {
    auto hosted = co_await sessions_with_hosts(creds, workspace, std::move(machines));
    co_return co_await resolve_session_in_rows(std::move(creds), std::move(workspace), std::move(hosted.pairs),
                                               std::move(reference), std::move(hosted.unreachable));
}

namespace {

using DocResult = Result<std::pair<Json, uint64_t>>;
using DocChannel = asio::experimental::concurrent_channel<void(ErrorCode, std::shared_ptr<DocResult>)>;

asio::awaitable<void> read_registry_into(Credentials creds, std::string workspace, std::shared_ptr<DocChannel> out) {
    auto doc = co_await mesh::doc_connect(std::chrono::seconds(10), http_to_ws_url(creds.server), workspace,
                                          "tarnkit-sessions", nullptr, creds.token);
    if (!doc) {
        out->try_send(ErrorCode{}, std::make_shared<DocResult>(fail(doc.error())));
        co_return;
    }
    auto value = co_await mesh::doc_get(*doc);
    co_await mesh::doc_close(*doc);
    out->try_send(ErrorCode{}, std::make_shared<DocResult>(std::move(value)));
}

// The registry document, or nothing when it was not opened and read within 12 s.
asio::awaitable<std::optional<Json>> read_registry(Credentials creds, std::string workspace) {
    auto work = [&]() -> asio::awaitable<std::optional<Json>> {
        auto ex = co_await asio::this_coro::executor;
        auto ch = std::make_shared<DocChannel>(ex, 1);
        asio::co_spawn(asio::make_strand(runtime().io()), read_registry_into(creds, workspace, ch), asio::detached);
        auto receive = [&ch](auto token) { return ch->async_receive(token); };
        auto got = co_await within(std::chrono::steady_clock::now() + std::chrono::seconds(12), receive);
        if (got.expired || std::get<0>(got.values) || !std::get<1>(got.values) || !*std::get<1>(got.values))
            co_return std::nullopt;
        co_return std::move(std::get<1>(got.values)->value().first);
    };
    co_return co_await on_a_strand(work());
}

}  // namespace

asio::awaitable<Result<std::string>> locate_session_machine(Credentials creds, std::string workspace,
                                                            std::vector<RosterEntry> machines, std::string session_id,
                                                            FanoutTimings timings, LocationFacts* facts) {
    if (machines.size() == 1) co_return machines.front().first;
    const std::vector<RosterEntry> roster = machines;
    std::vector<RosterEntry> unreachable;
    std::vector<std::string> seen;
    {
        Fanout fanout(std::move(machines), paged_reader(creds, workspace), timings);
        while (auto answer = co_await fanout.next()) {
            if (!answer->result) {
                unreachable.emplace_back(std::move(answer->service_id), std::move(answer->presence));
                continue;
            }
            for (const Json& row : *answer->result) {
                auto id = json_str(row, "sessionId");
                if (!id) continue;
                if (*id == session_id) co_return answer->service_id;
                seen.push_back(*id);
            }
        }
    }
    auto present = co_await unreachable_present(creds, workspace, unreachable);
    auto registry = co_await read_registry(creds, workspace);

    int code = 2;
    std::string named;
    if (!registry) {
        code = 5;
    } else if (!registry->is_object() || !registry->contains(session_id)) {
        code = 4;
    } else {
        const Json& entry = (*registry)[session_id];
        const Json* s = entry.is_object() ? json_obj(entry, "s") : nullptr;
        auto id = s ? json_str(*s, "machineId") : std::nullopt;
        if (!id) {
            code = 3;
        } else {
            named = *id;
            auto short_is = [&](const RosterEntry& e) { return machine_short_name(e.first) == named; };
            if (std::ranges::any_of(unreachable, short_is)) code = 0;
            else if (std::ranges::any_of(roster, short_is)) code = 1;
        }
    }
    if (code == 0) {
        for (const std::string& id : present)
            if (machine_short_name(id) == named) co_return id;
    }
    if (facts) *facts = LocationFacts{code, present, named};
    const std::string suggestion = suggest_session_ids(session_id, seen);
    if (!present.empty())
        co_return failf("cannot tell which machine hosts session '{}': {} machine(s) did not answer ({}){}", session_id,
                        present.size(), joined(present), suggestion);
    switch (code) {
    case 0:
        co_return failf("session '{0}' is registered to machine '{1}', which did not answer this scan — so this is a "
                        "machine that is down or asleep, not a session that is gone. Try again when `tarn machine "
                        "list` shows '{1}' PRESENT.",
                        session_id, named);
    case 1:
        co_return failf("session '{0}' is registered to machine '{1}', which answered and does not list it — that "
                        "daemon's live index has lost the session, so restart it to re-register. The transcript is "
                        "intact; `tarn session delete {0}` unlists it instead.",
                        session_id, named);
    case 2:
        co_return failf("session '{}' is registered to machine '{}', which is not in this workspace's machine roster — "
                        "that daemon has never logged in here, or was removed. `tarn machine list` shows who is.",
                        session_id, named);
    case 3:
        co_return failf("session '{0}' is in this workspace's registry but its entry names no host, and no machine "
                        "lists it — nothing has claimed it since the entry was written. `tarn session delete {0}` "
                        "unlists it.",
                        session_id);
    case 4:
        co_return failf("no session '{}': no machine hosts it and this workspace's registry has no entry for it — it "
                        "was deleted, or it was never registered. Those two are the same bytes here, so this cannot "
                        "tell you which.{}",
                        session_id, suggestion);
    default: co_return failf("no machine hosts session '{}'{}", session_id, suggestion);
    }
}

}  // namespace tarn::remote
