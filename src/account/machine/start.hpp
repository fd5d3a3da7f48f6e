// `tarn machine start`: running this computer as a machine of its workspaces, in the foreground
// or supervised in the background, and the lasting agents setting (`TARN_NO_AGENTS` in `.env`)
// that `start`, `attach` and `tarn daemon start` share. The commands print to standard output.
// Thread-safe apart from the process environment, which the agents setting changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/result.hpp"

namespace tarn::account {

// The `.env` text with every `TARN_NO_AGENTS=` line dropped, "TARN_NO_AGENTS=1" appended when
// `disabled`, the trailing blank lines removed and a final line break.
std::string agents_env_text(std::string_view old, bool disabled);

// Rewrites `.env` with agents_env_text, atomically and owner-only under the `.env` lock.
Result<void> persist_agents_setting(bool disabled);

// The agents switch of a start: persists the setting, then sets or removes TARN_NO_AGENTS in this
// process and says which ("agent sessions disabled on this machine — …" or "… enabled …").
Result<void> agents_setting_apply(bool no_agents);

// Why this computer may not be served in the foreground now: a live supervisor, or a daemon that
// answers on the control endpoint. Nothing when it may.
boost::asio::awaitable<std::optional<std::string>> foreground_refusal();

// The `start` verb with the whole argument list and its flag map.
boost::asio::awaitable<Result<void>> machine_start(std::vector<std::string> raw, FlagMap flags);

}  // namespace tarn::account
