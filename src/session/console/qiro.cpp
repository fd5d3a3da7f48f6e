#include "session/console/qiro.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/lane.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/http/client.hpp"
#include "foundation/incident.hpp"
#include "foundation/http/url.hpp"
#include "mesh/sockets/e2elog.hpp"
#include "platform/files.hpp"
#include "session/chatlog/sessionkey.hpp"
#include "session/livetable.hpp"
#include "session/loophook/state.hpp"
#include "session/statewriter.hpp"

namespace tarn::session {

namespace {

constexpr uint32_t kPageRows = 500;
constexpr size_t kWalkMax = 20'000;
constexpr size_t kSendMax = 2'000;
constexpr uint64_t kSendUnitsMax = 90'000;
constexpr size_t kTailChars = 6'000;
constexpr auto kJobDeadline = std::chrono::seconds(240);
constexpr auto kPolicyDeadline = std::chrono::seconds(30);

uint32_t cap_u32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : uint32_t(v); }

// UTF-16 code units of UTF-8 text: a four-byte sequence is a surrogate pair.
uint64_t utf16_units(std::string_view s) {
    uint64_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++n;
        if (c >= 0xF0) ++n;
    }
    return n;
}

std::optional<std::string> string_at(const Json& j, std::initializer_list<std::string_view> path) {
    const Json* at = &j;
    for (auto key : path) {
        if (!at->is_object()) return std::nullopt;
        auto it = at->find(key);
        if (it == at->end()) return std::nullopt;
        at = &*it;
    }
    return at->is_string() ? std::optional<std::string>(at->get<std::string>()) : std::nullopt;
}

// The credential and the URL a job asks, or why it cannot.
struct ConsoleAsk {
    Credentials creds;
    std::string url;
};
asio::awaitable<Result<ConsoleAsk>> console_ask(ManagerHandle m, std::string_view job) {
    auto creds = co_await session_manager_credentials(*m);
    if (!creds) co_return fail(qiro_no_credential_error(creds.error()));
    ConsoleAsk ask{*creds, qiro_job_url(qiro_plan_url(creds->server), job)};
    // The machine's credential never travels in the clear to another computer.
    if (auto allowed = token_url_check(ask.url, "the console"); !allowed) co_return fail(allowed.error());
    co_return ask;
}

}  // namespace

std::string QiroPolicy::source_label() const { return error ? fmt::format("built-in ({})", *error) : "console"; }

std::string qiro_plan_url(std::string_view server) {
    const char* env = std::getenv("TARNKIT_QIRO_PLAN_URL");
    std::string_view v = env ? trim(env) : std::string_view{};
    while (v.ends_with('/')) v.remove_suffix(1);
    if (!v.empty()) return std::string(v);
    std::string_view base = trim(server);
    while (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base) + "/qiro/summary-plan";
}

std::string qiro_job_url(std::string_view plan_url, std::string_view job) {
    const size_t slash = plan_url.rfind('/');
    if (slash == std::string_view::npos) return fmt::format("{}/{}", plan_url, job);
    return fmt::format("{}/{}", plan_url.substr(0, slash), job);
}

QiroPolicy qiro_policy_builtin(std::string error) {
    QiroPolicy p;
    p.auto_summary = true;
    p.error = std::move(error);
    return p;
}

QiroPolicy qiro_policy_from(const Json& reply, std::string_view url) {
    if (!reply.is_object()) return qiro_policy_builtin(fmt::format("{}: the reply is not a JSON object", url));
    QiroPolicy p;
    p.version = cap_u32(json_u64(reply, "version").value_or(0));
    if (const Json* jobs = json_arr(reply, "jobs")) {
        p.jobs.emplace();
        for (const Json& j : *jobs)
            if (j.is_string()) p.jobs->push_back(j.get<std::string>());
    }
    if (const Json* a = json_obj(reply, "auto")) {
        p.auto_summary = true;
        p.rounds = cap_u32(json_u64(*a, "rounds").value_or(p.rounds));
        p.outputChars = json_u64(*a, "outputChars").value_or(p.outputChars);
        p.cooldownMs = json_u64(*a, "cooldownMs").value_or(p.cooldownMs);
    }
    if (auto chars = json_u64(reply, "messageChars"); chars && *chars != 0) p.messageChars = cap_u32(*chars);
    return p;
}

