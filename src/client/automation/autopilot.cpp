#include "client/automation/autopilot.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "base/args.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "client/verbs/lifecycle.hpp"
#include "foundation/ids/machine.hpp"
#include "foundation/http/url.hpp"
#include "mesh/sockets/e2elog.hpp"
#include "mesh/sockets/logwire.hpp"
#include "platform/process.hpp"
#include "remote/delivery.hpp"
#include "remote/fanout.hpp"
#include "remote/roster.hpp"
#include "remote/sealedkey.hpp"
#include "remote/servicecall.hpp"
#include "session/chatlog/sessionkey.hpp"
#include "session/loophook/state.hpp"
#include "session/loophook/text.hpp"

namespace tarn::client {

namespace asio = boost::asio;
using namespace remote;

namespace {

constexpr std::string_view kHelpBody = R"HELP(tarn session autopilot <session-id> --goal "<what done means>" [options]

Auto pilot -- keep a session moving on its own, and stop when it should.
The same thing the app's Auto pilot switch turns on, driven from here instead.
(`tarn session steer` is the same command under its older name.)

  --goal "<text>"     REQUIRED. The only statement of what finished means.
  --mode smart|ralph  smart (default) reads each turn and picks the session's own next step,
                      and stops when the goal is met or when nothing has moved.
                      ralph just re-sends the goal until --max.
  --max N             Round cap (default 20; ralph default 10). ralph has NO other brake.
  --oracle "<cmd>"     An OBJECTIVE check -- your own definition of done, as a command.
                      Run after every turn, in THIS directory, as `sh -c`.
                        exit 0     -> the goal is met; the loop stops (exit code 0).
                        non-zero   -> the loop keeps going, the model may NOT call it done,
                                      and the command's own output is shown to the session.
                        won't run  -> the loop stops and says so; a check that cannot run
                                      is not a check that passed.
                      Works with --mode ralph too: no model, no key, and it still knows
                      when to stop. Refused if the session is on another machine.
  --oracle-timeout S  How long the check may take (default 120).
  --human             There is a person watching: a question only they can answer stops the loop
                      and hands back. OFF by default -- a crew child or an unattended loop has
                      nobody to hand back to, so it flies on and its endings are the goal,
                      no progress, the cap, or an unreachable auto pilot service.
  --dry-run           Print each decision and send NOTHING.
  --json              One JSON object per round, for a script.
  --timeout S         How long to wait for one turn to finish (default 900).

Exit code: 0 when the goal was met, the check passed, or the cap was reached; non-zero when
the loop stopped because nothing moved, because the check was still failing or could not be
run, because auto pilot was unavailable, or (with --human) because only you can answer what
it asked.

Examples
  tarn session autopilot <id> --goal "make the test suite pass" --oracle "npm test"
  tarn session autopilot <id> --goal "get the build green" --mode ralph --max 12 --oracle "cargo build"

Smart mode needs the console to have an OpenAI key. Check with:
)HELP";

constexpr std::string_view kUsage = "usage: tarn session autopilot <session-id> --goal \"<what done means>\"";

const std::string* flag(const FlagMap& flags, const char* name) {
    auto it = flags.find(name);
    return it == flags.end() ? nullptr : &it->second;
}

std::optional<uint64_t> u64_of(const std::string* v) {
    if (!v) return std::nullopt;
    return parse_u64_decimal(trim(*v));
}

}  // namespace

const std::string& autopilot_help() {
    static const std::string text =
        std::string(kHelpBody) + fmt::format("  curl -s \"$TARNKIT_STEER_URL/v1/health\"   # default: {}/v1/health\n",
                                             loop::steer_default_url());
    return text;
}

bool autopilot_wants_help(const std::vector<std::string>& words) {
    for (const auto& w : words)
        if (w == "--help" || w == "-h" || w == "--h") return true;
    return false;
}

