/*
 * Gathers facts about this machine, has health_findings judge them, and prints the result as text
 * or JSON. Control enters at doctor_command: doctor_roster_check fills DoctorFacts, the report is
 * derived from its health half, and with `--explain` doctor_explain sends a redacted end of the
 * daemon log to the console. Everything then meets in one DoctorRun, from which doctor_text and
 * doctor_json render, so both forms show the same verdict and incidents. Failures along the way
 * become values (Unreadable, CouldNotAsk) instead of errors; only a refused flag makes the command
 * itself fail.
 */
#include "account/doctor/doctor.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "account/manage.hpp"
#include "base/buildinfo.hpp"
#include "base/clock.hpp"
#include "base/suggest.hpp"
#include "base/text.hpp"
#include "daemon/context.hpp"
#include "foundation/control.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/credentials/health.hpp"
#include "foundation/http/client.hpp"
#include "foundation/ids/machine.hpp"
#include "foundation/http/url.hpp"
#include "machine/node.hpp"
#include "platform/files.hpp"
#include "remote/roster.hpp"
#include "session/console/qiro.hpp"

namespace tarn::account {

namespace asio = boost::asio;

namespace {

// Bounds both where reading starts and how much is kept, so a daemon log of any size costs at most
// this much text in the request.
constexpr size_t kLogTailBytes = 65'536;
constexpr auto kExplainDeadline = std::chrono::seconds(240);
constexpr std::string_view kJobName = "incidentCause";

// The causes the incident ledger can name, in the order the job is told about them.
constexpr std::string_view kKnownCauses[] = {
    "mesh.link.dropped",         "mesh.connect.failed",          "mesh.connect.rejected",
    "mesh.connect.stood_down",   "mesh.machine_id.collision",    "cred.refresh.rejected",
    "service.register.failed",   "service.register.unrecovered", "update.apply.failed",
    "update.attempt.unrecordable", "upgrade.release.archive_missing",
};

// The difference between Unreadable and Absent decides the verdict: a roster that could not be
// asked becomes UNKNOWN in mesh_finding, while one that was read and lacks this machine becomes
// BROKEN. Returning Absent on a failed request would report a defect nobody has observed. `creds`
// is held by reference across the await, so the caller must keep it alive.
asio::awaitable<MeshPresence> roster_presence(const std::optional<Credentials>& creds) {
    using Kind = MeshPresence::Kind;
    if (!creds) co_return MeshPresence{Kind::Unreadable, "no credential, so the roster cannot be asked"};
    auto workspace = machine::resolve_workspace(creds->token);
    if (!workspace) co_return MeshPresence{Kind::Unreadable, "the credential names no workspace"};
    const std::string service = fmt::format("tarnkit-machine-{}", machine_id());
    auto rows = co_await remote::discover_machine_rows(*creds, *workspace);
    if (!rows) co_return MeshPresence{Kind::Unreadable, rows.error().message};
    for (const remote::MachineRow& row : *rows) {
        if (row.service_id != service) continue;
        if (row.presence == "PRESENT") co_return MeshPresence{Kind::Present, {}};
        co_return MeshPresence{Kind::Other, row.presence.empty() ? "(no presence reported)" : row.presence};
    }
    co_return MeshPresence{Kind::Absent, {}};
}

// Cause and evidence come from the job's answer and the error may quote a server, so they go
// through terminal_safe before reaching the screen. CouldNotAsk leaves the switch by `break` and
// is formatted after it, which gives the function a return on every path.
std::string explain_block(const ExplainOutcome& e) {
    using Kind = ExplainOutcome::Kind;
    switch (e.kind) {
        case Kind::Proposed:
            return fmt::format(
                "\nPROPOSED CAUSE  {}\n  evidence      {}\n\n"
                "⚠ A PROPOSAL, and nothing has been changed by printing it. To adopt it, add the\n"
                "  cause to `connector/src/tarnkit/incident`, report it at the site the evidence\n"
                "  names, and give it a remedy arm in `fixcmd::remedy_for_cause` — after which this\n"
                "  machine counts that fault by itself and never needs to ask again.\n",
                terminal_safe(e.cause), terminal_safe(e.evidence));
        case Kind::NothingUncovered:
            return "QIRO found no fault in the log that this build does not already name.\n"
                   "That is a real answer, not a failure — nothing here needs a new cause.\n";
        case Kind::NoLogToRead:
            return fmt::format("nothing to explain: {} is empty or unreadable.\n", e.log);
        case Kind::CouldNotAsk:
            break;
    }
    return fmt::format("could not ask: {}\n", terminal_safe(e.error));
}

// The `outcome` strings are what a script tests, and each outcome adds only the members that
// belong to it, so a reader must check `outcome` before reading `cause`, `log` or `error`.
Json explain_json(const ExplainOutcome& e) {
    using Kind = ExplainOutcome::Kind;
    Json out = Json::object();
    switch (e.kind) {
        case Kind::Proposed:
            out["outcome"] = "proposed";
            out["cause"] = e.cause;
            out["evidence"] = e.evidence;
            break;
        case Kind::NothingUncovered:
            out["outcome"] = "nothingUncovered";
            break;
        case Kind::NoLogToRead:
            out["outcome"] = "noLogToRead";
            out["log"] = e.log;
            break;
        case Kind::CouldNotAsk:
            out["outcome"] = "couldNotAsk";
            out["error"] = e.error;
            break;
    }
    return out;
}

ExplainOutcome could_not_ask(std::string error) {
    ExplainOutcome e;
    e.kind = ExplainOutcome::Kind::CouldNotAsk;
    e.error = std::move(error);
    return e;
}

}  // namespace

std::vector<IncidentEntry> incidents_newest_first(std::vector<IncidentEntry> entries) {
    // The comparison is strictly greater, as a sort needs: with `>=` two entries of equal time
    // would each come before the other, which is undefined behaviour. Times 5, 9, 5 become 9, 5, 5
    // with the two fives in their stored order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const IncidentEntry& a, const IncidentEntry& b) { return a.last_ms > b.last_ms; });
    return entries;
}

asio::awaitable<DoctorFacts> doctor_roster_check() {
    DoctorFacts facts;
    HealthFacts& h = facts.health;
    const std::optional<Credentials> creds = credentials_load();
    const int64_t now = unix_now_secs();
    // Stays unset when the file cannot be read, and then credential_findings has nothing to
    // compare the credential's scope with and raises no mismatch.
    if (auto env = credential_file_read(env_file_path())) h.configured_workspace = env_file_value(*env, "VEXIL_WORKSPACE");
    h.mesh = co_await roster_presence(creds);
    // Any successful reply to "status" counts as running; its content is not looked at. A failed
    // exchange means not running, which health_findings reports as a defect.
    h.daemon_running = bool(co_await control_send(ControlRequest("status")));
    h.credential_present = creds.has_value();
    if (creds) {
        h.expiry_known = creds->access_exp.has_value();
        if (creds->access_exp) {
            // Saturated, so a hostile `access_exp` cannot overflow the subtraction.
            const __int128 left = __int128(*creds->access_exp) - now;
            // A token expiring at INT64_MIN would give a difference below the 64-bit range; it is
            // pinned to INT64_MIN, a value credential_findings handles separately before negating
            // it. Ordinary values pass unchanged: expiry 1,500 at time 1,000 gives 500.
            h.seconds_left = int64_t(std::clamp<__int128>(left, INT64_MIN, INT64_MAX));
        }
        h.rotates = creds->refresh_token.has_value();
        h.credential_scope = machine::resolve_workspace(creds->token);
    }
    // Read whether or not a credential exists, but credential_findings returns early without one,
    // so the count then has no effect on the report.
    h.refresh_failures = refresh_health_read().consecutive_failures;
    h.connector_version = std::string(buildinfo::version);
    facts.incidents = incidents_newest_first(incidents_load());
    co_return facts;
}

// The job is told these names so that it can leave out faults already covered. Because the list is
// newest first, the search stops at the latest entry for a cause and shows that entry's count:
// with a count of 3 the line reads `mesh.link.dropped (seen 3× on this machine)`.
std::string explain_known_text(const std::vector<IncidentEntry>& newest_first) {
    std::string out;
    for (std::string_view cause : kKnownCauses) {
        if (!out.empty()) out += '\n';
        auto seen = std::find_if(newest_first.begin(), newest_first.end(),
                                 [&](const IncidentEntry& e) { return e.cause == cause; });
        out += seen == newest_first.end() ? fmt::format("{} (not seen here)", cause)
                                          : fmt::format("{} (seen {}× on this machine)", cause, seen->count);
    }
    return out;
}

std::optional<std::string> explain_log_tail(const std::filesystem::path& log) {
    std::ifstream in(log, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) return std::nullopt;
    // A log of 100,000 bytes is read from offset 34,464, one of 10,000 bytes from 0. The size was
    // checked for -1 first, since tellg reports failure that way.
    const std::streamoff from = size > std::streamoff(kLogTailBytes) ? size - std::streamoff(kLogTailBytes) : 0;
    in.seekg(from);
    // Reads to the end of the file as it is now, not to the `size` measured above, so lines the
    // daemon appends meanwhile are included and the result can exceed the window.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    // The log grew while it was read: keep the newest window, from its first whole line.
    if (bytes.size() > kLogTailBytes) {
        // If 500 bytes arrived during the read, 66,036 are held: the first 500 go, then everything
        // through the first newline. With no newline at all the whole text is dropped, and the
        // blank check below turns that into no log.
        bytes.erase(0, bytes.size() - kLogTailBytes);
        const size_t nl = bytes.find('\n');
        bytes.erase(0, nl == std::string::npos ? bytes.size() : nl + 1);
    }
    // Cutting by bytes can split a multi-byte character, so the conversion has to come after the
    // cut, not before it.
    std::string text = utf8_lossy(bytes);
    if (trim(text).empty()) return std::nullopt;
    return text;
}

// Works from the cheapest obstacle to the dearest: the log, then the login, then the URL check,
// and only then the request. With no log there is nothing to ask about, so no credential is loaded
// and nothing is sent. `facts` is a reference, so the caller's object must outlive the await.
asio::awaitable<ExplainOutcome> doctor_explain(const DoctorFacts& facts) {
    const std::string known = explain_known_text(facts.incidents);
    const std::filesystem::path log_path = daemon::daemon_log_path();
    auto log = explain_log_tail(log_path);
    if (!log) {
        ExplainOutcome e;
        e.kind = ExplainOutcome::Kind::NoLogToRead;
        e.log = log_path.string();
        co_return e;
    }
    auto login = co_await remote::creds_and_ws();
    if (!login) co_return could_not_ask(session::qiro_no_credential_error(login.error()).message);
    const std::string url = session::qiro_job_url(session::qiro_plan_url(login->creds.server), "job");
    // The machine's credential never travels in the clear to another computer.
    if (auto allowed = token_url_check(url, "the console"); !allowed) co_return could_not_ask(allowed.error().message);

    Json body = Json::object();
    body["session"] = machine_id();
    body["job"] = kJobName;
    // The log passes through incident_redact before anything else touches it, so the request body
    // holds only the redacted text. Keep that the innermost call.
    body["inputs"] = session::qiro_job_inputs(
        {{"known", session::qiro_request_tail(known)}, {"log", session::qiro_request_tail(incident_redact(*log))}});
    auto reply = co_await json_request_within("POST", url, login->creds.token, json_compact(body), kExplainDeadline);
    const std::string job = fmt::format("the {} job", kJobName);
    if (!reply) co_return could_not_ask(session::qiro_console_error(url, job, reply.error()));
    // A reply that arrived may still be a refusal, so the `error` member is tested before `text`.
    // A missing or blank `text` also counts as not asked; otherwise an empty answer could pass for
    // "nothing uncovered".
    if (auto refused = json_str(*reply, "error"))
        co_return could_not_ask(fmt::format("the console refused {}: {}", job, *refused));
    auto text = json_str(*reply, "text");
    if (!text || trim(*text).empty())
        co_return could_not_ask(fmt::format("the console at {} reported {} done with no text", url, job));

    auto read = session::qiro_incident_cause_read(*text);
    if (!read) co_return could_not_ask(read.error().message);
    ExplainOutcome e;
    // Two layers: the outer result says whether the answer could be understood, the inner optional
    // whether it names a cause. An empty inner value is a real answer and leaves the verdict
    // alone.
    if (!*read) {
        e.kind = ExplainOutcome::Kind::NothingUncovered;
        co_return e;
    }
    e.kind = ExplainOutcome::Kind::Proposed;
    e.cause = (*read)->first;
    e.evidence = (*read)->second;
    co_return e;
}

HealthVerdict doctor_verdict(const HealthReport& report, const std::optional<ExplainOutcome>& explain) {
    // This wins over any report verdict, so a report that is Broken still exits with 2 instead of
    // 1 when the explain job could not be asked. The other outcomes, NoLogToRead included, keep
    // the report's verdict.
    if (explain && explain->kind == ExplainOutcome::Kind::CouldNotAsk) return HealthVerdict::Unknown;
    return report.overall;
}

std::string doctor_text(const DoctorRun& run) {
    std::string out = health_summary_line(run.report) + "\n";
    for (const HealthFinding& f : run.report.findings) {
        out += fmt::format("  [{}] {}\n", health_verdict_name(f.verdict), terminal_safe(f.text));
        if (f.remedy) out += fmt::format("        → {}\n", *f.remedy);
    }
    out += "\n";
    if (run.incidents.empty()) {
        out += "recorded failures: none on this machine\n";
    } else {
        out += "recorded failures (newest first):\n";
        for (const IncidentEntry& e : run.incidents) {
            // The ledger holds texts from logs, servers and other processes: shown as text only.
            out += fmt::format("  [{}] {} ×{} — last {}, first seen {}\n", incident_severity_name(e.severity),
                               terminal_safe(e.cause), e.count, when_text(run.now_ms, int64_t(std::min<uint64_t>(e.last_ms, INT64_MAX))),
                               when_text(run.now_ms, int64_t(std::min<uint64_t>(e.first_ms, INT64_MAX))));
            out += fmt::format("        {}\n", terminal_safe(e.last_text));
            const CauseAdvice advice = remedy_for_cause(e.cause);
            if (auto* remedy = std::get_if<CauseRemedy>(&advice))
                out += fmt::format("        → {}\n", remedy->command);
            else if (auto* note = std::get_if<CauseNote>(&advice))
                out += fmt::format("        ({})\n", note->text);
            else
                out += "        ⚠ no remedy is recorded for this cause — `tarn ask` or file it\n";
        }
    }
    if (run.explain) out += explain_block(*run.explain);
    if (run.verdict == HealthVerdict::Unknown)
        out += "\n⚠ UNKNOWN is not a clean bill of health — something could not be established.\n"
               "  Exit code 2 means 'could not look', distinct from 0 (healthy) and 1 (a defect).\n";
    return out;
}

Json doctor_json(const DoctorRun& run) {
    Json out = Json::object();
    out["verdict"] = health_verdict_name(run.verdict);
    // Derived from the same verdict that doctor_command returns, so the number in the JSON and the
    // process's exit status agree.
    out["exitCode"] = health_exit_code(run.verdict);
    out["headline"] = run.report.headline;
    out["summary"] = health_summary_line(run.report);
    Json findings = Json::array();
    for (const HealthFinding& f : run.report.findings) {
        Json j = Json::object();
        j["subject"] = f.area;
        j["severity"] = health_verdict_name(f.verdict);
        j["text"] = f.text;
        if (f.remedy) j["remedy"] = *f.remedy;
        findings.push_back(std::move(j));
    }
    out["findings"] = std::move(findings);
    Json incidents = Json::array();
    for (const IncidentEntry& e : run.incidents) {
        Json j = Json::object();
        j["cause"] = e.cause;
        j["severity"] = incident_severity_name(e.severity);
        j["count"] = e.count;
        j["firstMs"] = e.first_ms;
        j["lastMs"] = e.last_ms;
        j["firstSeen"] = when_text(run.now_ms, int64_t(std::min<uint64_t>(e.first_ms, INT64_MAX)));
        j["lastSeen"] = when_text(run.now_ms, int64_t(std::min<uint64_t>(e.last_ms, INT64_MAX)));
        j["lastText"] = e.last_text;
        const CauseAdvice advice = remedy_for_cause(e.cause);
        // Both members are always written, and exactly one ends up non-null: `remedy` for a
        // command, `remedyNote` for an explanation or for a cause with no advice. Readers can rely
        // on the keys being there.
        j["remedy"] = nullptr;
        j["remedyNote"] = nullptr;
        if (auto* remedy = std::get_if<CauseRemedy>(&advice))
            j["remedy"] = remedy->command;
        else if (auto* note = std::get_if<CauseNote>(&advice))
            j["remedyNote"] = note->text;
        else
            j["remedyNote"] = "UNDECIDED: no remedy is recorded for this cause";
        incidents.push_back(std::move(j));
    }
    out["incidents"] = std::move(incidents);
    if (run.explain) out["explain"] = explain_json(*run.explain);
    return out;
}

// Flags are checked before any fact is gathered, so a mistyped flag costs no request. A defect is
// not an error here: it comes back as a successful result holding 1 or 2.
asio::awaitable<Result<uint32_t>> doctor_command(std::vector<std::string> rest) {
    const FlagRules rules = flag_rules_new("tarn doctor", {"--help", "--json", "--explain"});
    if (auto checked = flag_rules_check(rules, rest); !checked) co_return fail(checked.error());
    const bool json = std::find(rest.begin(), rest.end(), "--json") != rest.end();
    const bool explain = std::find(rest.begin(), rest.end(), "--explain") != rest.end();

    DoctorFacts facts = co_await doctor_roster_check();
    DoctorRun run;
    run.report = health_findings(facts.health);
    run.now_ms = now_ms();
    if (explain) {
        // Left out under `--json`, because it goes to the same output as the report and would make
        // that output invalid JSON.
        if (!json) plat::print_out("asking the console's QIRO job to name a fault not already covered…\n");
        run.explain = co_await doctor_explain(facts);
    }
    // Must follow doctor_explain, which reads these incidents for its list of known causes; moved
    // earlier, every cause would be sent as not seen here.
    run.incidents = std::move(facts.incidents);
    run.verdict = doctor_verdict(run.report, run.explain);
    plat::print_out(json ? json_compact(doctor_json(run)) + "\n" : doctor_text(run));
    co_return health_exit_code(run.verdict);
}

}  // namespace tarn::account