asio::awaitable<QiroPolicy> qiro_policy_get(ManagerHandle m) {
    auto creds = co_await session_manager_credentials(*m);
    const std::string url = qiro_plan_url(creds ? creds->server : std::string());
    if (!creds) co_return qiro_policy_builtin(fmt::format("{}: {}", url, creds.error().message));
    if (auto allowed = token_url_check(url, "the console"); !allowed)
        co_return qiro_policy_builtin(fmt::format("{}: {}", url, allowed.error().message));
    auto reply = co_await json_request_within("GET", url, creds->token, std::nullopt, kPolicyDeadline);
    QiroPolicy policy = reply ? qiro_policy_from(*reply, url)
                              : qiro_policy_builtin(fmt::format("{}: {}", url, reply.error().message));
    auto& cache = m->idle.qiro_policy;
    {
        std::lock_guard lk(cache.mu);
        cache.policy = std::make_shared<const QiroPolicy>(policy);
        cache.fetched_at = std::chrono::steady_clock::now();
    }
    co_return policy;
}

asio::awaitable<QiroPolicy> qiro_policy_recent(ManagerHandle m) {
    {
        auto& cache = m->idle.qiro_policy;
        std::lock_guard lk(cache.mu);
        if (cache.policy && std::chrono::steady_clock::now() - cache.fetched_at < kQiroPolicyLifetime)
            co_return *cache.policy;
    }
    co_return co_await qiro_policy_get(std::move(m));
}

Error qiro_no_credential_error(const Error& error) {
    return Error(fmt::format("this machine has no mesh credential, so it cannot ask the console to run QIRO (run "
                             "`tarn login`): {}",
                             error.message));
}

std::string qiro_console_error(std::string_view url, std::string_view what, const RequestError& error) {
    if (error.http)
        return fmt::format("the console refused {} (HTTP {}): {}", what, error.http->status, error.http->message);
    return fmt::format("the console at {} did not answer {}: {} — QIRO runs on the console's model account now, so a "
                       "machine that cannot reach the console cannot run it; the session itself is unaffected and "
                       "nothing was written back",
                       url, what, error.message);
}

std::optional<QiroMessage> qiro_row_message(const Json& row, uint32_t message_chars) {
    if (!row.is_object()) return std::nullopt;
    auto it = row.find("content");
    if (it == row.end()) return std::nullopt;
    const Json& content = *it;
    QiroMessage msg;
    msg.role = string_at(content, {"message", "role"})
                   .or_else([&] { return string_at(content, {"role"}); })
                   .or_else([&] { return string_at(content, {"type"}); })
                   .value_or("?");
    std::string text = json_str(row, "text").value_or(json_compact(content));
    msg.text = std::string(utf8_prefix(text, message_chars));
    if (trim(msg.text).empty()) return std::nullopt;
    return msg;
}

size_t qiro_messages_first_sent(const std::vector<QiroMessage>& messages) {
    size_t first = messages.size();
    uint64_t units = 0;
    while (first > 0 && messages.size() - first < kSendMax) {
        units += utf16_units(messages[first - 1].text);
        if (units > kSendUnitsMax && first != messages.size()) break;
        --first;
        if (units > kSendUnitsMax) break;
    }
    return first;
}

Result<SessionSummary> qiro_summary_read(const Json& reply) {
    static constexpr const char* kNames[] = {"text",  "html",         "topic",         "planSource",
                                             "model", "messagesRead", "messagesTotal", "markerMissing"};
    Json obj = Json::object();
    if (reply.is_array()) {
        if (reply.size() != 8) return failf("expected an array of 8 values, got {}", reply.size());
        for (size_t i = 0; i < 8; ++i) obj[kNames[i]] = reply[i];
    } else if (reply.is_object()) {
        obj = reply;
    } else {
        return fail("the answer is neither an object nor an array");
    }
    SessionSummary s;
    auto need_str = [&](const char* name) -> Result<std::string> {
        auto v = json_str(obj, name);
        if (!v) return failf("missing or invalid field `{}`", name);
        return *v;
    };
    auto need_u32 = [&](const char* name) -> Result<uint32_t> {
        auto v = json_u64(obj, name);
        if (!v || *v > UINT32_MAX) return failf("missing or invalid field `{}`", name);
        return uint32_t(*v);
    };
    auto text = need_str("text");
    if (!text) return fail(text.error());
    auto plan = need_str("planSource");
    if (!plan) return fail(plan.error());
    auto read = need_u32("messagesRead");
    if (!read) return fail(read.error());
    auto total = need_u32("messagesTotal");
    if (!total) return fail(total.error());
    s.text = *text;
    s.planSource = *plan;
    s.messagesRead = *read;
    s.messagesTotal = *total;
    s.html = json_str(obj, "html");
    s.topic = json_str(obj, "topic");
    s.model = json_str(obj, "model");
    s.markerMissing = json_bool(obj, "markerMissing").value_or(false);
    return s;
}

