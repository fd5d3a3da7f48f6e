// Proof that the container the runtime started is the confined one that was planned: the
// container is read back with `docker inspect` and compared field by field with the plan of the
// run line (image, user, read-only root, capabilities, no new privileges, /tmp, limits, network,
// every mount and no other). Any difference refuses the session; none yields the attestation
// record the session keeps. Every missing or ill-typed member reads as a value that differs from
// the plan, so an unreadable container is refused, never trusted.
//
// Podman, as well as Docker, is a runtime this accepts: it names a local image "localhost/<ref>",
// lists the default capabilities it dropped instead of ALL (the bounding set of the container's
// first process, read from /proc once its cgroup names the container, then proves all are gone),
// reports "bridge" as the mode of a named network (its only
// attached network then proves it) and adds /run and /var/tmp beside /tmp. Both name the
// namespace a container joins by the other container's id.
//
// `sandbox_attest` is pure; the calling sequence runs `docker` children and sleeps on timers of the
// shared runtime; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "sandbox/run/runline.hpp"
#include "sandbox/guard/settings.hpp"

namespace tarn::hosting {

namespace asio = boost::asio;

// Inspections made before a container that never runs is compared as it is, and the wait between.
inline constexpr int kAttestInspections = 40;
inline constexpr std::chrono::milliseconds kAttestInterval{100};

// Runs `docker` with the arguments under the 10-second deadline and reads its output as JSON:
// the value, nothing for a non-zero exit, or an error ("docker <args>: <failure>", the runner's
// own text at the deadline, "docker <args>: unparseable output (<why>)").
asio::awaitable<Result<std::optional<Json>>> docker_json(std::vector<std::string> args);

// "4g" and the like as bytes: the last of b, k, m, g is the unit; nothing when the text is empty
// or its number does not parse (so "4kb" gives nothing).
std::optional<uint64_t> sandbox_memory_bytes(std::string_view text);
// The cpus text as nano-CPUs, saturated; nothing when it does not parse.
std::optional<int64_t> sandbox_nano_cpus(std::string_view text);
// A list of texts as `["a", "b"]`, each quoted with `"` and `\` escaped.
std::string attest_text_list(const std::vector<std::string>& items);

// The differences between the plan and the inspected container, in the order of the checks.
// `cap_bounding` is the bounding capability set of the container's first process when it could
// be read: 0 proves every capability dropped whatever the runtime lists. `relay_id` is the id of
// the relay whose namespace a `proxy` container joins, as the engines report the mode.
std::vector<AttestMismatch> sandbox_attest(const SandboxSpec& sandbox, std::string_view container,
                                           const std::filesystem::path& workspace, const std::filesystem::path& home,
                                           const Json& inspected, std::optional<uint64_t> cap_bounding = std::nullopt,
                                           std::string_view relay_id = {});

// The `CapBnd` of a /proc/<pid>/status text, and the real uid of its `Uid` line.
std::optional<uint64_t> proc_status_cap_bounding(std::string_view status);
std::optional<uint32_t> proc_status_uid(std::string_view status);
// Whether a /proc/<pid>/cgroup text places the process in the container with this id: a pid the
// runtime reports from another pid namespace must not lend its bounding set to the container.
bool proc_cgroup_names_container(std::string_view cgroup, std::string_view container_id);

// A requested mount as the guard approved it: the folder's device and inode, taken without following a
// link when it was approved, and where it is mounted in the container.
struct SandboxMountObject {
    std::string container;
    std::string host;  // the canonical path the container was given
    uint64_t dev = 0;
    uint64_t ino = 0;
};

// The approved object of `host` (canonical, so the lstat is of the folder itself), or why there is
// none to approve.
Result<SandboxMountObject> sandbox_mount_object(const std::string& host, const std::string& container);

// Whether each approved object is the one mounted in the process's root (`root` is
// /proc/<pid>/root): one line of mismatch per mount that is another object or cannot be looked at.
std::vector<AttestMismatch> sandbox_mount_objects_check(const std::filesystem::path& root,
                                                        const std::vector<SandboxMountObject>& approved);

// The sequence both the session start and the doctor run once the container was started:
// inspect it up to 40 times until it runs, compare, check (for `proxy`) that it joins its relay,
// that the relay has no network and sees only its configuration and the socket folder of
// `identity`'s sidecar, and that the sidecar serves that folder, and give the attestation record
// (`networkInternal` true when the relay holds all that), that each of `objects` is what is mounted
// at its target in the container's first process (read through /proc/<pid>/root once its cgroup
// names the container; a process that cannot be tied to the container or looked into refuses when
// there are objects to prove), or the error (kind attestation_failed)
// that refuses the start. `uid_seen`,
// when given, gets the uid the container's first process was measured running as (nothing when
// its /proc entry could not be tied to the container).
asio::awaitable<std::expected<Json, SandboxError>> sandbox_attest_container(SandboxSpec sandbox, std::string container,
                                                                             std::filesystem::path workspace,
                                                                             std::filesystem::path home,
                                                                             std::string identity,
                                                                             std::optional<uint32_t>* uid_seen = nullptr,
                                                                             std::vector<SandboxMountObject> objects = {});

}  // namespace tarn::hosting
