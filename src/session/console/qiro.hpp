// The console's QIRO jobs run for this machine: the policy document (message size and the
// automatic-summary thresholds), the session summary job, the intent job that restates what the
// person driving a session wants, and the reading of the doctor's incident-cause answer. Jobs run
// as tasks on the shared runtime and hold no lock across a request; every function is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "foundation/http/error.hpp"
#include "session/idletables.hpp"
#include "session/manager.hpp"

namespace tarn::session {

struct QiroPolicy {
    uint32_t version = 0;
    std::optional<std::vector<std::string>> jobs;
    bool auto_summary = false;  // the thresholds below apply (else the built-in ones do)
    uint32_t rounds = 12;
    uint64_t outputChars = 60'000;
    uint64_t cooldownMs = 900'000;
    uint32_t messageChars = 600;
    std::optional<std::string> error;  // why the built-in policy is in force

    // "console", or "built-in ({error})".
    std::string source_label() const;
};

// TARNKIT_QIRO_PLAN_URL trimmed and without trailing "/", else `{server}/qiro/summary-plan` with the
// server this machine is logged in to.
std::string qiro_plan_url(std::string_view server);
// The plan URL up to its last "/", then "/" and the job name.
std::string qiro_job_url(std::string_view plan_url, std::string_view job);

// The policy read from the console's reply; a reply that is not an object gives the built-in policy.
QiroPolicy qiro_policy_from(const Json& reply, std::string_view url);
// The built-in policy, in force because of `error`.
QiroPolicy qiro_policy_builtin(std::string error);
// Fetches the policy with the manager's credential; never fails (the built-in policy explains why).
asio::awaitable<QiroPolicy> qiro_policy_get(ManagerHandle m);
// How long a fetched policy serves the jobs that run per message.
inline constexpr std::chrono::seconds kQiroPolicyLifetime{600};
// The policy last fetched while it is younger than kQiroPolicyLifetime, else a fresh one.
asio::awaitable<QiroPolicy> qiro_policy_recent(ManagerHandle m);

// Why a job cannot be asked without the machine's credential, naming the loader's error.
Error qiro_no_credential_error(const Error& error);
// The text of a failed console request for `what` at `url`.
std::string qiro_console_error(std::string_view url, std::string_view what, const RequestError& error);

// A transcript message as the summarizer gets it.
struct QiroMessage {
    std::string role;
    std::string text;
};
// The message of one log row (cut to `message_chars` characters), or nothing for a row without
// `content` or with blank text.
std::optional<QiroMessage> qiro_row_message(const Json& row, uint32_t message_chars);
// Index of the oldest message sent: from the newest backwards, at most 2,000 messages and 90,000
// UTF-16 code units (the message that crosses the bound is left out; the newest always goes).
size_t qiro_messages_first_sent(const std::vector<QiroMessage>& messages);
// The console's summary, from an object or from the array of its eight values.
Result<SessionSummary> qiro_summary_read(const Json& reply);
// The metadata written back: `summary` when the topic is not blank, `qiroSummary` when the text is not.
Json qiro_summary_patch(const SessionSummary& s, uint64_t now);

// The summary job body: its result, or the error beginning "could not summarize this session: ".
asio::awaitable<Result<SessionSummary>> qiro_summary_run(ManagerHandle m, std::string session_id,
                                                         std::optional<std::string> locale,
                                                         std::shared_ptr<SummaryProgress> progress);

// FNV-1a 64 of the text's bytes, as 16 lower-case hex digits.
std::string qiro_digest(std::string_view text);

struct QiroIntent {
    std::string text;
    std::string fromDigest;
    std::optional<uint64_t> updatedAt;
    std::string planSource;
};
// The stored statement when it describes the message of `digest`, else why not.
std::variant<QiroIntent, std::string> qiro_intent_read(const std::optional<Json>& stored, std::string_view digest);
// At most the last 6,000 characters, behind a line naming how many were left out.
std::string qiro_request_tail(std::string_view text);
// One string member per pair.
Json qiro_job_inputs(const std::vector<std::pair<std::string, std::string>>& inputs);
// Starts the intent job for a person's message unless a current statement exists. Never fails.
void qiro_intent_maybe_start(ManagerHandle m, const std::string& session_id, const std::string& text);
// The intent job: writes `qiroIntent` or one diagnostic line.
asio::awaitable<void> qiro_intent_job(ManagerHandle m, std::string session_id, std::string text, std::string digest);

// The incident-cause job's answer: the proposed (cause, evidence), nothing for "none", or the
// reason the answer is not a proposal.
Result<std::optional<std::pair<std::string, std::string>>> qiro_incident_cause_read(std::string_view answer);

}  // namespace tarn::session
