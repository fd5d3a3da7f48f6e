// What people and programs read of the roster: each row as the JSON object `tarn gate list --json`
// prints, and the small texts the text form is built from (whose row it is, the owner tag, the
// suggested action, a token holder's label, the legend that says what a row is). Pure functions
// except `current_session_id`, which reads the environment; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "gate/queue.hpp"
#include "gate/roster.hpp"

namespace tarn::gate {

// TARNKIT_SESSION_ID when set, not empty and valid UTF-8.
std::optional<std::string> current_session_id();

// The asking session is present, not empty, and equals the row's session byte for byte.
bool row_is_yours(const RosterRow& row, const std::optional<std::string>& asking);

// The state word for DETACHED, ORPHANED and UNREGISTERED; empty for RUNNING and STALE.
std::string owner_tag(RosterState s);

// "kill <orphaned compiler>", else "tarn gate reap --yes" for a STALE row, else "kill <pid>".
std::string row_action(const RosterRow& row);

// "<slot> pid <pid> (<session>)", or without the parenthesis when the session is empty.
std::string token_holder_label(const RosterRow& row);

// The eight lines that say what one row is (and is not), each ending with a line break.
std::string roster_unit_legend();

// The row objects (25 keys each, in a fixed order) of `rows`, in their order.
Json gate_roster_render(const std::vector<RosterRow>& rows, const std::optional<std::string>& asking,
                        const LeaseQueue& queue);

}  // namespace tarn::gate
