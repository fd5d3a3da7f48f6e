// The survey: one snapshot of every session of the workspace, gathered from every machine at once,
// that every `tarn manage` verb is built on; its buckets, the notes that say a session needs a
// person, a row's reference and JSON form, and the report of `tarn manage survey` with this
// computer's orphaned process trees. A machine that does not answer never fails the survey: it is
// named, and the report says INCOMPLETE so that its missing sessions are not read as quiet ones.
// Thread-safe: nothing is shared between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/manager.hpp"
#include "foundation/host/procowner.hpp"
#include "remote/fanout.hpp"

namespace tarn::workspace {

inline constexpr uint64_t kSurveySectionLimit = 15;

// The rows (machines in discovery order, each machine's sessions as it listed them) and one
// failure text per machine that did not answer, in discovery order.
struct Survey {
    std::vector<SurveyRow> rows;
    std::vector<std::string> failures;
};

// One session object of a `listSessions` answer as a row of `machine`; nothing without a
// non-empty string `sessionId`. Members of the wrong type count as absent.
std::optional<SurveyRow> survey_row_of(const Json& session, std::string_view machine);

// Lists every machine service of the workspace, whatever its presence, all at once, and waits for
// every answer. Fails only when the machines cannot be discovered.
boost::asio::awaitable<Result<Survey>> manage_survey_gather(Credentials creds, std::string workspace);
// The same over machines already known, each read by `read`.
boost::asio::awaitable<Survey> survey_gather_from(std::vector<remote::RosterEntry> machines, remote::MachineRead read);

// "working", "idle", "hibernating", "quiet", "archived".
std::string_view survey_bucket_name(SurveyBucket b);
// Why a person should look at the row now: a turn running for 6 hours or more, or unread mail.
std::optional<std::string> survey_attention(const SurveyRow& row, uint64_t now_ms);
// "@session/<handle>", else the session id.
std::string survey_row_ref(const SurveyRow& row);
// Text a machine or a stamp gave, escaped for one line of a terminal (line ends shown as \n).
std::string survey_shown(std::string_view text);
// Padded on the right to `width` characters (not bytes, not columns).
std::string survey_padded(std::string text, size_t width);
Json survey_row_json(const SurveyRow& row, uint64_t now_ms);

// This computer's orphan process-tree report: the counts, the owners affected and each tree.
Json orphan_report_json(std::span<const OwnerVerdict> verdicts);
std::vector<std::string> orphan_report_lines(std::span<const OwnerVerdict> verdicts);

// What the survey report shows.
struct SurveyReport {
    std::string workspace;
    uint64_t now_ms = 0;
    Survey survey;                           // archived rows already dropped unless asked for
    std::optional<std::string> machine_id;   // this computer's, when it can be read
    std::vector<OwnerVerdict> orphans;
    uint64_t limit = kSurveySectionLimit;    // rows per text section
};
Json survey_report_json(const SurveyReport& r);
// The text report, each line ended by a line feed; every text from a machine or a stamp is escaped.
std::string survey_report_text(const SurveyReport& r);

// `tarn manage` / `survey` / `status` / `overview`: the words after `manage` (the verb included).
boost::asio::awaitable<Result<void>> manage_survey(std::vector<std::string> words);

}  // namespace tarn::workspace
