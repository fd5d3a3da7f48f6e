#include "cli/machine/remote.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "base/args.hpp"
#include "base/buildinfo.hpp"
#include "base/clock.hpp"
#include "base/shellquote.hpp"
#include "base/strand.hpp"
#include "base/table.hpp"
#include "base/text.hpp"
#include "client/automation/sweep.hpp"
#include "mesh/link/call.hpp"
#include "mesh/mesh.hpp"
#include "platform/files.hpp"
#include "remote/display.hpp"
#include "remote/exec.hpp"
#include "remote/fanout.hpp"
#include "remote/quiet.hpp"
#include "remote/servicecall.hpp"

namespace tarn::cli {

namespace asio = boost::asio;
using remote::MachineRow;
using remote::RosterEntry;

namespace {

constexpr std::string_view kRemoteVerbs[] = {"list", "ls-machines", "info", "share", "forget",
                                       "notify", "exec", "run", "ls"};

constexpr std::string_view kShareGone =
    "`tarn machine share` was removed (#0263). A computer is shared by putting it in an ORGANIZATION,\n"
    "not by naming people on it one at a time:\n"
    "\n"
    "    tarn provider enable                 offer machines on this computer\n"
    "    tarn provider org <org-slug>         let that organization's members build their own here\n"
    "    tarn provider org                    show who it is shared with\n"
    "    tarn provider org --none             stop sharing\n"
    "\n"
    "Members get their OWN machine — their own account and files — and no access to yours, exactly as\n"
    "`--host-only` did. Membership is decided in the organization and attested on every call, so removing\n"
    "somebody there takes effect everywhere at once with nothing to edit on this computer.\n"
    "\n"
    "To give someone access to YOUR work, invite them to the workspace (`tarn workspace members`) or\n"
    "share one session.";

bool put_out(std::string_view text) { return plat::write_standard_output(text).has_value(); }

void write_err(std::string_view text) {
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Every run of white space as one blank, the ends trimmed.
std::string collapse_space(std::string_view s) {
    std::string out;
    bool gap = false;
    for (char c : trim(s)) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) out += ' ';
        gap = false;
        out += c;
    }
    return out;
}

std::string last_chars(std::string_view s, size_t n) {
    size_t chars = 0, i = s.size();
    while (i > 0) {
        --i;
        if ((uint8_t(s[i]) & 0xC0) != 0x80 && ++chars == n) break;
    }
    return std::string(s.substr(i));
}

// The member itself, whatever its type; nullptr when absent or not an object.
const Json* member(const Json& j, std::string_view key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

Json bash_args(const std::string& command, const std::optional<std::string>& cwd) {
    Json args = Json::array({command});
    if (cwd) args.push_back(*cwd);
    return args;
}

std::optional<std::string> device_key_of(const MachineRow& row) {
    auto key = json_str(row.config, "devicePubkey");
    if (key && !key->empty()) return key;
    return std::nullopt;
}

std::vector<RosterEntry> entries_of(const std::vector<MachineRow>& rows) {
    std::vector<RosterEntry> out;
    for (const MachineRow& r : rows) out.emplace_back(r.service_id, r.presence);
    return out;
}

// ---- `-w` handling shared by the flag readers ----

std::optional<std::string> workspace_flag_value(const std::vector<std::string>& tokens, size_t& i) {
    const std::string& t = tokens[i];
    for (std::string_view flag : {"-w", "--workspace"}) {
        if (t == flag) {
            if (i + 1 >= tokens.size()) return std::string{};
            return tokens[++i];
        }
        if (t.starts_with(std::string(flag) + "=")) return t.substr(flag.size() + 1);
    }
    return std::nullopt;
}

// A `-w` form at `tokens[i]` before any command word: nothing when it is none; accepted (and
// skipped, since the process-wide reader took it) at the very first position; refused later.
std::optional<Result<void>> leading_workspace_flag(const std::vector<std::string>& tokens, size_t& i) {
    const size_t at = i;
    auto ws = workspace_flag_value(tokens, i);
    if (!ws) return std::nullopt;
    const std::string value(trim(*ws));
    if (value.empty()) return fail("`-w` needs a workspace name, e.g. `-w ws-abc123`");
    if (at == 0) return Result<void>{};
    return failf("`-w {0}` has to come FIRST, before this command's other flags: `-w {0}` after them is not seen by "
                 "tarn (the arguments past a command belong to the machine that runs it), and running against the "
                 "wrong workspace is worse than this message.",
                 value);
}

}  // namespace

bool is_machine_remote_verb(std::string_view verb) { return std::ranges::find(kRemoteVerbs, verb) != std::end(kRemoteVerbs); }

Result<ExecArgs> exec_args_parse(const std::vector<std::string>& tokens) {
    ExecArgs out;
    std::vector<std::string> words;
    bool flags_done = false;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        if (flags_done || !words.empty()) {
            words.push_back(t);
            continue;
        }
        if (auto ws = leading_workspace_flag(tokens, i)) {
            if (!*ws) return fail(ws->error());
            continue;
        }
        if (t == "-m" || t == "--machine" || t == "--cwd") {
            if (i + 1 >= tokens.size()) return failf("`{0}` needs a value, e.g. `{0} <value>`", t);
            (t == "--cwd" ? out.cwd : out.machine) = tokens[++i];
            continue;
        }
        if (t == "--all") {
            out.all = true;
            continue;
        }
        if (t == "--json") {
            out.json = true;
            continue;
        }
        if (t == "--") {
            flags_done = true;
            continue;
        }
        if (t.starts_with("-") && t != "-")
            return failf("unknown flag `{0}` for `tarn machine exec`. Its own flags are `-m`/`--machine`, `--cwd`, "
                         "`--all`, `--json` and `-w`/`--workspace`, and they come BEFORE the command. To pass `{0}` to "
                         "the command running ON the machine, put it after `--`: `tarn machine exec --all -- <command> "
                         "{0}`.",
                         t);
        words.push_back(t);
    }
    for (size_t i = 0; i < words.size(); ++i) out.command += (i ? " " : "") + words[i];
    if (out.command.empty()) return fail("Usage: tarn machine exec <command> [--cwd <path>] [-m <id> | --all] [--json]");
    return out;
}

Result<RunArgs> run_args_parse(const std::vector<std::string>& tokens) {
    RunArgs out;
    std::vector<std::string> words;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        if (words.empty()) {
            if (auto ws = leading_workspace_flag(tokens, i)) {
                if (!*ws) return fail(ws->error());
                continue;
            }
        }
        const bool valued = t == "-m" || t == "--machine" || t == "--cwd" || t == "--allow" || t == "--max-secs" ||
                            t == "--idempotency-key";
        if (!valued || i + 1 >= tokens.size()) {
            words.push_back(t);
            continue;
        }
        const std::string& v = tokens[++i];
        if (t == "--cwd") out.cwd = v;
        else if (t == "--allow") out.allow.push_back(v);
        else if (t == "--idempotency-key") out.idempotency_key = v;
        else if (t == "--max-secs") out.max_secs = parse_u64_decimal(v);
        else out.machine = v;
    }
    for (size_t i = 0; i < words.size(); ++i) out.command += (i ? " " : "") + words[i];
    if (out.command.empty())
        return fail("Usage: tarn machine run <command> [--cwd <path>] [--allow <cmd>]… [--max-secs <n>] "
                    "[--idempotency-key <k>] [-m <id>]");
    return out;
}

