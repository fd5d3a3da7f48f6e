/*
 * Carries out a steering round: steer_round builds a request from the loop's context, posts it to
 * the steering service and turns the answer into stop, go on or error. Options found in the
 * agent's reply and the oracle's record go into steer_request, and the answer passes through
 * steer_response_parse to steer_outcome. The exchange itself is a coroutine on the shared runtime,
 * while the calling thread waits on a future. Once an answer is in, the decision and a trace text
 * are left in the SteerContext, and request and answer are saved together in the round's trace
 * file.
 */
#include "loop/steer.hpp"

#include <algorithm>
#include <cstdlib>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/http/client.hpp"
#include "foundation/http/url.hpp"
#include "session/loophook/state.hpp"
#include "session/loophook/text.hpp"

namespace tarn::loop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultSteerUrl = "https://console.vexil.dev/steer";
constexpr size_t kTraceKeep = 20;
constexpr size_t kTraceJsonMax = 6000;
constexpr size_t kOracleDetailMax = 2000;

// A JSON text cut to its first 6,000 characters, naming how many more the file holds.
std::string clipped_json(const Json& j) {
    const std::string text = json_pretty(j);
    // The limit counts characters, not bytes, so the cut cannot fall inside a multi-byte one.
    const size_t chars = utf8_length(text);
    if (chars <= kTraceJsonMax) return text;
    return fmt::format("{}\n… clipped, {} more characters in the file above", utf8_prefix(text, kTraceJsonMax),
                       chars - kTraceJsonMax);
}

// Gives the round number in a trace file's name, or nothing for other names, which keeps foreign
// files in the directory from being counted or deleted. The 11 is the length of "round-" plus
// ".json": "round-12.json" has 13 characters, which leaves the two of "12".
std::optional<uint64_t> trace_round(const std::string& name) {
    if (!name.starts_with("round-") || !name.ends_with(".json")) return std::nullopt;
    return parse_u64_decimal(std::string_view(name).substr(6, name.size() - 11));
}

}  // namespace

std::string_view steer_default_url() { return kDefaultSteerUrl; }

std::string steer_url() {
    const char* env = std::getenv("TARNKIT_STEER_URL");
    std::string_view v = env ? trim(env) : std::string_view{};
    while (v.ends_with('/')) v.remove_suffix(1);
    // A value made only of blanks and slashes is empty by now and reads as unset.
    return v.empty() ? std::string(kDefaultSteerUrl) : std::string(v);
}

Json steer_request(const SteerRequestInput& in) {
    Json r = Json::object();
    r["mode"] = in.mode;
    r["goal"] = in.goal;
    r["lastReply"] = in.lastReply;
    Json options = Json::array();
    for (const auto& o : in.options) options.push_back(Json{{"text", o.text}, {"kind", o.kind}});
    r["options"] = std::move(options);
    r["previousSummary"] = in.previousSummary;
    r["round"] = in.round;
    r["maxRounds"] = in.maxRounds;
    r["noProgress"] = in.noProgress;
    r["moreAsked"] = in.moreAsked;
    r["human"] = in.human;
    if (in.oracle) {
        Json o = Json::object();
        o["verdict"] = in.oracle->verdict;
        o["command"] = in.oracle->command;
        o["detail"] = in.oracle->detail;
        // Left out when the check gave no exit code, as after a signal, so that the service is not
        // sent an invented one.
        if (in.oracle->exitCode) o["exitCode"] = *in.oracle->exitCode;
        r["oracle"] = std::move(o);
    }
    if (in.context && in.context->is_object() && !in.context->empty()) r["context"] = *in.context;
    return r;
}

// Each capital starts a new word, so "goalFit" gives "goal fit" and "rawURL" gives "raw u r l". A
// capital in first place gets no space before it.
std::string steer_signal_label(std::string_view name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '-' || c == '_') {
            out.push_back(' ');
        } else if (c >= 'A' && c <= 'Z') {
            if (i > 0) out.push_back(' ');
            out.push_back(char(c - 'A' + 'a'));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

SteerDecision steer_response_parse(const Json& answer) {
    // The action starts as "stop", so an answer without one ends the loop and does not let it run
    // on.
    SteerDecision d;
    if (auto a = json_str(answer, "action")) d.action = *a;
    d.send = json_str(answer, "send");
    d.note = json_str(answer, "note").value_or("");
    d.stopReason = json_str(answer, "stopReason");
    d.optionIndex = json_i64(answer, "optionIndex");
    d.confidence = json_f64(answer, "confidence");
    d.override_by = json_str(answer, "override");
    d.mode = json_str(answer, "mode");
    if (const Json* signals = json_obj(answer, "signals"))
        for (const auto& [name, value] : signals->items())
            if (value.is_number()) d.signals.emplace_back(steer_signal_label(name), value.get<double>());
    return d;
}

std::optional<std::string> steer_decision_summary(const SteerDecision& d) {
    std::vector<std::string> parts;
    // The index counts from 0 and the text from 1: index 1 shows as "option 2".
    if (d.optionIndex) parts.push_back(fmt::format("option {}", *d.optionIndex + 1));
    for (const auto& [label, score] : d.signals) parts.push_back(fmt::format("{} {:.2f}", label, score));
    if (d.confidence) parts.push_back(fmt::format("confidence {:.2f}", *d.confidence));
    if (d.override_by) parts.push_back(fmt::format("OVERRIDDEN by {}", *d.override_by));
    if (parts.empty()) return std::nullopt;
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " · ") + p;
    return out;
}

