// The retry budget of reads that have no effect on the machine (listing sessions, a machine's
// state): a read is repeated only when the transport lost it, inside 6 s per host, and
// `quiet-machines.json` in the state directory remembers across commands which machines were
// quiet lately, so that one that keeps failing is asked once, not three times, until it answers.
// Updates of the record from one process are serialised; each replaces the whole file by rename,
// so readers (other commands too) always see a complete file. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "foundation/credentials/login.hpp"

namespace tarn::remote {

struct QuietEntry {
    std::optional<uint64_t> last_failure_ms;
    std::optional<uint64_t> last_success_ms;
};
using QuietRecord = std::map<std::string, QuietEntry>;  // by service id, byte order

// The record's path: `<state dir>/quiet-machines.json`.
std::filesystem::path quiet_record_path();

// Parses the record's text; the error is the parse failure (not JSON, or not the record's shape).
Result<QuietRecord> quiet_record_parse(std::string_view text);
// Two-space JSON, machines by id, each entry's present members in order.
std::string quiet_record_text(const QuietRecord& record);

// The error text, lower-cased, holds a marker of a lost answer ("http 504", "client deadline", …).
bool is_transport_failure(std::string_view error_text);

// 3, or 1 for a machine that failed within the hour and has not answered since (nor within the
// last five minutes), judged at `now_ms`.
int attempt_budget_of(const QuietEntry* entry, uint64_t now_ms);
int attempt_budget(const std::string& service_id);

// Whether recording that outcome would change the record on disk: always for a failure, and for an
// answer only when the machine is tracked (a machine that never failed is not).
bool outcome_changes_record(const std::string& service_id, bool answered);
// Records that the machine answered (any answer, a refusal too) or did not; problems go to
// standard error and never fail the caller.
void record_machine_outcome(const std::string& service_id, bool answered);

// Adds the machine to the process's set of machines already named in a note; true when it was not
// there yet (so the note is due).
bool name_machine_once(const std::string& service_id);

// `call_service` with bare positional arguments, repeated on a transport failure within the
// machine's attempt budget and 6 s of wall time.
asio::awaitable<Result<Json>> call_service_retrying(Credentials creds, std::string workspace, std::string machine,
                                                    std::string method, Json args);

}  // namespace tarn::remote