LsArgs ls_args_parse(const std::vector<std::string>& tokens) {
    LsArgs out;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        if ((t == "-m" || t == "--machine") && i + 1 < tokens.size()) {
            out.machine = tokens[++i];
        } else if (t == "--hidden" || t == "-a") {
            out.hidden = true;
        } else if (!out.path) {
            out.path = t;
        }
    }
    return out;
}

std::string ls_command_line(const LsArgs& args) {
    std::string path(trim(args.path.value_or("")));
    if (path.empty()) path = ".";
    return fmt::format("ls -1p{} -- {}", args.hidden ? "A" : "", shell_single_quote(path));
}

std::string ls_listing_text(std::string_view shown_path, std::string_view stdout_text) {
    std::string out = fmt::format("{}/\n", shown_path);
    size_t start = 0;
    while (start <= stdout_text.size()) {
        size_t end = stdout_text.find('\n', start);
        if (end == std::string_view::npos) end = stdout_text.size();
        std::string_view line = stdout_text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        if (line.ends_with('/')) {
            while (line.ends_with('/')) line.remove_suffix(1);
            out += fmt::format("d {}/\n", line);
        } else {
            out += fmt::format("  {}\n", line);
        }
    }
    return out;
}

std::string version_cell(const Json* inventory) {
    if (!inventory || !inventory->is_object()) return "unknown";
    auto version = json_str(*inventory, "version");
    if (!version || version->empty()) return "unknown";
    std::string out = *version;
    if (auto channel = json_str(*inventory, "channel"); channel && !channel->empty() && *channel != "stable")
        out += fmt::format(" ({})", *channel);
    if (inventory->contains("channelError")) out += " ⚠";
    return out;
}

std::string build_cell(const Json* inventory) {
    if (!inventory || !inventory->is_object()) return "not reported";
    auto commit = json_str(*inventory, "commit");
    std::string c(trim(commit.value_or("")));
    if (c.empty()) return "not reported";
    if (to_lower_ascii(c) == "unknown") return "unidentified";
    return c.size() >= 12 ? c.substr(0, 12) : c;
}

std::string presence_cell(const MachineRow& row, uint64_t now) {
    if (row.presence.empty()) return "no connector";
    auto age = [&](uint64_t at) { return remote::format_age(now > at ? now - at : 0); };
    if (row.wake_failed_at && (row.presence == "SLEEPING_WAKEABLE" || row.presence == "ABSENT"))
        return fmt::format("{} (a call went unanswered {} ago)", row.presence, age(*row.wake_failed_at));
    if (row.presence_since && row.presence == "STALE")
        return fmt::format("{} (no heartbeat for {})", row.presence, age(*row.presence_since));
    return row.presence;
}

std::string parts_cell(const MachineRow& row) {
    std::string out;
    for (const remote::MachineRegistration& reg : row.registrations) {
        if (!out.empty()) out += " + ";
        std::string planes;
        for (const std::string& p : reg.planes) planes += (planes.empty() ? "" : ",") + p;
        out += fmt::format("{}:{}", reg.kind, planes.empty() ? "no planes" : planes);
        if (to_lower_ascii(reg.presence) != to_lower_ascii(row.presence)) out += fmt::format("({})", reg.presence);
    }
    return out;
}

std::string machine_list_text(const std::vector<MachineRow>& rows, std::string_view workspace, uint64_t now) {
    if (rows.empty())
        return fmt::format("no machines in {} — start a daemon with `tarn machine start --daemon`\n", workspace);
    std::vector<std::vector<std::string>> table{{"MACHINE", "VERSION", "BUILD", "PRESENCE", "SERVICE ID", "PARTS"}};
    size_t other_version = 0, attached = 0;
    for (const MachineRow& r : rows) {
        const Json* inventory = json_obj(r.config, "inventory");
        std::string label = remote::machine_short_name(r.service_id) + (r.attached ? " (attached)" : "");
        table.push_back({label, version_cell(inventory), build_cell(inventory), presence_cell(r, now), r.service_id,
                         parts_cell(r)});
        if (inventory && inventory->is_object())
            if (auto v = json_str(*inventory, "version"); v && *v != buildinfo::version) ++other_version;
        if (r.attached) ++attached;
    }
    std::string out = render_table(table);
    if (other_version > 0) {
        const bool one = other_version == 1;
        out += fmt::format(
            "VERSION — {} {} above {} something other than this build's ({}).\nA VERSION GAP IS NOT EVIDENCE THE "
            "MACHINE WILL CLOSE IT: a daemon whose compiled-in\nrelease key no longer matches the published catalog "
            "can never install another release,\nand it reports the same kind of version number as one that updates "
            "tonight. This listing\nreads the roster, which carries no anchors, so it cannot tell the two apart — run\n"
            "`tarn fleet status` for the UPDATE column, which asks each machine itself.\n",
            other_version, one ? "machine" : "machines", one ? "reports" : "report", buildinfo::version);
    }
    if (attached > 0) {
        const std::string subject =
            attached == 1 ? "1 computer above is" : fmt::format("{} computers above are", attached);
        out += fmt::format(
            "\n(attached) — {} not this workspace's.\n{} belongs to the person who runs it; its owner can see what runs "
            "here and can detach\nthis workspace at any time, without asking, and anything done on it happens on "
            "someone\nelse's hardware.\n",
            subject, attached == 1 ? "It" : "Each");
    }
    return out;
}

ExecOutcome exec_outcome_of(const Result<Json>& answer) {
    ExecOutcome o;
    if (!answer) {
        o.error = answer.error().message;
        return o;
    }
    const Json& r = *answer;
    if (r.is_object()) {
        if (auto it = r.find("exitCode"); it != r.end() && it->is_number_integer()) o.exit_code = it->get<int64_t>();
        o.out = json_str(r, "stdout").value_or("");
        o.err = json_str(r, "stderr").value_or("");
    }
    return o;
}

std::string exec_block_text(std::string_view machine_id, std::string_view label, const ExecOutcome& o) {
    const std::string status = o.error ? "UNREACHABLE" : fmt::format("exit={}", o.exit_code);
    std::string out = fmt::format("\n########## {}  ({})  {}\n", machine_id, label, status);
    const std::string_view so = o.error ? std::string_view{} : trim_end(o.out);
    const std::string_view se = trim_end(o.error ? std::string_view(*o.error) : std::string_view(o.err));
    if (!so.empty()) out += fmt::format("{}\n", so);
    size_t start = 0;
    while (!se.empty() && start <= se.size()) {
        size_t end = se.find('\n', start);
        if (end == std::string_view::npos) end = se.size();
        out += fmt::format("stderr: {}\n", se.substr(start, end - start));
        start = end + 1;
    }
    if (so.empty() && se.empty()) out += "(no output)\n";
    return out;
}