Json qiro_summary_patch(const SessionSummary& s, uint64_t now) {
    Json patch = Json::object();
    if (s.topic && !trim(*s.topic).empty()) patch["summary"] = Json{{"text", *s.topic}, {"updatedAt", now}};
    if (!trim(s.text).empty()) {
        Json q = Json::object();
        q["text"] = s.text;
        q["html"] = s.html ? Json(*s.html) : Json(nullptr);
        q["updatedAt"] = now;
        q["planSource"] = s.planSource;
        q["model"] = s.model ? Json(*s.model) : Json(nullptr);
        q["messagesRead"] = s.messagesRead;
        q["messagesTotal"] = s.messagesTotal;
        q["markerMissing"] = s.markerMissing;
        patch["qiroSummary"] = std::move(q);
    }
    return patch;
}

namespace {

asio::awaitable<Result<SessionSummary>> summary_steps(ManagerHandle m, const std::string& sid,
                                                      const std::optional<std::string>& locale,
                                                      SummaryProgress& progress) {
    const QiroPolicy policy = co_await qiro_policy_get(m);
    progress.phase = 1;
    auto log = co_await session_dek_get(m, sid);
    if (!log) co_return fail(log.error());
    std::vector<QiroMessage> messages;
    uint64_t after = 0;
    bool stopped = false;
    for (;;) {
        auto page = co_await e2elog_read_page(*log, after, kPageRows);
        if (!page) co_return fail(page.error());
        for (const auto& [seq, row] : *page) {
            after = std::max(after, seq);
            if (auto msg = qiro_row_message(row, policy.messageChars)) messages.push_back(std::move(*msg));
            if (messages.size() >= kWalkMax) break;
        }
        if (messages.size() >= kWalkMax) {
            stopped = true;
            break;
        }
        if (page->size() < kPageRows) break;
    }
    if (stopped)
        log_line(fmt::format("[tarnkit:qiro] {}: transcript walk stopped at {} messages — the total the summarizer is "
                             "told is a FLOOR, not the real count",
                             sid, messages.size()));
    if (messages.empty()) co_return failf("session {} has no readable transcript on this machine", sid);
    const size_t first = qiro_messages_first_sent(messages);
    const size_t sent = messages.size() - first;
    if (first > 0)
        log_line(fmt::format("[tarnkit:qiro] {}: sending the newest {} of {} messages — the rest is over the "
                             "transcript bound",
                             sid, sent, messages.size()));
    log_line(fmt::format("[tarnkit:qiro] {}: asking the console ({}) to summarize {} message(s)", sid,
                         policy.source_label(), sent));
    progress.phase = 2;
    progress.messages = uint32_t(sent);

    auto ask = co_await console_ask(m, "session-summary");
    if (!ask) co_return fail(ask.error());
    Json body = Json::object();
    Json list = Json::array();
    for (size_t i = first; i < messages.size(); ++i)
        list.push_back(Json{{"role", messages[i].role}, {"text", messages[i].text}});
    body["messages"] = std::move(list);
    body["total"] = messages.size();
    if (locale && !locale->empty()) body["locale"] = *locale;
    auto reply = co_await json_request_within("POST", ask->url, ask->creds.token, json_compact(body), kJobDeadline);
    if (!reply) co_return fail(qiro_console_error(ask->url, "the session summary", reply.error()));
    if (auto refused = json_str(*reply, "error"))
        co_return failf("the console refused the session summary: {}", *refused);
    auto summary = qiro_summary_read(*reply);
    if (!summary)
        co_return failf("the console at {} answered a summary this daemon cannot read: {}", ask->url,
                        summary.error().message);
    if (trim(summary->text).empty())
        co_return failf("the console at {} answered with an EMPTY summary — nothing was written back", ask->url);
    co_return std::move(*summary);
}

}  // namespace