Result<AutopilotOptions> autopilot_options(const std::vector<std::string>& words) {
    if (words.size() < 2) return fail(std::string(kUsage));
    ParsedArgs parsed = parse_cli_args(words);
    AutopilotOptions o;
    if (parsed.positionals.empty()) return fail(std::string(kUsage));
    o.session = parsed.positionals.front();
    const std::string* goal = flag(parsed.flags, "goal");
    if (!goal || trim(*goal).empty())
        return fail(std::string("steer: --goal is required — it is the only statement of what finished means, and "
                                "without it nothing can decide when to stop"));
    o.goal = std::string(trim(*goal));
    if (const std::string* mode = flag(parsed.flags, "mode")) o.mode = *mode;
    if (o.mode != "smart" && o.mode != "ralph")
        return failf("autopilot: --mode must be 'smart' or 'ralph' (got '{}')", o.mode);
    o.max = o.mode == "ralph" ? 10 : 20;
    if (auto m = u64_of(flag(parsed.flags, "max")); m && *m <= 0xffffffffULL) o.max = uint32_t(*m);
    if (const std::string* oracle = flag(parsed.flags, "oracle")) {
        if (trim(*oracle).empty()) return fail(std::string("steer: --oracle needs a command, e.g. --oracle \"npm test\""));
        o.oracle = *oracle;
    }
    if (auto t = u64_of(flag(parsed.flags, "oracle-timeout"))) o.oracle_timeout = *t;
    if (auto t = u64_of(flag(parsed.flags, "timeout"))) o.timeout = *t;
    o.human = parsed.flags.contains("human");
    o.dry_run = parsed.flags.contains("dry-run");
    o.json = parsed.flags.contains("json");
    return o;
}

std::string autopilot_last_reply(const Json& messages) {
    std::vector<std::string> parts;
    if (!messages.is_array()) return {};
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        const Json* content = json_obj(*it, "content");
        if (!content) continue;
        const auto role = json_str(*content, "role");
        if (role == "user") break;
        if (role != "agent") continue;
        const Json* inner = json_obj(*content, "content");
        const Json* data = inner ? json_obj(*inner, "data") : nullptr;
        const Json* message = data ? json_obj(*data, "message") : nullptr;
        if (!message || json_str(*message, "role") != "assistant") continue;
        const Json* items = json_arr(*message, "content");
        if (!items) continue;
        std::string text;
        for (const auto& item : *items) {
            if (json_str(item, "type") != "text") continue;
            if (!text.empty()) text.push_back('\n');
            text += json_str(item, "text").value_or("");
        }
        if (!text.empty()) parts.push_back(std::move(text));
    }
    std::string out;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (!out.empty()) out += "\n\n";
        out += *it;
    }
    return out;
}

loop::OracleCheck autopilot_check_run(const std::string& cmd, uint64_t timeout_s) {
    plat::SpawnOptions opts;
    opts.argv = {"sh", "-c", cmd};
    opts.in = plat::Stdio::null;
    opts.new_process_group = true;
    // The check is the user's command: it ends with this program and takes its stop signals.
    opts.group_dies_with_parent = true;
    plat::CaptureOptions copts;
    copts.timeout = std::chrono::milliseconds(timeout_s * 1000);
    copts.grace = std::chrono::milliseconds(500);
    copts.pass_stops = true;
    loop::OracleCheck check;
    auto ran = plat::run_capture(std::move(opts), copts);
    if (!ran) {
        check.error = fmt::format("could not start `sh -c`: {}", ran.error().message);
        return check;
    }
    if (ran->timed_out) {
        check.error = fmt::format("the check did not finish within {}s", timeout_s);
        return check;
    }
    check.output = ran->out;
    if (!trim(ran->err).empty()) {
        if (!check.output.empty() && !check.output.ends_with('\n')) check.output.push_back('\n');
        check.output += ran->err;
    }
    if (ran->status.signal != 0) check.signalled = true;
    else check.exit_code = ran->status.code;
    return check;
}