std::string exec_excerpt(const ExecOutcome& o) {
    if (o.error) return std::string(utf8_prefix(*o.error, 60));
    std::string_view so = trim(o.out);
    std::string text;
    if (!so.empty()) {
        size_t nl = so.rfind('\n');
        text = std::string(nl == std::string_view::npos ? so : so.substr(nl + 1));
    } else {
        text = last_chars(trim(o.err), 200);
    }
    return std::string(utf8_prefix(collapse_space(text), 60));
}

bool machine_filter_matches(std::string_view service_id, std::string_view filter) {
    const std::string f = to_lower_ascii(trim(filter));
    if (f.empty()) return false;
    const std::string id = to_lower_ascii(service_id);
    return id == f || to_lower_ascii(remote::machine_short_name(service_id)).find(f) != std::string::npos;
}

namespace {

std::string pad(std::string_view s, size_t width) {
    std::string out(s);
    const size_t w = utf8_length(s);
    if (w < width) out.append(width - w, ' ');
    return out;
}

// The chosen machine's row among the roster's.
struct Chosen {
    remote::CredsAndWs cw;
    std::vector<MachineRow> rows;
    std::string service_id;
};

asio::awaitable<Result<Chosen>> choose_machine(std::optional<std::string> name) {
    auto cw = co_await remote::creds_and_ws();
    if (!cw) co_return fail(cw.error());
    auto rows = co_await remote::discover_machine_rows(cw->creds, cw->workspace);
    if (!rows) co_return fail(rows.error());
    auto picked = remote::pick_machine(entries_of(*rows), std::move(name));
    if (!picked) co_return fail(picked.error());
    co_return Chosen{std::move(*cw), std::move(*rows), std::move(*picked)};
}

asio::awaitable<Result<uint32_t>> run_list(const std::vector<std::string>& words) {
    const ParsedArgs args = parse_cli_args(words);
    auto cw = co_await remote::creds_and_ws();
    if (!cw) co_return fail(cw.error());
    auto rows = co_await remote::discover_machine_rows(cw->creds, cw->workspace);
    if (!rows) co_return fail(rows.error());
    std::string text;
    if (args_has_flag(args.flags, "json")) {
        Json arr = Json::array();
        for (const MachineRow& r : *rows) {
            Json o = Json::object();
            o["service_id"] = r.service_id;
            o["machine"] = remote::machine_short_name(r.service_id);
            o["presence"] = r.presence;
            o["attached"] = r.attached;
            o["wakeFailedAt"] = r.wake_failed_at ? Json(*r.wake_failed_at) : Json(nullptr);
            o["presenceSince"] = r.presence_since ? Json(*r.presence_since) : Json(nullptr);
            const Json* inventory = member(r.config, "inventory");
            o["inventory"] = inventory ? *inventory : Json(nullptr);
            Json parts = Json::array();
            for (const auto& reg : r.registrations)
                parts.push_back({{"serviceId", reg.service_id},
                                 {"impl", reg.kind},
                                 {"presence", reg.presence},
                                 {"planes", reg.planes}});
            o["parts"] = std::move(parts);
            arr.push_back(std::move(o));
        }
        text = json_pretty(arr) + "\n";
    } else {
        text = machine_list_text(*rows, cw->workspace, now_ms());
    }
    if (!put_out(text)) co_return fail("could not write to standard output");
    co_return 0u;
}

asio::awaitable<Result<uint32_t>> run_exec_one(const ExecArgs& a) {
    auto chosen = co_await choose_machine(a.machine);
    if (!chosen) co_return fail(chosen.error());
    std::optional<std::string> key;
    for (const MachineRow& r : chosen->rows)
        if (r.service_id == chosen->service_id) key = device_key_of(r);
    auto caller = co_await remote::mesh_caller_for(chosen->cw.creds, chosen->cw.workspace);
    if (!caller) co_return fail(caller.error());
    auto reply = co_await mesh::mesh_call(*caller, chosen->service_id, "bash", bash_args(a.command, a.cwd), key);
    if (!reply) co_return fail(reply.error());
    const Json& r = *reply;
    const Json* code = member(r, "exitCode");
    const bool has_code = code && code->is_number_integer();
    auto so = json_str(r, "stdout");
    auto se = json_str(r, "stderr");
    if (a.json) {
        Json o = Json::object();
        o["serviceId"] = chosen->service_id;
        o["exitCode"] = code ? *code : Json(nullptr);
        o["stdout"] = so.value_or("");
        o["stderr"] = se.value_or("");
        if (!put_out(json_pretty(o) + "\n")) co_return fail("could not write to standard output");
    } else {
        if (so && !put_out(*so)) co_return fail("could not write to standard output");
        if (se) write_err(*se);
    }
    if (!has_code && !so && !se)
        co_return failf("{}: bash returned no stdout, stderr or exitCode — cannot tell whether the command ran",
                        chosen->service_id);
    if (has_code && code->get<int64_t>() != 0) co_return static_cast<uint32_t>(code->get<int64_t>() & 0xFF);
    co_return 0u;
}

asio::awaitable<Result<uint32_t>> run_run(const std::vector<std::string>& after) {
    auto a = run_args_parse(after);
    if (!a) co_return fail(a.error());
    auto cw = co_await remote::creds_and_ws();
    if (!cw) co_return fail(cw.error());
    auto services = co_await remote::discover_machine_services(cw->creds, cw->workspace);
    if (!services) co_return fail(services.error());
    auto picked = remote::pick_machine(*services, a->machine);
    if (!picked) co_return fail(picked.error());
    remote::RemoteExecOptions o;
    o.work_dir = a->cwd;
    o.allow_list = a->allow;
    o.max_secs = a->max_secs;
    o.idempotency_key = a->idempotency_key;
    // Its texts name this command; it has no --allow-truncated, so a cut is said, never advised.
    o.caller = "tarn machine run";
    // A named target: g++ 12 copies a braced temporary into a coroutine's frame byte for byte.
    remote::HostTarget target{*picked, *picked, "unknown"};
    auto ran = co_await remote::remote_exec_run(cw->creds, cw->workspace, a->command, std::move(target), std::move(o),
                                                false);
    if (!ran) {
        if (plat::stdout_reader_gone(ran.error())) co_return plat::kStdoutReaderGoneStatus;
        // The status tells a script whether the outcome is unknown, output was lost, or nothing ran.
        write_err(fmt::format("error: {}\n", ran.error().message));
        co_return static_cast<uint32_t>(remote::remote_exit_code(ran.error().message));
    }
    co_return static_cast<uint32_t>(ran->exit_code & 0xFF);
}

asio::awaitable<Result<uint32_t>> run_exec(const std::vector<std::string>& after) {
    auto a = exec_args_parse(after);
    if (!a) co_return fail(a.error());
    if (a->all) {
        FanoutRequest req;
        req.command = a->command;
        req.cwd = a->cwd;
        req.json = a->json;
        co_return co_await machine_exec_fanout(std::move(req));
    }
    co_return co_await run_exec_one(*a);
}

asio::awaitable<Result<uint32_t>> run_ls(const std::vector<std::string>& after) {
    const LsArgs a = ls_args_parse(after);
    auto chosen = co_await choose_machine(a.machine);
    if (!chosen) co_return fail(chosen.error());
    Json args = Json::array();
    args.push_back(ls_command_line(a));
    std::string method = "bash";
    auto reply = co_await remote::call_service(chosen->cw.creds, chosen->cw.workspace, chosen->service_id,
                                               std::move(method), std::move(args));
    if (!reply) co_return fail(reply.error());
    const std::string shown = a.path.value_or(".");
    if (const Json* code = member(*reply, "exitCode"); code && code->is_number_integer() && code->get<int64_t>() != 0) {
        std::string why(trim(json_str(*reply, "stderr").value_or("")));
        if (why.empty()) why = fmt::format("could not list {}", shown);
        co_return fail(why);
    }
    if (!put_out(ls_listing_text(shown, json_str(*reply, "stdout").value_or(""))))
        co_return fail("could not write to standard output");
    co_return 0u;
}

// "3d 0h", "59m", "1h": a second count as the credential line writes it.
std::string duration_label(uint64_t s) {
    if (s >= 86'400) return fmt::format("{}d {}h", s / 86'400, (s % 86'400) / 3'600);
    if (s % 86'400 < 3'600) return fmt::format("{}m", (s % 3'600) / 60);
    return fmt::format("{}h", s / 3'600);
}

asio::awaitable<Result<uint32_t>> run_info(const std::vector<std::string>& words) {
    const ParsedArgs args = parse_cli_args(words);
    std::optional<std::string> name = args_value_of(args.flags, "machine");
    if (!name) name = args_value_of(args.flags, "m");
    auto chosen = co_await choose_machine(name);
    if (!chosen) co_return fail(chosen.error());
    auto reply = co_await remote::call_service_retrying(chosen->cw.creds, chosen->cw.workspace, chosen->service_id,
                                                        "getMachineInfo", Json::array());
    if (!reply) co_return fail(reply.error());
    auto sessions = co_await remote::list_sessions_paged(chosen->cw.creds, chosen->cw.workspace, chosen->service_id);
    if (!sessions) co_return fail(sessions.error());
    const Json& r = *reply;
    const Json* md = member(r, "metadata");
    const Json meta = md && md->is_object() ? *md : Json::object();
    const Json* ds = member(r, "daemonState");
    std::string out = fmt::format("Machine: {}\n", json_str(r, "machineId").value_or("unknown"));
    auto host = json_str(meta, "host");
    if (!host) host = json_str(meta, "hostname");
    if (host) out += fmt::format("Host:    {}\n", *host);
    const Json* inventory = json_obj(meta, "inventory");
    auto os = json_str(meta, "os");
    if (!os) os = json_str(meta, "platform");
    if (os) {
        std::optional<std::string> arch = inventory ? json_str(*inventory, "arch") : std::nullopt;
        if (!arch) arch = json_str(meta, "arch");
        out += fmt::format("OS:      {} {}\n", *os, arch.value_or(""));
    }
    if (inventory) {
        out += fmt::format("Version: {}", version_cell(inventory));
        if (auto c = json_str(*inventory, "commit"); c && !c->empty()) out += fmt::format(" ({})", c->substr(0, 12));
        if (auto b = json_u64(*inventory, "cohortBucket")) out += fmt::format("  cohort {}/{}", *b, 1000);
        if (auto e = json_str(*inventory, "channelError")) out += fmt::format("\n         ⚠ {}", *e);
        out += "\n";
    } else {
        out += fmt::format("Version: {} (this daemon does not report its version — upgrade it to see one)\n",
                           version_cell(nullptr));
    }
    if (const Json* cred = member(meta, "credentialExpiresInS"); cred && cred->is_number_integer()) {
        const int64_t s = cred->get<int64_t>();
        if (s < 1)
            out += fmt::format("Credential: EXPIRED {} ago — this machine cannot authenticate until it is renewed\n",
                               duration_label(uint64_t(-s)));
        else if (s >= 259'201)
            out += fmt::format("Credential: valid for {}\n", duration_label(uint64_t(s)));
        else
            out += fmt::format("Credential: expires in {} — renew it before it lapses\n", duration_label(uint64_t(s)));
    }
    out += fmt::format("Status:  {}\n", ds ? json_str(*ds, "status").value_or("unknown") : "unknown");
    if (const Json* iso = member(meta, "isolationCapabilities")) {
        std::string available;
        if (const Json* a = json_arr(*iso, "available"))
            for (const Json& e : *a)
                if (e.is_string()) available += (available.empty() ? "" : ", ") + e.get<std::string>();
        out += fmt::format("Isolation: {} (preferred: {})\n", available.empty() ? "none" : available,
                           json_str(*iso, "preferred").value_or("none"));
    }
    out += fmt::format("\nSessions: {} active\n", sessions->size());
    std::string org;
    if (const Json* hosting = json_obj(meta, "hosting")) org = std::string(trim(json_str(*hosting, "org").value_or("")));
    out += org.empty() ? "Hosting: nobody else may create a machine here (`tarn provider org <slug>` to share it)\n"
                       : fmt::format("Hosting: shared with the {} organization — its members may build their own "
                                     "machine here\n",
                                     org);
    if (!put_out(out)) co_return fail("could not write to standard output");
    co_return 0u;
}

std::string forget_warning(const std::string& label, bool online) {
    std::string first = fmt::format(
        "This only removes \"{}\" from the workspace list. Nothing on the computer itself changes — no files are "
        "removed, no sessions are ended, and nothing running there is stopped. Connect it again any time with `tarn "
        "machine start --daemon` on that computer.",
        label);
    if (!online) return first;
    return fmt::format(
        "\"{}\" is online right now, and its daemon is what puts it in this list. Forget it and the machine goes quiet "
        "— nobody can reach it — until that daemon next reconnects, and then it registers again and reappears. There "
        "is no saying when. Stop the daemon over there first if you want it to stay gone.\n{}",
        label, first);
}

// The sessions the registry places on `label`, archived one at a time in ascending id order.
asio::awaitable<void> forgotten_machine_sessions_archive(const remote::CredsAndWs& cw, std::string label) {
    auto registry = co_await client::doc_read_within(cw.creds, cw.workspace, "tarnkit-sessions", "the session registry");
    std::optional<std::string> registry_error;
    if (!registry) registry_error = registry.error().message;
    else if (registry->is_null()) *registry = Json::object();
    if (!registry_error && !registry->is_object()) registry_error = "the session registry is not an object";
    if (registry_error) {
        put_out(fmt::format("⚠ could not archive its sessions — {}\n  They are still listed. Retry with: tarn session "
                              "archive --orphaned --archive-unclaimed\n",
                              *registry_error));
        co_return;
    }
    std::vector<std::string> ids;
    for (auto it = registry->begin(); it != registry->end(); ++it) {
        const Json* s = json_obj(it.value(), "s");
        if (s && json_str(*s, "machineId") == label) ids.push_back(it.key());
    }
    std::ranges::sort(ids);
    if (ids.empty()) {
        put_out("It had no sessions in this workspace, so nothing was archived.\n");
        co_return;
    }
    size_t archived = 0, failed = 0;
    for (const std::string& id : ids) {
        auto done = co_await client::archive_session_records(cw.creds, cw.workspace, id);
        if (!done) {
            write_err(fmt::format("{}: archive failed: {}\n", id, done.error().message));
            ++failed;
        } else {
            ++archived;
        }
    }
    if (failed == 0)
        put_out(fmt::format("Archived {} session(s) that lived on it, so they stop appearing in your lists.\n",
                              archived));
    else
        put_out(fmt::format("Archived {} session(s); {} could NOT be archived (named above) and are still listed.\n",
                              archived, failed));
    put_out(fmt::format(
        "  ⚠ One-way for now: unarchiving goes through the host, so they come back only if {} is re-enrolled.\n",
        label));
}

asio::awaitable<Result<uint32_t>> run_forget(const std::vector<std::string>& words) {
    const ParsedArgs args = parse_cli_args(words);
    const std::string name = args.positionals.size() > 1 ? args.positionals[1] : "";
    if (name.empty()) co_return fail("usage: tarn machine forget <machine> [--yes]   (`tarn machine list` names them)");
    auto cw = co_await remote::creds_and_ws();
    if (!cw) co_return fail(cw.error());
    auto services = co_await remote::discover_machine_services(cw->creds, cw->workspace);
    if (!services) co_return fail(services.error());
    auto picked = remote::pick_machine(*services, name);
    if (!picked) co_return fail(picked.error());
    const std::string label = remote::machine_short_name(*picked);
    const bool online = std::ranges::any_of(
        *services, [&](const RosterEntry& e) { return e.first == *picked && e.second == "PRESENT"; });
    const std::string warning = forget_warning(label, online);
    if (!args_has_flag(args.flags, "yes")) {
        if (::isatty(STDIN_FILENO) != 1)
            co_return failf("refusing to forget {0} without confirmation.\n{1}\nIf you meant it: tarn machine forget {0} "
                            "--yes",
                            label, warning);
        write_err(warning + "\nType the machine name to confirm: ");
        std::string line;
        if (!std::getline(std::cin, line)) co_return fail("could not read the confirmation from standard input");
        if (trim(line) != label) co_return fail("forget cancelled (the name did not match)");
    }
    auto link = co_await mesh::mesh_connect(std::chrono::seconds(15), mesh::mesh_ws_url(cw->creds.server, cw->workspace),
                                            std::make_shared<mesh::LinkEnded>(), cw->creds.token, nullptr);
    if (!link) co_return fail(link.error());
    if (auto gone = co_await mesh::mesh_unregister(*link, *picked); !gone) co_return fail(gone.error());
    link->reset();
    put_out(fmt::format("Forgot \"{}\" — removed from {}. Nothing on that computer changed.\n", label, cw->workspace));
    if (online) {
        put_out("It is still running, so it will reappear when its daemon next reconnects.\nIts sessions were left "
                  "alone for that reason — re-run after it is gone for good.\n");
        co_return 0u;
    }
    co_await forgotten_machine_sessions_archive(*cw, label);
    co_return 0u;
}

asio::awaitable<Result<uint32_t>> run_notify(const std::vector<std::string>& after) {
    const ParsedArgs args = parse_cli_args(after);
    if (args.positionals.empty()) co_return fail("Usage: tarn machine notify <message> [--level info|warning|error]");
    const std::string message = args.positionals.front();
    const std::string level = args_value_of(args.flags, "level").value_or("info");
    const char* machine = std::getenv("TARNKIT_MACHINE_ID");
    Json data = Json::object();
    data["machineId"] = machine ? Json(machine) : Json(nullptr);
    data["message"] = message;
    data["level"] = level;
    data["timestamp"] = now_ms();
    Json event = {{"type", "tarnkit:machine-notify"}, {"data", std::move(data)}};
    if (auto sent = co_await mesh::mesh_publish("event:broadcast", std::move(event)); !sent) co_return fail(sent.error());
    put_out(fmt::format("Machine notification sent [{}]: {}\n", level, message));
    co_return 0u;
}

}  // namespace

std::optional<size_t> table_width_budget() {
    if (const char* env = std::getenv("COLUMNS")) {
        const auto n = parse_u64_decimal(trim(env));
        if (n && *n > 0 && *n <= 100'000) return size_t(*n);
    }
    struct winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return size_t(ws.ws_col);
    return std::nullopt;
}

FittedTable fit_fleet_table(const std::vector<std::vector<std::string>>& rows, std::optional<size_t> budget) {
    FittedTable out;
    if (rows.empty()) return out;
    const size_t cols = rows.front().size();
    std::vector<size_t> width(cols, 0), title(cols, 0);
    for (size_t c = 0; c < cols; ++c) title[c] = utf8_length(rows.front()[c]);
    for (const auto& row : rows)
        for (size_t c = 0; c < cols && c < row.size(); ++c) width[c] = std::max(width[c], utf8_length(row[c]));
    const size_t gaps = cols > 0 ? 2 * (cols - 1) : 0;
    auto total = [&] {
        size_t t = gaps;
        for (size_t w : width) t += w;
        return t;
    };
    while (budget && total() > *budget) {
        std::optional<size_t> widest;
        for (size_t c = 0; c < cols; ++c)
            if (width[c] > title[c] && (!widest || width[c] > width[*widest])) widest = c;
        if (!widest) break;
        --width[*widest];
    }
    for (size_t r = 0; r < rows.size(); ++r) {
        std::string line;
        for (size_t c = 0; c < cols; ++c) {
            std::string cell = c < rows[r].size() ? rows[r][c] : "";
            if (utf8_length(cell) > width[c]) {
                cell = utf8_clip(cell, std::max<size_t>(width[c], 1));
                out.cut.emplace_back(r, c);
            }
            line += c + 1 < cols ? pad(cell, width[c] + 2) : cell;
        }
        out.text += line + "\n";
    }
    return out;
}

namespace {

// The first line of a probe's answer, or "unknown"; notes are its error output.
struct Probe {
    std::string answer = "unknown";
    std::vector<std::string> notes;
};

asio::awaitable<Probe> probe_machine_command(mesh::MeshCaller& caller, const remote::CredsAndWs& cw,
                                             std::string service_id, std::optional<std::string> key,
                                             std::string command) {
    Probe p;
    Json args = Json::array();
    args.push_back(command);
    auto answer = co_await mesh::mesh_call(caller, service_id, "bash", std::move(args), key);
    if (answer) {
        const std::string stdout_text = json_str(*answer, "stdout").value_or("");
        std::string_view out = trim(stdout_text);
        std::string_view first = out.substr(0, out.find('\n'));
        if (!trim(first).empty()) {
            p.answer = std::string(trim(first));
            co_return p;
        }
        if (auto err = collapse_space(json_str(*answer, "stderr").value_or("")); !err.empty()) p.notes.push_back(err);
    }
    // No answer yet: the run plane is the second route to the same shell.
    auto second = co_await remote::remote_exec_for_caller(cw.creds, cw.workspace, service_id, command, 25);
    std::string err = collapse_space(second.stderr_text);
    // A run that failed outright has no output of its own; the mesh error then says why.
    if (err.empty() && !answer) err = collapse_space(answer.error().message);
    if (!err.empty() && (p.notes.empty() || p.notes.back() != err)) p.notes.push_back(err);
    if (second.first_line) p.answer = *second.first_line;
    co_return p;
}

struct UpdateCounts {
    size_t stranded = 0, dash = 0, unknown = 0;
};

std::string machine_word(size_t n) { return n == 1 ? "machine" : "machines"; }

}  // namespace

asio::awaitable<Result<uint32_t>> machine_list_report() {
    auto cw = co_await remote::creds_and_ws();
    if (!cw) co_return fail(cw.error());
    auto rows = co_await remote::discover_machine_rows(cw->creds, cw->workspace);
    if (!rows) co_return fail(rows.error());
    if (rows->empty()) {
        put_out("No machines found.\n");
        co_return 0u;
    }
    auto caller = co_await remote::mesh_caller_for(cw->creds, cw->workspace);
    if (!caller) co_return fail(caller.error());
    std::set<std::string> ids;
    for (const MachineRow& r : *rows) ids.insert(r.service_id);

    std::vector<std::vector<std::string>> table{
        {"MACHINE ID", "LABEL", "CLAUDE", "TARNKIT", "UPDATE", "CRED", "SKILLS", "CLAUDE-AUTH", "STATUS"}};
    std::vector<std::string> row_ids, warnings;
    std::map<std::string, std::string> rescue;
    UpdateCounts counts;
    size_t machines = 0;
    auto warn = [&](std::string line) {
        if (std::ranges::find(warnings, line) == warnings.end()) warnings.push_back(std::move(line));
    };
    auto door = [](bool answered) { return std::string(answered ? "rescue door OPEN" : "rescue door closed"); };
    for (const MachineRow& r : *rows) {
        const std::optional<std::string> key = device_key_of(r);
        auto info = co_await remote::call_service_retrying(cw->creds, cw->workspace, r.service_id, "getMachineInfo",
                                                           Json::array());
        if (r.service_id.ends_with("-rescue")) {
            const std::string base = r.service_id.substr(0, r.service_id.size() - 7);
            if (ids.contains(base)) {
                rescue[base] = door(info.has_value());
                continue;
            }
        }
        ++machines;
        for (const auto& reg : r.registrations)
            if (reg.kind == "keplard" && reg.service_id != r.service_id) {
                auto k = co_await remote::call_service_retrying(cw->creds, cw->workspace, reg.service_id,
                                                                "getMachineInfo", Json::array());
                rescue[r.service_id] = door(k.has_value());
                break;
            }
        std::vector<std::string> cells(9);
        if (info) {
            cells[0] = json_str(*info, "machineId").value_or(r.service_id);
            cells[1] = remote::machine_display_name(*info);
            const Json* ds = member(*info, "daemonState");
            cells[8] = ds ? json_str(*ds, "status").value_or("unknown") : "unknown";
        } else {
            cells[0] = r.service_id;
            cells[1] = "-";
            cells[8] = fmt::format("fail: {}", info.error().message);
        }
        const Json meta = info && member(*info, "metadata") ? *member(*info, "metadata") : Json::object();
        if (json_str(meta, "kind") == "do-pi") {
            cells[2] = cells[6] = cells[7] = cells[4] = "n/a";
            cells[3] = json_str(meta, "version").value_or("unknown");
        } else {
            const std::pair<std::string_view, std::string_view> probes[] = {
                {"claude --version", "claude --version 2>/dev/null || echo unknown"},
                {"tarn --version", "tarn --version 2>/dev/null || echo unknown"},
                {"skills status", "tarn skills status 2>/dev/null | awk '/^skills/{print $2\" \"$4}' || true"},
                {"claude-auth", "tarn skills status 2>/dev/null | sed -n 's/^claude-auth *//p' || true"},
            };
            std::string answers[4];
            for (size_t i = 0; i < 4; ++i) {
                Probe p = co_await probe_machine_command(*caller, *cw, r.service_id, key, std::string(probes[i].second));
                for (const std::string& n : p.notes) warn(fmt::format("{}: {}: {}", cells[0], probes[i].first, n));
                answers[i] = std::move(p.answer);
            }
            cells[2] = answers[0];
            std::string tarn_version = answers[1];
            if (tarn_version.starts_with("tarn version: ")) tarn_version.erase(0, 14);
            cells[3] = tarn_version;
            auto dashed = [](const std::string& v) {
                return trim(v).empty() || v.find("unknown") != std::string::npos ? std::string("-") : v;
            };
            cells[6] = dashed(answers[2]);
            cells[7] = dashed(answers[3]);
            auto update = co_await remote::call_service_retrying(cw->creds, cw->workspace, r.service_id,
                                                                 "getUpdateState", Json::array());
            if (!update) {
                cells[4] = "unknown";
                ++counts.unknown;
            } else if (!member(*update, "pinnedKeys")) {
                cells[4] = "-";
                ++counts.dash;
            } else if (const Json* stranded = json_obj(*update, "stranded")) {
                cells[4] = fmt::format("STRANDED ({})", json_str(*stranded, "cause").value_or("unknown"));
                ++counts.stranded;
                warn(fmt::format("{}: {}", cells[0], json_str(*stranded, "detail").value_or("")));
                warn(fmt::format("{}: REMEDY: {}", cells[0], json_str(*stranded, "remedy").value_or("")));
            } else {
                cells[4] = "ok";
            }
        }
        cells[5] = "-";
        if (const Json* cred = member(meta, "credentialExpiresInS"); info && cred && cred->is_number_integer()) {
            const int64_t s = cred->get<int64_t>();
            cells[5] = s < 1           ? "EXPIRED"
                       : s >= 86'400   ? fmt::format("{}d", s / 86'400)
                       : s >= 3'600    ? fmt::format("{}h", s / 3'600)
                                       : fmt::format("{}m", s / 60);
        }
        row_ids.push_back(r.service_id);
        table.push_back(std::move(cells));
    }
    for (size_t i = 0; i < row_ids.size(); ++i)
        if (auto it = rescue.find(row_ids[i]); it != rescue.end()) {
            table[i + 1][8] = fmt::format("{} · {}", table[i + 1][8], it->second);
            rescue.erase(it);
        }
    for (const auto& [id, text] : rescue) warn(fmt::format("{}: {}, but that machine produced no row of its own", id, text));

    const FittedTable fitted = fit_fleet_table(table, table_width_budget());
    std::string out = fitted.text + fmt::format("\n{} machine(s).\n", machines);
    std::vector<std::string> paragraphs;
    if (counts.stranded)
        paragraphs.push_back(fmt::format(
            "STRANDED = {} {} above {} off the release plane and\nCANNOT RECOVER BY WAITING: the trust anchor is "
            "compiled in, so a daemon pinning the\nwrong release key cannot verify the catalog that would fix it. `tarn "
            "update` cannot\nhelp there. Each machine's own remedy is printed below the grid.",
            counts.stranded, machine_word(counts.stranded), counts.stranded == 1 ? "is" : "are"));
    if (counts.dash)
        paragraphs.push_back(fmt::format(
            "- (UPDATE) = {} {} above {} running a daemon too OLD to report\nwhich release keys it pins, so this view "
            "CANNOT TELL whether it is stranded. That is\nnot a clean bill of health — roll it (`tarn update`, or `tarn "
            "machine swap` for an\nunreleased build) and ask again.",
            counts.dash, machine_word(counts.dash), counts.dash == 1 ? "is" : "are"));
    if (counts.unknown)
        paragraphs.push_back(fmt::format(
            "unknown (UPDATE) = {} {} above did not answer `getUpdateState`\nat all, so nothing here says whether it "
            "can update. Unread, not healthy.",
            counts.unknown, machine_word(counts.unknown)));
    for (size_t i = 0; i < paragraphs.size(); ++i) out += paragraphs[i] + "\n";
    bool any_na = false;
    for (size_t i = 1; i < table.size(); ++i)
        any_na = any_na || std::ranges::find(table[i], "n/a") != table[i].end();
    if (any_na)
        out += "n/a = this machine has no host-level shell and no `claude` CLI — it IS the deployed worker, so its "
               "TARNKIT cell is that build. Nothing to install or update there.\n";
    for (const auto& [r, c] : fitted.cut)
        if (r > 0) out += fmt::format("  {} · {}: {}\n", table[r][0], table[0][c], table[r][c]);
    for (const std::string& w : warnings) out += fmt::format("  {}\n", w);
    if (!put_out(out)) co_return fail("could not write to standard output");
    co_return 0u;
}

namespace {

using IdentityChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, remote::FanoutAnswer)>;

// Hands each machine's identity on as the fan-out gives it; the channel holds them all, so the
// fan-out never waits for the runs. Should the fan-out end early, each machine left gets an
// error in its place (closing the channel would drop the identities it still holds).
asio::awaitable<void> hand_on_identities(std::shared_ptr<remote::Fanout> fanout, std::shared_ptr<IdentityChannel> out,
                                         size_t machines) {
    size_t handed = 0;
    while (auto answer = co_await fanout->next()) {
        out->try_send(boost::system::error_code{}, std::move(*answer));
        ++handed;
    }
    for (; handed < machines; ++handed)
        out->try_send(asio::experimental::error::channel_cancelled, remote::FanoutAnswer{});
}

using DialChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Result<mesh::MeshCaller>)>;

asio::awaitable<void> dial_mesh(Credentials creds, std::string workspace, std::shared_ptr<DialChannel> out) {
    out->try_send(boost::system::error_code{}, co_await remote::mesh_caller_for(std::move(creds), std::move(workspace)));
}

struct MachinesRun {
    FanoutRequest req;
    remote::CredsAndWs cw;
    std::vector<MachineRow> rows;
    std::shared_ptr<IdentityChannel> identities;
    mesh::MeshCaller caller;
};

// The fan-out once the link is up: the identities as they come in, the machines one at a time.
asio::awaitable<Result<uint32_t>> run_machines(MachinesRun& run) {
    const FanoutRequest& req = run.req;
    const std::vector<MachineRow>& rows = run.rows;
    auto& identities = run.identities;
    std::vector<std::pair<std::string, std::string>> ids;  // (machine id, label), in roster order
    auto keep_identity = [&](boost::system::error_code ec, remote::FanoutAnswer answer) {
        std::string id = rows[ids.size()].service_id, label = "-";
        if (!ec && answer.result && !answer.result->empty()) {
            const Json& info = answer.result->front();
            if (auto m = json_str(info, "machineId"); m && !m->empty()) id = *m;
            label = remote::machine_display_name(info);
        }
        ids.emplace_back(std::move(id), std::move(label));
    };
    // An identity already in is taken at once, without a hand-over through the I/O context.
    auto take_identity = [&]() -> asio::awaitable<void> {
        if (identities->try_receive(keep_identity)) co_return;
        auto [ec, answer] = co_await identities->async_receive(as_tuple);
        keep_identity(ec, std::move(answer));
    };
    // The table's header is as wide as every identity; the other layouts need only the machine's
    // own before it runs.
    const bool exec_layout = req.titles[2] == "EXIT";
    const bool header = !exec_layout && !req.json;
    if (header)
        while (ids.size() < rows.size()) co_await take_identity();
    size_t w0 = utf8_length(req.titles[0]), w1 = utf8_length(req.titles[1]);
    for (const auto& [id, label] : ids) {
        w0 = std::max(w0, utf8_length(id));
        w1 = std::max(w1, utf8_length(label));
    }
    auto line = [&](std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
        return fmt::format("{} {} {} {}\n", pad(a, w0), pad(b, w1), pad(c, 6), d);
    };
    if (header)
        if (auto wrote = plat::write_standard_output(line(req.titles[0], req.titles[1], req.titles[2], req.titles[3]));
            !wrote)
            co_return fail(wrote.error());

    Json records = Json::array();
    size_t good = 0;
    const auto link = co_await asio::this_coro::executor;
    auto seal = [&](size_t i) {
        return mesh::mesh_call_seal(run.caller, rows[i].service_id, "bash", bash_args(req.command, req.cwd),
                                    device_key_of(rows[i]));
    };
    // Queued behind what the call before it set going on the link (its write), so that the call
    // goes out first and this sealing fills its wait for the answer.
    auto seal_behind = [&](size_t i) -> asio::awaitable<Result<mesh::SealedCall>> {
        co_await asio::post(link, asio::use_awaitable);
        co_return co_await seal(i);
    };
    std::optional<Result<mesh::SealedCall>> sealed_next;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i == ids.size()) co_await take_identity();
        if (!sealed_next) sealed_next = co_await seal(i);
        Result<mesh::SealedCall> sealed = std::move(*sealed_next);
        sealed_next.reset();
        Result<Json> answer = fail("not sent");
        if (!sealed) {
            answer = fail(sealed.error());
        } else if (i + 1 < rows.size() &&
                   mesh::mesh_call_seals_alone(run.caller, rows[i + 1].service_id, device_key_of(rows[i + 1]))) {
            // The next machine's call is sealed while this one is out: its key wrap is off the
            // path from one answer to the next call. Nothing of it is sent before its turn.
            auto [order, send_thrown, got, seal_thrown, next] =
                co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(link, mesh::mesh_call_send(run.caller, std::move(*sealed)), asio::deferred),
                    asio::co_spawn(link, seal_behind(i + 1), asio::deferred))
                    .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
            if (send_thrown) std::rethrow_exception(send_thrown);
            if (seal_thrown) std::rethrow_exception(seal_thrown);
            answer = std::move(got);
            sealed_next = std::move(next);
        } else {
            answer = co_await mesh::mesh_call_send(run.caller, std::move(*sealed));
        }
        ExecOutcome o = exec_outcome_of(answer);
        if (!answer) {
            // The single second chance: the same command through the run plane.
            auto second = co_await remote::remote_exec_for_caller(run.cw.creds, run.cw.workspace, rows[i].service_id,
                                                                  req.command, 240, req.cwd);
            if (second.exit_code) {
                o = ExecOutcome{std::nullopt, *second.exit_code, std::move(second.stdout_text),
                                std::move(second.stderr_text)};
            } else if (second.error) {
                o.error = fmt::format("{}; the run plane added: {}", *o.error, collapse_space(*second.error));
            }
        }
        if (!o.failed()) ++good;
        const auto& [id, label] = ids[i];
        if (req.json) {
            Json rec = Json::object();
            rec["serviceId"] = rows[i].service_id;
            rec["machineId"] = id;
            rec["label"] = label;
            rec["exitCode"] = o.error ? Json(nullptr) : Json(o.exit_code);
            rec["stdout"] = o.error ? "" : o.out;
            rec["stderr"] = o.error ? "" : o.err;
            rec["error"] = o.error ? Json(*o.error) : Json(nullptr);
            records.push_back(std::move(rec));
        } else {
            // A machine's output that cannot be shown ends the fan-out: no later summary may
            // report machines whose output never arrived.
            const std::string text = exec_layout ? exec_block_text(id, label, o)
                                                 : line(id, label, !o.error && o.exit_code == 0 ? "OK" : "FAIL",
                                                        exec_excerpt(o));
            if (auto wrote = plat::write_standard_output(text); !wrote) co_return fail(wrote.error());
        }
    }
    const std::string end = req.json ? json_pretty(records) + "\n"
                                     : fmt::format("\n{}/{} {}.\n", good, rows.size(), req.summary_word);
    if (auto wrote = plat::write_standard_output(end); !wrote) co_return fail(wrote.error());
    co_return good == rows.size() ? 0u : 1u;
}