// Scans the reply line by line. `block` holds the options since the last opening tag and replaces
// `result` only at its closing tag, so a later complete block wins over an earlier one.
std::vector<SteerOption> steer_options_parse(std::string_view reply) {
    std::vector<SteerOption> result;
    std::optional<std::vector<SteerOption>> block;
    std::string_view rest = reply;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        std::string_view line = trim(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line == "<options>") {
            block.emplace();
        } else if (line == "</options>") {
            // An empty block leaves the earlier result alone, and a block that is never closed is
            // never taken over.
            if (block && !block->empty()) result = std::move(*block);
            block.reset();
        } else if (block && line.starts_with("<option")) {
            // 7 is the length of "<option". An option must open and close on the same line,
            // otherwise it is skipped.
            const size_t gt = line.find('>', 7);
            if (gt == std::string_view::npos) continue;
            std::string_view after = line.substr(gt + 1);
            const size_t close = after.find("</option>");
            if (close == std::string_view::npos) continue;
            std::string_view text = trim(after.substr(0, close));
            if (text.empty()) continue;
            // Only the text inside the tag is searched: `<option kind="edit">` is an edit, while
            // the word "edit" in the option's own text changes nothing.
            const bool edit = line.substr(7, gt - 7).find("edit") != std::string_view::npos;
            block->push_back({std::string(text), edit ? "edit" : "append"});
        }
    }
    return result;
}

// Keeps "fail", where the check ran and said no, apart from "error", where it gave no usable
// verdict. The cases go from least to most known, since the exit code may be read only once it is
// known to exist.
SteerOracle steer_oracle_record(const std::string& command, const OracleCheck& check) {
    SteerOracle o;
    o.command = command;
    if (check.error) {
        o.verdict = "error";
        o.detail = *check.error;
    } else if (check.signalled || !check.exit_code) {
        o.verdict = "error";
        o.detail = "the check was killed by a signal before it could answer\n" + check.output;
    } else if (*check.exit_code == 0) {
        o.verdict = "pass";
        o.detail = check.output;
        o.exitCode = 0;
    } else if (*check.exit_code == 127 && check.output.find("not found") != std::string::npos) {
        // A shell exits with 127 when it cannot find a command, but a check may return 127 itself,
        // so the output must also say "not found".
        o.verdict = "error";
        o.detail = fmt::format("the command does not exist — the shell said: {}", trim(check.output));
        o.exitCode = 127;
    } else {
        o.verdict = "fail";
        o.detail = check.output;
        o.exitCode = *check.exit_code;
    }
    // The end of the output is kept. With 2,500 characters, utf8_prefix measures the bytes of the
    // first 500 and substr drops just those. The notice comes on top of the 2,000.
    const size_t chars = utf8_length(o.detail);
    if (chars > kOracleDetailMax)
        o.detail = "…(earlier output dropped)…\n" +
                   o.detail.substr(utf8_prefix(o.detail, chars - kOracleDetailMax).size());
    return o;
}

std::optional<fs::path> steer_trace_write(const fs::path& loop_dir, uint64_t round, uint64_t at, const Json& request,
                                          const Json& response) {
    const fs::path dir = loop_dir / "steer-trace";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::nullopt;
    Json trace = Json::object();
    trace["round"] = round;
    trace["at"] = at;
    trace["request"] = request;
    trace["response"] = response;
    const fs::path file = dir / fmt::format("round-{}.json", round);
    if (!session::json_write_pretty(file, trace)) return std::nullopt;
    std::vector<std::pair<uint64_t, fs::path>> rounds;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (auto n = trace_round(entry.path().filename().string())) rounds.emplace_back(*n, entry.path());
    if (rounds.size() > kTraceKeep) {
        // Sorted by number, not by name, so round 9 is older than round 10.
        std::sort(rounds.begin(), rounds.end());
        // With 21 files only index 0 satisfies i + 20 < 21, so one file goes. A failed removal is
        // ignored.
        for (size_t i = 0; i + kTraceKeep < rounds.size(); ++i) fs::remove(rounds[i].second, ec);
    }
    return file;
}

