// Where the state directory is. Nothing is cached except the test home: every call reads the
// environment again, so a change of TARN_HOME inside the process takes effect at the next call.
// Thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarn {

// The state directory: TARN_HOME when set (used unchanged, even when empty or relative), else
// `.tarn` in the user's home, else `./.tarn`. A test build never gets the real user's `.tarn`.
std::filesystem::path home_dir();
// home_dir(), created owner-only (0700) with its missing parents, or narrowed to 0700 when it
// exists and is ours. An existing directory that is shared (sticky, such as /tmp) or another
// user's is refused with an error, never narrowed. An empty TARN_HOME (the working directory) is
// neither created nor narrowed.
Result<std::filesystem::path> home_dir_ensure();

// USERPROFILE, HOME, or HOMEDRIVE+HOMEPATH: the first that is set and not empty.
std::optional<std::filesystem::path> user_home_dir();
// One variable of an environment; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
// user_home_dir, read from another environment (another process's, say).
std::optional<std::filesystem::path> user_home_dir_from(const EnvLookup& var);
// The state directory a process with the environment `var` uses, as that process names it (a
// relative one counts from its working directory): TARN_HOME when set, else `.tarn` in its user's
// home, else `./.tarn`. The test build's own directory is never the answer.
std::filesystem::path state_dir_from(const EnvLookup& var);
std::optional<std::filesystem::path> user_state_dir();
std::filesystem::path default_home_dir();
// <temp>/tarn-test-home-<pid>, created on first use, kept for the life of the process and removed
// when it exits.
std::filesystem::path test_home_dir();
bool is_test_binary();
// The executable-directory rule of is_test_binary: a `deps` directly under `debug` or `release`,
// or any `deps` when the test runner's variable is present.
bool is_test_build_dir(const std::filesystem::path& dir, bool runner_present);
bool points_at_user_state_dir(const std::filesystem::path& value, bool test_build);
// The test binaries of this project mark themselves at start-up.
void set_test_build(bool on);

// True only when the text is present and exactly "1".
bool opt_str_is_one(const std::optional<std::string>& v);
// The value of an environment variable, or nothing when it is unset.
std::optional<std::string> env_var(const char* name);

// The kesto service this build talks to unless KESTO_SERVER names another.
inline constexpr std::string_view kKestoBuiltInServer = "https://kesto.tarnkit.dev";
// KESTO_SERVER when set and non-empty, else the built-in server. Request URLs are this followed
// directly by a path beginning with "/".
std::string kesto_server_url();
// The platform's model proxy, quoted as the example where a command asks for a proxy URL, unless
// TARNKIT_MODEL_PROXY_EXAMPLE_URL names another deployment's.
inline constexpr std::string_view kModelProxyBuiltInUrl = "https://llm.tarnkit.dev";
std::string model_proxy_example_url();
// The variable as an unsigned decimal (trimmed); the default when it is unset, not a number, or 0.
uint64_t env_u64_or(const char* name, uint64_t fallback);

}  // namespace tarn
