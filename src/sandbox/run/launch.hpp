// A sandboxed Claude start as the session runtime drives it through its slot: the sandbox settings
// read with the machine's default image, a `none` network refused (the agent could never reach a model), the
// image made present; then the model route through the egress sidecar with a placeholder
// credential in place of the real one, the home and workspace, the `docker run` line, the check
// that the container which started is the one planned, and the isolation record clients show as
// the session's badge. Every failure is a refusal: a session configured to run sandboxed is never
// started unsandboxed, nor with the owner's working copy or an open network in place of its own.
//
// A launch belongs to one start and runs in its task: what its preparation runs beside the mount
// judgement (the home, the workspace's clone, the stale container's removal) is waited for before
// the step ends, whatever it answers. The functions below are pure apart from the random source
// the placeholder draws on.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "sandbox/run/runline.hpp"
#include "sandbox/guard/settings.hpp"
#include "sandbox/workspace.hpp"
#include "session/sandboxhook/slot.hpp"

namespace tarn::hosting {

// "tarn-sbx-" and 32 lower-case hex digits, fresh from the secure random source at every start:
// a credential only the egress sidecar accepts, so the real one never enters the container.
std::string sandbox_placeholder_token();

// Whether the environment carries a model credential the agent can present: a value that is not
// blank for ANTHROPIC_API_KEY, ANTHROPIC_AUTH_TOKEN or CLAUDE_CODE_OAUTH_TOKEN. A removal mark or a
// blank value would start an agent that never answers.
bool sandbox_env_has_credential(const SandboxEnv& env);

// The `isolation` member of the session's state: the method, image, network and its egress, the
// limits, the workspace and mounts, the attestation record and, when there is one, the workspace
// record.
Json sandbox_isolation(const SandboxSpec& sandbox, const std::string& host_workspace,
                       const std::optional<SandboxWorkspace>& workspace, const Json& attestation);

// What the session runtime's slot answers (sandbox/docker.cpp installs them): the first steps of
// a sandboxed start and the launch that carries it on (null when `value` names no sandbox); the
// image check of the agent start; the memory cap the exit report names.
asio::awaitable<Result<std::shared_ptr<session::SandboxLaunch>>> sandbox_launch_begin(std::string session_id,
                                                                                      std::string directory,
                                                                                      std::filesystem::path mailbox,
                                                                                      std::optional<Json> value,
                                                                                      bool may_pull = true);
asio::awaitable<Result<void>> sandbox_image_ready(std::string session_id, std::optional<Json> value,
                                                  bool may_pull = true);
std::optional<std::string> sandbox_memory_cap(const std::optional<Json>& value);

}  // namespace tarn::hosting