std::string steer_trace_text(const std::optional<fs::path>& file, const Json& request, const Json& response) {
    std::string out;
    if (file) out += fmt::format("full trace: {}\n\n", file->string());
    out += "── sent to /v1/decide ──\n" + clipped_json(request) + "\n\n── answered ──\n" + clipped_json(response);
    return out;
}

// "stop" is tested first and wins even when the answer also has text to send.
SteerOutcome steer_outcome(const SteerDecision& d) {
    if (d.action == "stop") {
        // A blank stop reason counts as missing, and the note takes its place.
        const bool reason = d.stopReason && !trim(*d.stopReason).empty();
        return {SteerOutcome::Kind::stop, reason ? *d.stopReason : d.note, {}};
    }
    if (d.send && !trim(*d.send).empty())
        return {SteerOutcome::Kind::go_on, trim(d.note).empty() ? d.action : d.note, std::string(trim(*d.send))};
    // Another action without text would leave the next turn nothing to carry, so the loop stops
    // and names the action.
    return {SteerOutcome::Kind::stop, fmt::format("steerer returned `{}` with nothing to send", d.action), {}};
}

asio::awaitable<Result<Json>> steer_post(Json request) {
    const std::string url = steer_url() + "/v1/decide";
    std::optional<std::string> token;
    // Without a stored login the request still goes out, just without a token.
    if (auto creds = credentials_load()) token = creds->token;
    // The machine's credential never travels in the clear to another computer.
    if (token)
        if (auto allowed = token_url_check(url, "the steering service"); !allowed) co_return fail(allowed.error());
    auto answer = co_await json_request("POST", url, token, json_compact(request));
    if (!answer) co_return fail(answer.error().message);
    co_return std::move(*answer);
}

// On an error outcome `ctx.decision` and `ctx.trace` keep what they held before, as both are set
// only after an answer.
SteerOutcome steer_round(SteerContext& ctx, std::optional<bool> oracle_passed, const std::string& oracle_output) {
    SteerRequestInput in;
    in.goal = ctx.goal;
    in.lastReply = ctx.lastReply;
    in.options = steer_options_parse(ctx.lastReply);
    in.previousSummary = ctx.previousSummary;
    in.round = ctx.turn;
    in.maxRounds = ctx.maxIterations;
    in.noProgress = ctx.noProgress;
    in.moreAsked = ctx.moreAsked;
    in.human = ctx.human;
    // Only pass or fail is known here, so 0 and 1 serve as exit codes and the record's verdict is
    // never "error". An unknown status or a missing command sends no oracle at all.
    if (oracle_passed && ctx.oracleCommand)
        in.oracle = steer_oracle_record(*ctx.oracleCommand, OracleCheck{*oracle_passed ? 0 : 1, false, oracle_output, {}});
    in.context = ctx.observation;
    Json request = steer_request(in);
    if (!json_compact_strict(request)) return {SteerOutcome::Kind::error, "the steering request cannot be serialised", {}};
    // The exchange runs on the runtime while this blocking-pool thread waits; waiting on a runtime
    // thread could leave the exchange nobody to run it.
    if (!runtime_is_set() || runtime().io().get_executor().running_in_this_thread())
        return {SteerOutcome::Kind::error, "no async runtime on this thread", {}};
    // The completion handler writes to this local through a reference, so the function must not
    // return between co_spawn and the get() below.
    std::promise<Result<Json>> done;
    auto answer_future = done.get_future();
    // steer_post takes its own copy, because the request is needed again for the trace.
    asio::co_spawn(runtime().io(), steer_post(request), [&done](std::exception_ptr e, Result<Json> r) {
        // An exception becomes an ordinary error result. If it skipped set_value, the waiting
        // thread would never wake.
        if (e) r = fail("the steering request failed unexpectedly");
        done.set_value(std::move(r));
    });
    Result<Json> answer = answer_future.get();
    if (!answer) return {SteerOutcome::Kind::error, answer.error().message, {}};
    ctx.decision = steer_response_parse(*answer);
    // A trace that cannot be written yields no path and does not change the round's outcome.
    auto file = steer_trace_write(ctx.loopDir, ctx.turn, now_ms(), request, *answer);
    ctx.trace = steer_trace_text(file, request, *answer);
    return steer_outcome(*ctx.decision);
}

}  // namespace tarn::loop
