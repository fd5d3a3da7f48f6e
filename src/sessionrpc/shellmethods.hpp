// The session methods that look into a session's working tree without going through its agent:
// `bash` runs one shell command line there, `ripgrep` runs `rg` there with the caller's string
// arguments. Each child runs on the blocking pool, holding one of its threads for the child's
// whole life; its output streams are capped like every shell run on this machine.
// Thread-safe: keeps nothing between calls.
#pragma once

#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "session/manager.hpp"

namespace tarn::sessionrpc {

namespace asio = boost::asio;

// The folder a call runs in: the session directory when `cwd` is missing, not a text or empty;
// `cwd` itself when absolute; else `cwd` joined onto the session directory. The runner falls back
// to HOME (then ".") when that is not an existing directory.
std::string shell_call_folder(const std::string& session_dir, const Json& params);

// {success, stdout, stderr, exitCode}; "no such session '<id>'" when the session is not live.
asio::awaitable<Result<Json>> session_bash(session::ManagerHandle m, std::string session_id, Json params);
// {success, stdout, stderr, exitCode} when rg ran (success true whatever it found), else
// {success:false, stdout:"", stderr:<why>, error:<why>}.
asio::awaitable<Result<Json>> session_ripgrep(session::ManagerHandle m, std::string session_id, Json params);

}  // namespace tarn::sessionrpc