boost::asio::awaitable<Result<void>> autopilot_run(AutopilotOptions o, AutopilotDeps d) {
    auto machine = co_await d.locate();
    if (!machine) co_return fail(machine.error());
    if (o.oracle) {
        const std::optional<std::string> mine = d.this_machine();
        const std::string here = mine.value_or("which has not joined a workspace");
        const std::string theirs = client::machine_short_name(*machine);
        if (!mine || *mine != theirs)
            co_return failf("steer {}: --oracle runs the check on THIS machine ({}), but the session is on {}. A check run "
                         "here says nothing about work done there. Run `tarn session steer` from {}, or drop --oracle.",
                         o.session, here, theirs, theirs);
    }
    if (!o.json) {
        d.print(fmt::format("steering {} on {} ({}, max {}) — {}\n", o.session, *machine, o.mode, o.max,
                            o.human ? "a question only you can answer will stop and hand back"
                                    : "autonomous: no hand-back, endings are the goal, no progress, or the cap"));
        if (o.oracle) d.print(fmt::format("   check: `{}` in {} — exit 0 ends the loop\n", *o.oracle, d.cwd));
    }
    std::string previous;
    uint64_t no_progress = 0, more_asked = 0;
    for (uint32_t round = 1; round <= o.max; ++round) {
        auto waited = co_await d.wait_idle(o.timeout);
        if (!waited) co_return fail(waited.error());
        const std::string word = *waited;
        if (word != "idle")
            co_return failf("steer {}: round {} gave up waiting — the session is still `{}` after {}s. Nothing was sent.",
                         o.session, round, word, o.timeout);
        auto messages = co_await d.messages();
        if (!messages) co_return fail(messages.error());
        const std::string reply = autopilot_last_reply(*messages);
        const auto options = loop::steer_options_parse(reply);
        std::optional<loop::SteerOracle> oracle;
        if (o.oracle) {
            const loop::OracleCheck check = co_await d.check(*o.oracle, o.oracle_timeout);
            oracle = loop::steer_oracle_record(*o.oracle, check);
            if (!o.json) {
                if (oracle->exitCode) d.print(fmt::format("   check: {} (exit {})\n", oracle->verdict, *oracle->exitCode));
                else d.print(fmt::format("   check: {}\n", oracle->verdict));
            }
        }
        loop::SteerRequestInput in;
        in.mode = o.mode;
        in.goal = o.goal;
        in.lastReply = reply;
        in.options = options;
        in.previousSummary = previous;
        in.round = round;
        in.maxRounds = o.max;
        in.noProgress = no_progress;
        in.moreAsked = more_asked;
        in.human = o.human;
        in.oracle = oracle;
        auto answer = co_await d.decide(loop::steer_request(in));
        if (!answer) co_return fail(answer.error());
        const loop::SteerDecision decision = loop::steer_response_parse(*answer);
        if (o.json) {
            Json line = Json::object();
            line["round"] = round;
            line["options"] = options.size();
            line["decision"] = *answer;
            d.print(json_compact(line) + "\n");
        } else {
            d.print(fmt::format("── round {}/{} ── {} option(s) offered\n", round, o.max, options.size()));
            d.print(fmt::format("   {} — {}\n", decision.action, decision.note));
            if (auto summary = loop::steer_decision_summary(decision)) d.print(fmt::format("   {}\n", *summary));
        }
        if (decision.action == "stop") {
            const std::string reason = decision.stopReason.value_or("unavailable");
            if (!o.json) d.print(fmt::format("\nstopped: {} — {}\n", reason, decision.note));
            if (reason == "goal_met" || reason == "max_rounds" || reason == "oracle_satisfied") co_return Result<void>{};
            co_return failf("autopilot {}: {} — {}", o.session, reason, decision.note);
        }
        if (!decision.send || decision.send->empty())
            co_return failf("autopilot {}: the service returned action '{}' with nothing to send", o.session,
                         decision.action);
        if (!o.dry_run) {
            auto sent = co_await d.send(*decision.send);
            if (!sent) co_return fail(sent.error());
            if (*sent)
                co_return failf("autopilot {}: round {} is not being run by an agent — {} — stopping rather than steering "
                             "a session that is not reading",
                             o.session, round, **sent);
            if (!o.json) d.print(fmt::format("   sent: {}\n", utf8_clip(*decision.send, 110)));
        } else if (!o.json) {
            d.print(fmt::format("   [dry-run] would send: {}\n", utf8_clip(*decision.send, 110)));
        }
        no_progress = decision.action == "repeat" ? no_progress + 1 : 0;
        more_asked = decision.action == "more_options" ? more_asked + 1 : 0;
        previous = utf8_clip(reply, 1200);
        if (o.dry_run) {
            if (!o.json)
                d.print("\n[dry-run] stopping after one round — nothing was sent, so there is nothing new to read\n");
            co_return Result<void>{};
        }
    }
    d.print(fmt::format("\nstopped: max_rounds — reached the {}-round cap\n", o.max));
    co_return Result<void>{};
}