asio::awaitable<Result<SessionSummary>> qiro_summary_run(ManagerHandle m, std::string session_id,
                                                         std::optional<std::string> locale,
                                                         std::shared_ptr<SummaryProgress> progress) {
    auto summary = co_await summary_steps(m, session_id, locale, *progress);
    if (!summary) co_return failf("could not summarize this session: {}", summary.error().message);
    progress->phase = 3;
    Json patch = qiro_summary_patch(*summary, now_ms());
    if (patch.empty()) {
        log_line(fmt::format("[tarnkit:qiro] {}: the summary carried neither a topic nor any text, so nothing was "
                             "written back — the session keeps whatever title it had",
                             session_id));
        co_return summary;
    }
    std::string keys;
    for (const auto& [k, _] : patch.items()) keys += (keys.empty() ? "" : ", ") + k;
    log_line(fmt::format("[tarnkit:qiro] {}: writing back {}", session_id, keys));
    // The session is marked active by the summary's own patch. Its whole metadata, read here and
    // written back, would undo what was written meanwhile: a turn's end landing while that write
    // waited its turn left the session shown running, with nothing to write it idle again.
    co_await session_doc_write_state(m, session_id, last_activity_patch(patch, now_ms()), "qiro.summary");
    co_return summary;
}

std::string qiro_digest(std::string_view text) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return fmt::format("{:016x}", h);
}

std::variant<QiroIntent, std::string> qiro_intent_read(const std::optional<Json>& stored, std::string_view digest) {
    if (!stored || !stored->is_object()) return std::string("no intent job has run for this session");
    auto from = json_str(*stored, "fromDigest");
    if (!from || *from != digest) return std::string("the stored statement describes an earlier message");
    auto text = json_str(*stored, "text");
    if (!text || trim(*text).empty()) return std::string("the intent job returned nothing");
    return QiroIntent{std::string(trim(*text)), *from, json_u64(*stored, "updatedAt"),
                      json_str(*stored, "planSource").value_or("")};
}

std::string qiro_request_tail(std::string_view text) {
    const size_t chars = utf8_length(text);
    if (chars <= kTailChars) return std::string(text);
    const size_t left_out = chars - kTailChars;
    const size_t cut = utf8_prefix(text, left_out).size();
    return fmt::format("[… {} earlier characters not shown …]\n{}", left_out, text.substr(cut));
}

Json qiro_job_inputs(const std::vector<std::pair<std::string, std::string>>& inputs) {
    Json out = Json::object();
    for (const auto& [name, text] : inputs) out[name] = text;
    return out;
}

namespace {

// Where the intent job runs: a lane of its own (not the mesh's, which a turn's sends wait on) when
// there are lanes enough, so that the job's connect, request and answer, started while the agent
// works on the prompt, run as steps on one thread instead of waking a dozen of the runtime's workers
// that the agent and the server then compete with for processors.
asio::io_context& qiro_job_io() { return lanes_running() && lane_count() > 2 ? lane_io(1) : runtime().io(); }

}  // namespace

void qiro_intent_maybe_start(ManagerHandle m, const std::string& session_id, const std::string& text) {
    if (trim(text).empty() || !session_registry_has(*m->live, session_id)) return;
    std::string digest = qiro_digest(text);
    if (std::holds_alternative<QiroIntent>(qiro_intent_read(session_meta_value(*m->live, session_id, "qiroIntent"), digest)))
        return;
    asio::co_spawn(asio::make_strand(qiro_job_io()), qiro_intent_job(m, session_id, text, std::move(digest)),
                   asio::detached);
}

