// The confined `docker run` line of a sandboxed session and what the daemon prepares for it: the
// labels every container this program creates carries, the mounts the daemon adds before the
// sandbox's own (the workspace, the scratch home, the session's folder), the scratch home with the
// built-in skills, and the line format of a difference between a planned and a started container.
// The run line and the attestation's plan both come from `sandbox_daemon_mounts`, so what is
// checked is exactly what was asked for.
//
// The session's folder reaches the container read-only: it holds the unsent-chat spool, whose
// unsealed rows the daemon seals into the chat log, and the stop and lock markers, so code in the
// sandbox must not be able to forge transcript rows or lift the user's stop. Only its
// `mail/outgoing`, where a sandboxed agent drops its replies, is writable.
//
// Pure functions apart from the reads of the state directory (`machine-id`, whether the session's
// folder exists) and the directories `sandbox_home_prepare` makes; thread-safe.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sandbox/guard/settings.hpp"

namespace tarn::hosting {

inline constexpr std::string_view kSandboxContainerPrefix = "tarnkit-sbx-";
// The one shared internal network older builds ran every `proxy` session on; `tarn sandbox reset`
// still removes it. A session now joins its relay's namespace (`sandbox_relay_container`).
inline constexpr std::string_view kSandboxNetworkName = "tarnkit-sandbox";
inline constexpr std::string_view kSandboxHomeMount = "/app/home";

// A session's agent environment: name to value, or to nothing (a removal mark), in name order.
using SandboxEnv = std::map<std::string, std::optional<std::string>>;

// The `--network` value of the container named `container_name`: "none", the namespace of the
// session's relay "container:tarnkit-relay-<id>" for proxy, "bridge" for open, or the name.
std::string sandbox_network_value(const SandboxNetwork& network, std::string_view container_name);

// "--label" and "io.vexil.tarn.sandbox=<kind>", then this machine's id when `machine-id` can be
// read, then the session id when given; each label two arguments.
std::vector<std::string> sandbox_container_labels(std::string_view kind, const std::optional<std::string>& session_id);

// `<state dir>/sessions/<id>` for a container named "tarnkit-sbx-<id>", when the id is its own
// safe file name and that folder exists as a directory (not a link).
std::optional<std::filesystem::path> sandbox_session_dir(std::string_view container_name);

// The workspace at the sandbox's workdir and the home at /app/home (both read-write), the session's
// folder at its own path read-only and its `mail/outgoing` read-write when that exists, then the
// sandbox's mounts, then (held) the holder at `kSandboxHoldTarget` read-only.
std::vector<SandboxMount> sandbox_daemon_mounts(const SandboxSpec& sandbox, std::string_view container_name,
                                                const std::filesystem::path& workspace,
                                                const std::filesystem::path& home);

// Who the container runs as: the sandbox's `user`, else this daemon's own "<uid>:<gid>", so the
// files the agent writes in the workspace stay the owner's (fetch and the scratch removal need no
// root), and an image whose default user is root does not decide it.
std::string sandbox_container_user(const SandboxSpec& sandbox);

// The whole argument list of `docker` for the session's container, the agent program and its
// arguments last; held, the holder is the entrypoint and the image's own entrypoint comes
// before the agent program. Environment values never appear: a named variable is copied by `docker` from
// its own environment, which the caller sets from the same map; a removal mark is "NAME=".
std::vector<std::string> sandbox_run_args(std::string_view container_name, const SandboxSpec& sandbox,
                                          const std::filesystem::path& workspace,
                                          const std::filesystem::path& home, const SandboxEnv& env,
                                          std::string_view program, const std::vector<std::string>& args);

// A file written below `.claude/skills` of a sandbox home.
struct SandboxSkillFile {
    std::string skill;
    std::string path;  // relative, "/"-separated
    std::string text;
};

// `<state dir>/sandboxes/<id>/home`, created 0700 with its parents, with the shipped skill files
// (the installer's table) written below `.claude/skills` on every start. The error is the text the
// session start reports.
Result<std::filesystem::path> sandbox_home_prepare(std::string_view session_id);
// The same with the given files. The home is the container's to change, so nothing in it is
// followed: a link planted where a folder or file goes is refused, and files replace older copies
// by rename.
Result<std::filesystem::path> sandbox_home_prepare_with(std::string_view session_id,
                                                        std::span<const SandboxSkillFile> files);

// One difference between the planned container and the inspected one.
struct AttestMismatch {
    std::string field;
    std::string planned;
    std::string observed;
};

// "<field>: planned `<planned>`, observed `<observed>`", one line per mismatch.
std::vector<std::string> attestation_mismatch_lines(std::span<const AttestMismatch> mismatches);

}  // namespace tarn::hosting
