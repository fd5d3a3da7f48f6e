// The sandbox a session's agent may be confined in: the reader that turns a `sandbox` JSON value
// into a `SandboxSpec`, the machine's default image, the guard that refuses host paths a confined
// agent must never see, and the error texts every sandbox step reports. A value that is meant to
// confine and cannot be read is an error, never "no sandbox": a session configured to run
// sandboxed is never started unsandboxed. Pure functions apart from the reads of the environment,
// `sandbox.json` and the file system the guard resolves paths on; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::hosting {

struct SandboxNetwork {
    enum class Kind { none, proxy, open, named } kind = Kind::proxy;
    std::string name;  // for `named`
};
// "none", "proxy", "open", or the named network's own name.
std::string sandbox_network_name(const SandboxNetwork& network);

struct SandboxMount {
    std::string host;
    std::string container;
    bool ro = true;
};

// A container held before anything of its image runs: it starts the holder program (a host file
// mounted read-only at `kSandboxHoldTarget`) as its entrypoint, which, once the daemon releases it,
// runs the image's own entrypoint followed by the run line's command.
struct SandboxHold {
    std::string program;                  // the holder on the host
    std::vector<std::string> entrypoint;  // the image's, as the engine reports it
};
inline constexpr std::string_view kSandboxHoldTarget = "/.tarnkit-hold";

struct SandboxSpec {
    std::string image;
    SandboxNetwork network;
    std::vector<SandboxMount> mounts;
    std::string workdir = "/app/workspace";
    std::optional<std::string> cpus;
    std::string memory = "4g";
    std::optional<uint64_t> pidsLimit = 512;
    std::optional<std::string> user;
    bool allowPrivateUpstream = false;
    std::optional<SandboxHold> hold;  // set by the session start, never read from the value
};

struct SandboxError {
    enum class Kind {
        config,
        mount_refused,
        runtime_not_installed,
        runtime_not_responding,
        image_missing,
        attestation_failed,
        network_unavailable,
    } kind = Kind::config;
    std::string message;  // config, attestation, network: the message; runtime: the detail
    std::string path;     // mount_refused: the requested path; image_missing: the image
    std::string exposes;  // mount_refused: the protected path and what it is; image_missing: detail
};
std::string sandbox_error_text(const SandboxError& error);

// No sandbox (monostate), a spec, or the error that refuses the value.
using SandboxParse = std::variant<std::monostate, SandboxSpec, SandboxError>;
SandboxParse sandbox_spec_parse(const std::optional<Json>& value);
// The same, with this machine's default image put into an object that names no `image`.
SandboxParse sandbox_spec_with_default(const std::optional<Json>& value);

// TARN_SANDBOX_IMAGE when not blank, else `image` of `<state dir>/sandbox.json`; trimmed.
std::optional<std::string> sandbox_default_image();
// The text of `sandbox.json` naming `image`: two-space JSON, no trailing newline.
std::string sandbox_image_file_text(std::string_view image);
// A number as its decimal text, a string trimmed; nothing for an empty string or another type.
std::optional<std::string> sandbox_limit_text(const Json* value);

// Absolute, with symbolic links resolved as far as the path exists.
std::filesystem::path sandbox_path_normalise(const std::filesystem::path& path);
// A place the guard protects beyond its own list (what the engine in use reports at a session's
// start), with the description its refusal names.
struct SandboxProtectedPath {
    std::filesystem::path path;
    std::string what;
    // Refused only for a writable mount: a program the engine runs, whose folder may be read.
    bool write_only = false;
};

// How a mount is asked for: read-only or not, whether to look through everything below it (the
// session's start does; the settings reader, which every listing runs, does not), and the container's
// user as the settings name it (whether the sandbox could open a folder the daemon cannot).
struct SandboxGuardAsk {
    bool ro = false;  // a caller that does not say is judged as asking for a writable mount
    bool walk = true;
    std::optional<std::string> user;
};

// Refuses a host path by what it reaches: a place that is, holds, or lies inside what a confined
// agent must not read (the daemon socket, the state directory with every session's folders, the
// owner's credentials and any account's credentials kept in clear, a container engine's sockets,
// store and run state (its rootful and rootless defaults, and `more`), any tarn home on this host,
// the kernel's views of the host, the host's configuration), and for a writable mount what writing
// there would change on the host (the system's trees, the folders on the daemon's PATH, the folders
// of the programs it and the engine run, every account's home and the dot-entries at its top).
// Aliases are judged as what they show; with `walk`, so is everything below it.
std::optional<SandboxError> sandbox_mount_guard(const std::filesystem::path& host,
                                                const std::vector<SandboxProtectedPath>& more = {},
                                                const SandboxGuardAsk& ask = {});
// Whether `dir` is a tarn home by its own files (see sandbox_tarn_home_mark_at; a link is not followed).
bool sandbox_tarn_home_marked(const std::filesystem::path& dir);
// The refusal (kind config) of the first requested mount whose source is not there when the container
// is about to start: the runtime would make it, as root, instead of failing.
std::optional<SandboxError> sandbox_mount_source_missing(const SandboxSpec& sandbox);

}  // namespace tarn::hosting