asio::awaitable<void> qiro_intent_job(ManagerHandle m, std::string session_id, std::string text, std::string digest) {
    // One job runs per message a person sends: the policy it reads is the one fetched within its
    // lifetime, not a request of its own each time.
    const QiroPolicy policy = co_await qiro_policy_recent(m);
    if (policy.jobs && std::find(policy.jobs->begin(), policy.jobs->end(), "intent") == policy.jobs->end()) co_return;
    std::string goal;
    if (auto dir = session_directory(*m->live, session_id)) {
        // Kept from the last read while the loop folder's change reports say it stands; only a
        // change (or a folder that cannot be watched) sends the job to the disk.
        if (auto kept = loop_goal_text_kept(*dir, session_id)) goal = kept->value_or("");
        else goal = co_await run_blocking([&] { return loop_goal_text(*dir, session_id).value_or(""); });
    }
    auto no_statement = [&](std::string_view why) {
        log_line(fmt::format("[tarnkit:intent] {}: no intent statement — {}", session_id, why));
    };
    auto ask = co_await console_ask(m, "job");
    if (!ask) {
        no_statement(ask.error().message);
        co_return;
    }
    Json body = Json::object();
    body["session"] = session_id;
    body["job"] = "intent";
    body["inputs"] = qiro_job_inputs({{"goal", goal}, {"requests", qiro_request_tail(text)}});
    auto reply = co_await json_request_within_on(qiro_job_io(), "POST", ask->url, ask->creds.token, json_compact(body),
                                                 kJobDeadline);
    if (!reply) {
        no_statement(qiro_console_error(ask->url, "the intent job", reply.error()));
        co_return;
    }
    if (auto refused = json_str(*reply, "error")) {
        no_statement(fmt::format("the console refused the intent job: {}", *refused));
        co_return;
    }
    auto answer = json_str(*reply, "text");
    if (!answer || trim(*answer).empty()) {
        no_statement(fmt::format("the console at {} reported the intent job done with no text", ask->url));
        co_return;
    }
    const std::string statement(trim(*answer));
    Json intent = Json::object();
    intent["text"] = statement;
    intent["fromDigest"] = digest;
    intent["updatedAt"] = now_ms();
    intent["planSource"] = policy.source_label();
    Json patch = Json::object();
    patch["qiroIntent"] = std::move(intent);
    co_await session_doc_write_state(m, session_id, std::move(patch), "qiro.intent");
    log_line(fmt::format("[tarnkit:intent] {}: {} chars, from {} ({})", session_id, utf8_length(statement),
                         digest.substr(0, 8), policy.source_label()));
}

Result<std::optional<std::pair<std::string, std::string>>> qiro_incident_cause_read(std::string_view answer) {
    std::string_view line, rest = answer;
    while (!rest.empty() && line.empty()) {
        const size_t nl = rest.find('\n');
        line = trim(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
    if (line.empty()) return fail("the job answered with no text");
    line = trim(line);
    if (line.starts_with("INCIDENT-CAUSE:")) line = trim(line.substr(15));
    size_t ws = 0;
    while (ws < line.size() && !std::isspace(uint8_t(line[ws]))) ++ws;
    std::string name(line.substr(0, ws));
    const std::string evidence(trim(line.substr(ws)));
    while (!name.empty() && (name.back() == ',' || name.back() == ':' || name.back() == '.' || name.back() == ';'))
        name.pop_back();
    if (name == "none") return std::nullopt;
    bool valid = !name.empty() && utf8_length(name) <= 48;
    auto segments = split(name, '.');
    valid = valid && segments.size() >= 2 && segments.size() <= 4;
    for (const auto& seg : segments) {
        if (!valid) break;
        valid = !seg.empty() && seg[0] >= 'a' && seg[0] <= 'z';
        for (char c : seg) valid = valid && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
    }
    if (!valid)
        return failf("the job proposed \"{}\", which is not a cause name (two to four dotted lowercase segments). "
                     "Nothing was recorded and nothing was run.",
                     std::string(utf8_prefix(name, 80)));
    if (evidence.empty())
        return failf("the job proposed `{}` with no evidence for it — a name with nothing behind it is a guess, and "
                     "this proposal is meant to be reviewed by a person",
                     name);
    return std::pair<std::string, std::string>{name, std::string(utf8_prefix(incident_redact(evidence), 300))};
}

}  // namespace tarn::session
