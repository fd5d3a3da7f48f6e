// The machine id under which this computer registers on the mesh: given (TARNKIT_MACHINE_ID),
// stored in <state dir>/machine-id, or generated once as "<short host>-<6 hex digits>" and stored.
// Thread-safe; processes that start together on a new state directory all get the one id that
// was stored first.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarn {

// This computer's machine id: machine_id_for(short_host_name()).
std::string machine_id();
// machine_id_resolve with home_dir() and TARNKIT_MACHINE_ID.
std::string machine_id_for(std::string_view short_host);
// The id for `state_dir`: the override when not blank, else the stored id, else a new one that is
// stored (or the one another process stored first); only when no id can be stored at all, a
// warning and an id derived from the state directory's path.
std::string machine_id_resolve(std::string_view short_host, const std::filesystem::path& state_dir,
                               const std::optional<std::string>& override_id);

// The stored id of this machine: the trimmed text of `machine-id` in the state directory, never
// created here. Errors name the file: missing or unreadable, or holding only white space.
Result<std::string> this_machine_id();
Result<std::string> this_machine_id_at(const std::filesystem::path& state_dir);

// The output of `hostname`, shortened: at most 48 of [a-z0-9_-], "host" when nothing usable.
std::string short_host_name();
// The shortening applied to a host name text (non-UTF-8 gives "host").
std::string short_host_name_of(std::string_view raw);

// This machine's host name: HOSTNAME when set, else the computer's host name reduced to letters,
// digits, '.', '_' and '-' (each run of other characters one '-'), else "localhost".
std::string machine_hostname();
// The reduction applied to a host name.
std::string hostname_reduce(std::string_view raw);

// The name messages about this computer use: the trimmed content of `display-name` in the state
// directory when it is readable and not empty, else `host`.
std::string machine_display_name(const std::filesystem::path& state_dir, std::string_view host);

}  // namespace tarn
