// The `project-tools` service's own work: the four refusal shapes it and the machine methods
// share, the call's argument object, and its two methods on one session's directory — `ls` (one
// folder of it, never a step outside) and `gitLog` (its recent commits). Whether the caller may
// see the session and where the session lives are decided by the machine service before these
// run. Thread-safe; nothing is kept between calls.
//
// `ls` checks the folder's canonical path against the session directory and then lists it through
// a descriptor opened beneath the session directory's own (openat2, RESOLVE_BENEATH), so a link
// swapped in after the check still cannot lead the listing outside.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "foundation/svcerr.hpp"

namespace tarn::skills {

SvcError svc_err_unavailable(std::string_view method, std::string_view detail);
SvcError svc_err_required(std::string_view method, std::string_view argument);
SvcError svc_err_denied(std::string message);
SvcError svc_err_not_found(std::string_view method, std::string_view what, std::string_view value);

using ToolsReply = std::expected<Json, SvcError>;

inline constexpr size_t kLsMaxEntries = 400;
inline constexpr unsigned kGitLogDefault = 20;
inline constexpr unsigned kGitLogMax = 100;

// {"ok": true, "service": "project-tools"}.
Json project_tools_ping();
// The call's argument object: its first positional argument when that is an object, else {}.
Json project_tools_args(const Json& positional);
// `session` trimmed, when it is a non-empty text.
std::optional<std::string> project_tools_session(const Json& args);

// The byte order of the listing's sort.
bool entry_name_order(const Json& a, const Json& b);

// The session directory of `session_id` as found in the live table, checked and made canonical,
// then the method run on it. Blocks only inside `ls` (run on the blocking pool) and awaits git.
boost::asio::awaitable<ToolsReply> project_tools_run(std::string method, std::string session_id,
                                                     std::string directory, Json args);

// `ls` on the canonical session directory `root` (blocks on the file system).
ToolsReply project_tools_ls(const std::filesystem::path& root, const Json& args);
// The number of commits asked of git for the call's `limit`.
unsigned git_log_limit(const Json& args);
// `gitLog` on the canonical session directory `root`.
boost::asio::awaitable<ToolsReply> project_tools_git_log(std::filesystem::path root, Json args);

}  // namespace tarn::skills