asio::awaitable<Result<uint32_t>> machine_exec_fanout_here(FanoutRequest req) {
    // The crypto library the sealed calls need loads while the roster is read, not after.
    mesh::mesh_call_warm_up();
    auto cw = co_await remote::creds_and_ws();
    if (!cw) co_return fail(cw.error());
    // The mesh link needs only the credential: it is dialled while the roster is read and the
    // identities asked, and first used once the first identity is in. A roster that fails or
    // holds nothing leaves it unused.
    const auto ex = co_await asio::this_coro::executor;
    auto dialled = std::make_shared<DialChannel>(ex, 1);
    asio::co_spawn(ex, dial_mesh(cw->creds, cw->workspace, dialled), asio::detached);
    auto all_rows = co_await remote::discover_machine_rows(cw->creds, cw->workspace);
    if (!all_rows) co_return fail(all_rows.error());
    std::vector<MachineRow> rows;
    for (MachineRow& r : *all_rows)
        if (!req.filter || machine_filter_matches(r.service_id, *req.filter)) rows.push_back(std::move(r));
    if (rows.empty()) {
        if (req.filter) co_return failf("no machine matching '{}' — `tarn fleet status` lists them", *req.filter);
        if (!put_out("No machines found.\n")) co_return fail("could not write to standard output");
        co_return 0u;
    }
    // Identities: asked of every machine at once (at most 16 at a time), taken in roster order.
    // They are handed on by a task of their own, so that the reads start as the window allows
    // whatever the runs below are doing.
    const Credentials creds_copy = cw->creds;
    const std::string ws = cw->workspace;
    remote::MachineRead read = [creds_copy, ws](RosterEntry e) -> asio::awaitable<Result<remote::SessionRows>> {
        auto info = co_await remote::call_service_retrying(creds_copy, ws, e.first, "getMachineInfo", Json::array());
        if (!info) co_return fail(info.error());
        co_return remote::SessionRows{std::move(*info)};
    };
    auto identities = std::make_shared<IdentityChannel>(ex, rows.size());
    asio::co_spawn(ex,
                   hand_on_identities(std::make_shared<remote::Fanout>(entries_of(rows), std::move(read)), identities,
                                      rows.size()),
                   asio::detached);
    // A link that could not be dialled ends the command before any machine runs the command.
    auto [dial_ec, caller] = co_await dialled->async_receive(as_tuple);
    if (dial_ec) co_return fail("the mesh link was dropped before it was dialled");
    if (!caller) co_return fail(caller.error());
    // The machines run on the link's own strand: a reply then resumes this task from the link's
    // reader, and the next call goes to its writer, without a hand-over to another thread.
    MachinesRun run{std::move(req), std::move(*cw), std::move(rows), std::move(identities), std::move(*caller)};
    co_return co_await asio::co_spawn(mesh::mesh_link_executor(*run.caller.client), run_machines(run),
                                      asio::use_awaitable);
}

}  // namespace

asio::awaitable<Result<uint32_t>> machine_exec_fanout(FanoutRequest req) {
    // On one strand, the requests run in this task and the reads it starts, instead of each
    // handing over to a strand of its own and back (the sealed calls then go to the link's).
    co_return co_await on_a_strand(machine_exec_fanout_here(std::move(req)));
}

asio::awaitable<Result<uint32_t>> machine_remote_verb(std::string verb, std::vector<std::string> words,
                                                      std::vector<std::string> after_verb) {
    if (verb == "list" || verb == "ls-machines") co_return co_await run_list(words);
    if (verb == "exec") co_return co_await run_exec(after_verb);
    if (verb == "ls") co_return co_await run_ls(after_verb);
    if (verb == "run") co_return co_await run_run(after_verb);
    if (verb == "forget") co_return co_await run_forget(words);
    if (verb == "info") co_return co_await run_info(words);
    if (verb == "notify") co_return co_await run_notify(after_verb);
    if (verb == "share") co_return fail(std::string(kShareGone));
    co_return failf("`tarn machine {}` is not available in this build", verb);
}

}  // namespace tarn::cli