namespace autopilot_impl {

// Every entry of the session's transcript, opened; the first entry that cannot be opened ends the
// read.
asio::awaitable<Result<Json>> autopilot_transcript(const client::CredsAndWs& cw, const std::string& session_id) {
    const std::string ws_url = http_to_ws_url(cw.creds.server);
    auto log = co_await mesh::log_connect(std::chrono::seconds(30), ws_url, cw.workspace, "chat-" + session_id,
                                          nullptr, cw.creds.token);
    if (!log) co_return fail(log.error());
    auto key = co_await client::session_sealed_key(cw.creds.server, ws_url, cw.creds.token, cw.workspace, session_id,
                                                   false);
    if (!key) {
        co_await mesh::log_close(*log);
        co_return fail(key.error());
    }
    auto rows = co_await mesh::log_read(*log, 0, 200);
    co_await mesh::log_close(*log);
    if (!rows) co_return fail(rows.error());
    const std::string context = session::chat_log_subject(cw.workspace, session_id);
    Json entries = Json::array();
    for (const mesh::LogEntry& row : *rows) {
        auto value = open_log_row(*key, context, row);
        if (!value) co_return failf("cannot read session {}: {}", session_id, value.error().message());
        entries.push_back(std::move(*value));
    }
    co_return entries;
}

std::string autopilot_cwd() {
    std::error_code ec;
    auto here = std::filesystem::current_path(ec);
    return ec || here.empty() ? std::string(".") : here.string();
}

}  // namespace autopilot_impl

boost::asio::awaitable<Result<void>> autopilot_command(std::vector<std::string> words) {
    if (autopilot_wants_help(words)) {
        std::fwrite(autopilot_help().data(), 1, autopilot_help().size(), stdout);
        std::fflush(stdout);
        co_return Result<void>{};
    }
    auto options = autopilot_options(words);
    if (!options) co_return fail(options.error());
    auto cw = co_await client::creds_and_ws();
    if (!cw) co_return fail(cw.error());
    // The credential goes with every decide request: refused up front, before any round, when the
    // steering address would carry it in the clear to another computer.
    if (auto allowed = token_url_check(loop::steer_url() + "/v1/decide", "the steering service"); !allowed)
        co_return fail(allowed.error());
    const std::string sid = options->session;
    auto roster = co_await client::discover_machine_services(cw->creds, cw->workspace);
    if (!roster) co_return fail(roster.error());
    auto host = co_await client::locate_session_machine(cw->creds, cw->workspace, *roster, sid);
    if (!host) co_return fail(host.error());
    const std::string machine = *host;

    AutopilotDeps d;
    d.locate = [machine]() -> asio::awaitable<Result<std::string>> { co_return machine; };
    d.this_machine = []() -> std::optional<std::string> {
        auto id = this_machine_id();
        if (!id || id->empty()) return std::nullopt;
        return *id;
    };
    d.wait_idle = [c = *cw, machine, sid](uint64_t limit) -> asio::awaitable<Result<std::string>> {
        co_return co_await client::wait_until_idle(c.creds, c.workspace, machine, sid, limit);
    };
    d.messages = [c = *cw, sid]() -> asio::awaitable<Result<Json>> {
        co_return co_await autopilot_impl::autopilot_transcript(c, sid);
    };
    d.check = [](const std::string& cmd, uint64_t limit) -> asio::awaitable<loop::OracleCheck> {
        co_return co_await run_blocking([cmd, limit] { return autopilot_check_run(cmd, limit); });
    };
    d.decide = [](const Json& request) -> asio::awaitable<Result<Json>> { co_return co_await loop::steer_post(request); };
    d.send = [sid](const std::string& text) -> asio::awaitable<Result<std::optional<std::string>>> {
        const client::DeliveryOutcome outcome = co_await client::deliver_to_session(sid, text);
        if (outcome.kind == client::DeliveryOutcome::sent) co_return std::optional<std::string>{};
        co_return std::optional<std::string>(client::describe_delivery(outcome, sid));
    };
    d.print = [](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    };
    d.cwd = autopilot_impl::autopilot_cwd();
    co_return co_await autopilot_run(std::move(*options), std::move(d));
}

}  // namespace tarn::client
