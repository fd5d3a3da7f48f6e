#include "client/verbs/whoami.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/args.hpp"
#include "base/clock.hpp"
#include "client/send.hpp"
#include "foundation/credentials/jwt.hpp"
#include "remote/delivery.hpp"
#include "remote/display.hpp"
#include "remote/quiet.hpp"
#include "remote/roster.hpp"
#include "remote/servicecall.hpp"

namespace tarn::client {

namespace asio = boost::asio;
using namespace remote;

namespace {

const Json& metadata_of(const Json& row) {
    static const Json kEmpty = Json::object();
    const Json* md = json_obj(row, "metadata");
    return md ? *md : kEmpty;
}

std::optional<std::string_view> directory_of(const Json& row) {
    if (!row.is_object()) return std::nullopt;
    auto it = row.find("directory");
    if (it == row.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
}

bool row_active(const Json& row) { return json_bool(row, "active").value_or(false); }

const char* plural_s(size_t n) { return n == 1 ? "" : "s"; }

// (machine index, row index) of the current session: the first row whose id is or begins with it.
std::optional<std::pair<size_t, size_t>> find_current(const WhoamiInput& in) {
    if (!in.env_session) return std::nullopt;
    for (size_t m = 0; m < in.machines.size(); ++m)
        for (size_t r = 0; r < in.machines[m].rows.size(); ++r)
            if (json_str(in.machines[m].rows[r], "sessionId").value_or("").starts_with(*in.env_session))
                return std::pair{m, r};
    return std::nullopt;
}

size_t total_rows(const WhoamiInput& in) {
    size_t n = 0;
    for (const auto& m : in.machines) n += m.rows.size();
    return n;
}

// Both reads of one machine; the record travels as the first element of the rows.
asio::awaitable<Result<SessionRows>> read_machine(Credentials creds, std::string workspace, std::string machine) {
    auto record = co_await call_service_retrying(creds, workspace, machine, "getMachineInfo", Json::array());
    if (!record) co_return fail(record.error());
    auto rows = co_await list_sessions_paged(creds, workspace, machine);
    if (!rows) co_return fail(rows.error());
    rows->insert(rows->begin(), std::move(*record));
    co_return std::move(*rows);
}

MachineRead machine_reader(Credentials creds, std::string workspace) {
    return [creds = std::move(creds), workspace = std::move(workspace)](RosterEntry entry) {
        return read_machine(creds, workspace, std::move(entry.first));
    };
}

}  // namespace

std::optional<std::string> whoami_operator(std::string_view token, const std::vector<WhoamiMachine>& machines) {
    if (auto claims = jwt_claims(token))
        if (auto email = json_str(*claims, "email")) return email;
    for (const WhoamiMachine& m : machines) {
        const Json* md = json_obj(m.record, "metadata");
        const Json* sharing = md ? json_obj(*md, "sharing") : nullptr;
        if (auto owner = sharing ? json_str(*sharing, "owner") : std::nullopt) return owner;
    }
    return std::nullopt;
}

std::string whoami_text(const WhoamiInput& in, bool all, uint64_t now_ms) {
    std::vector<std::string> lines{"# Your environment"};
    lines.push_back(fmt::format("Operator: {}{}", in.operator_.value_or("unknown"),
                                in.workspace.empty() ? "" : " · workspace " + in.workspace));
    lines.emplace_back();
    const auto current = find_current(in);
    if (current) {
        const Json& row = in.machines[current->first].rows[current->second];
        const Json& md = metadata_of(row);
        lines.emplace_back("## This session");
        lines.push_back(fmt::format("- id:      {}", json_str(row, "sessionId").value_or("-")));
        if (auto handle = session_handle(md)) lines.push_back(fmt::format("- handle:  {}", *handle));
        lines.push_back(fmt::format("- topic:   {}", session_display_title(md, directory_of(row))));
        lines.push_back(fmt::format("- agent:   {}", json_str(md, "flavor").value_or("claude")));
        lines.push_back(fmt::format(
            "- dir:     {}", json_str(md, "path").value_or(std::string(directory_of(row).value_or("-")))));
        lines.push_back(fmt::format("- machine: {}", machine_display_name(in.machines[current->first].record)));
        auto name = json_str(md, "projectName");
        auto description = json_str(md, "projectDescription");
        if (name || description)
            lines.push_back(fmt::format("- project: {}{}", name.value_or("-"),
                                        description ? " — " + *description : ""));
    } else if (in.env_session) {
        lines.emplace_back("## This session");
        lines.push_back(fmt::format("- id: {} (not yet visible in the machine registry)", *in.env_session));
    } else {
        lines.emplace_back("_Not running inside a Tarnkit session (TARNKIT_SESSION_ID unset). Showing all reachable "
                           "sessions._");
    }
    lines.emplace_back();
    const size_t total = total_rows(in);
    lines.push_back(fmt::format("## Machines (same user) — {} session{} across {} machine{}", total, plural_s(total),
                                in.machines.size(), plural_s(in.machines.size())));
    std::vector<size_t> order(in.machines.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::ranges::stable_sort(order, [&](size_t a, size_t b) {
        const bool ca = current && current->first == a, cb = current && current->first == b;
        if (ca != cb) return ca;
        return in.machines[a].rows.size() > in.machines[b].rows.size();
    });
    for (size_t i : order) {
        const WhoamiMachine& m = in.machines[i];
        const size_t active = std::ranges::count_if(m.rows, row_active);
        lines.push_back(fmt::format("- {}{}: {} session{} ({} active)", machine_display_name(m.record),
                                    current && current->first == i ? " (this machine)" : "", m.rows.size(),
                                    plural_s(m.rows.size()), active));
        if (!all) continue;
        for (bool want_active : {true, false})
            for (size_t r = 0; r < m.rows.size(); ++r)
                if (row_active(m.rows[r]) == want_active && !(current && current->first == i && current->second == r))
                    lines.push_back(session_row_line(m.rows[r], now_ms));
    }
    lines.emplace_back("- List sessions: `tarn session list` (add `--active`, or `-m <machine>` for one).");
    if (!all && total >= 2) lines.emplace_back("- Or `tarn session whoami --all` to list every session inline.");
    lines.emplace_back();
    lines.emplace_back("## Reach a peer");
    lines.emplace_back("- `tarn session list` — find a peer's handle (project:name) or id, then:");
    lines.emplace_back("- `tarn session info <handle|id>` / `tarn session messages <handle|id>` — inspect before "
                       "reaching out");
    lines.emplace_back("- `tarn session send <handle|id> \"<msg>\"` — drop a message into a peer's inbox (e.g. `send "
                       "vexil-cloud:brave-otter \"…\"`)");
    lines.emplace_back("- Reply to an inbox message: `tarn session inbox reply <message-id> \"<body>\"`");
    lines.emplace_back("- Keep it purposeful: only initiate with a concrete reason, avoid ping-pong loops.");
    return fmt::format("{}\n", fmt::join(lines, "\n"));
}

Json whoami_json(const WhoamiInput& in) {
    const auto current = find_current(in);
    std::optional<std::string> current_id;
    if (current) current_id = json_str(in.machines[current->first].rows[current->second], "sessionId");
    if (!current_id) current_id = in.env_session;
    Json out = Json::object();
    out["operator"] = in.operator_ ? Json(*in.operator_) : Json(nullptr);
    out["workspace"] = in.workspace.empty() ? Json(nullptr) : Json(in.workspace);
    out["currentSessionId"] = current_id ? Json(*current_id) : Json(nullptr);
    out["currentMachine"] = current ? Json(machine_display_name(in.machines[current->first].record)) : Json(nullptr);
    out["totalSessions"] = total_rows(in);
    Json machines = Json::array();
    for (size_t i = 0; i < in.machines.size(); ++i) {
        const WhoamiMachine& m = in.machines[i];
        Json mo = Json::object();
        mo["sessionCount"] = m.rows.size();
        mo["activeCount"] = std::ranges::count_if(m.rows, row_active);
        mo["machine"] = machine_display_name(m.record);
        mo["isCurrent"] = current && current->first == i;
        Json sessions = Json::array();
        for (const Json& row : m.rows) {
            const Json& md = metadata_of(row);
            const std::string id = json_str(row, "sessionId").value_or("");
            Json so = Json::object();
            so["sessionId"] = id;
            auto handle = session_handle(md);
            so["handle"] = handle ? Json(*handle) : Json(nullptr);
            so["title"] = session_display_title(md, directory_of(row));
            so["agent"] = json_str(md, "flavor").value_or("claude");
            so["active"] = row_active(row);
            auto dir = json_str(md, "path");
            if (!dir && directory_of(row)) dir = std::string(*directory_of(row));
            so["directory"] = dir ? Json(*dir) : Json(nullptr);
            so["isSelf"] = current_id && current && id == *current_id;
            sessions.push_back(std::move(so));
        }
        mo["sessions"] = std::move(sessions);
        machines.push_back(std::move(mo));
    }
    out["machines"] = std::move(machines);
    return out;
}

asio::awaitable<Result<void>> session_whoami(const SessionWords& w) {
    auto cw = co_await creds_and_ws();
    if (!cw) co_return fail(cw.error());
    WhoamiInput in;
    in.workspace = cw->workspace;
    if (const char* env = std::getenv("TARNKIT_SESSION_ID"); env && *env) in.env_session = env;
    auto roster = co_await discover_machine_services(cw->creds, cw->workspace);
    if (!roster) co_return fail(roster.error());
    auto answers = co_await collect_fanout(*roster, machine_reader(cw->creds, cw->workspace));
    for (FanoutAnswer& a : answers) {
        if (!a.result || a.result->empty()) {
            note_line(fmt::format("warning: '{}' did not answer both getMachineInfo and listSessions — it is omitted "
                                  "below",
                                  a.service_id));
            continue;
        }
        WhoamiMachine m{a.service_id, std::move(a.result->front()), {}};
        m.rows.assign(std::make_move_iterator(a.result->begin() + 1), std::make_move_iterator(a.result->end()));
        in.machines.push_back(std::move(m));
    }
    in.operator_ = whoami_operator(cw->creds.token, in.machines);
    const std::string out = args_has_flag(w.flags, "json") ? json_pretty(whoami_json(in)) + "\n"
                                                            : whoami_text(in, args_has_flag(w.flags, "all"), now_ms());
    if (auto printed = print_out(out); !printed) co_return fail(printed.error());
    co_return Result<void>{};
}

}  // namespace tarn::client
