// The deploy ledger: an append-only, tab-separated file that records which build started running
// on this computer and when, so a fleet can tell when a build arrived. The daemon records its own
// arrival at each start unless the ledger already knows the build; `tarn fleet record` appends
// rows of its own kinds in the same format. Each append goes to the end of an O_APPEND descriptor
// in one write where the kernel takes it whole, starting on a line of its own after a part row
// that a killed writer left, and the look-up before it is held with it under the ledger's
// shared-file lock. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarn::daemon {

// Who appends: the actor text, the session id (empty when none) and whether there is one.
struct DeployActor {
    std::string actor;
    std::string session_id;
    bool has_session = false;
};

// One row to append. `commit` and `from` are cut to seven characters; the detail is
// "from=<from> dir=<dir>[ attrib=unattributed] | <note>".
struct LedgerRow {
    std::string kind;
    std::string commit;
    std::string from;
    std::string dir;
    std::string note;
};

// The ledger's path, or none when there is no ledger (a test build, `TARN_DEPLOY_LEDGER` set
// empty, or neither it, `VEXIL_DEPLOY_STATE_DIR` nor `HOME` names a place).
std::optional<std::filesystem::path> deploy_ledger_path();
DeployActor deploy_actor();
// The first seven characters (not bytes) of a text.
std::string short_commit7(std::string_view s);
// Tabs, line feeds and carriage returns become spaces, so a field cannot break a line apart.
std::string ledger_field_clean(std::string_view s);

// Appends `row`, preceded by the epoch line when the file has none yet; creates the parent
// directories. The error names what failed.
Result<void> deploy_ledger_append(const std::filesystem::path& path, const std::string& time,
                                  const DeployActor& actor, const LedgerRow& row);

// The daemon's start step: records this build's arrival unless the ledger already holds a
// "daemon-live" or "daemon-arrived" row for it; a failure is one warning line, never fatal.
void deploy_arrival_record();
// The same with the build's commit given (tests).
void deploy_arrival_record_for(const std::string& commit);

}  // namespace tarn::daemon
