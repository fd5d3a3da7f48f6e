// `tarn machine start --docker`: lending this computer's compute without its files. A machine
// daemon runs inside a confined container of the configured sandbox image; only the directories
// named with `--mount` are shared, a few variables pass by name (their values are copied by the
// runtime, never written into an argument), and the container joins with the key in TARN_KEY.
// The command holds the terminal until the container exits. Whatever is missing — a runtime, an
// image, a sound mount — ends it before anything starts: it never falls back to running
// unconfined.
//
// The pieces below the run are pure functions over their arguments (the mount parser also reads
// the file system through the mount guard); the run itself changes this process's SIGINT,
// SIGTERM and SIGHUP handling while it waits, so it runs once per process, from the command line.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/result.hpp"

namespace tarn::account {

// The value of every `--mount`, left to right: "--mount=<v>" gives <v>, `--mount` the word after
// it. The flag map keeps only one value per flag, so the words are read here.
std::vector<std::string> docker_mount_requests(const std::vector<std::string>& raw);

// "/work/<last component>" of the host path as typed, or "/work/shared" when that component is
// empty, "." or "..".
std::string docker_container_mount_path(std::string_view host);

// "tarnkit-machine-<name>": every character but an ASCII letter, digit or "_" made "-", the "-"
// trimmed from both ends, lower-cased; "machine" when nothing is left.
std::string docker_container_name(std::string_view machine_name);

// The container runtime this computer has: for docker, podman and nerdctl in that order, the first
// PATH entry (split at ":", empty entries skipped) holding a regular file of that name with an
// execute bit.
struct DockerRuntime {
    std::string name;             // as shown and as the runtime is known
    std::filesystem::path path;   // the file found, which is what runs
};
std::optional<DockerRuntime> docker_runtime_find(const std::optional<std::string>& path_var);

// One parsed `--mount`: the path as typed (banner, container path), the normalised absolute path
// the guard approved (what the runtime mounts), the container path and whether it is read-only.
struct DockerMount {
    std::string typed;
    std::filesystem::path host;
    std::string container;
    bool ro = false;
};
// A request parsed, its mode split off ("ro"/"rw" after the first ":"; any other all-letter word
// there is an error) and its host path checked by the mount guard. A path still holding ":" is
// refused, since the runtime would cut it into another source, target or mode.
Result<DockerMount> docker_mount_parse(std::string_view request);

// Who the daemon inside runs as: nothing for root; "--userns=keep-id" for podman run by another
// user, so the caller's ids carry into the container; "--user <uid>:<gid>" otherwise.
std::vector<std::string> docker_user_args(std::string_view runtime, uid_t uid, gid_t gid);

// The five variables passed into the container, in their order, that are set and not blank here.
std::vector<std::string> docker_passed_variables();

struct DockerRunPlan {
    std::string runtime;
    std::string container;
    std::filesystem::path home;  // on the host; the container's /home/tarn
    std::vector<DockerMount> mounts;
    bool agents = true;
    std::vector<std::string> passed;  // names only
    std::vector<std::string> user;    // docker_user_args
    std::vector<std::string> labels;  // the contributed-machine labels
    std::string image;
};
// The runtime's whole argument list, "run" first and the image last.
std::vector<std::string> docker_run_args(const DockerRunPlan& plan);
// The lines printed before the container starts, each ending in a line break, the empty line last.
std::string docker_banner(const DockerRunPlan& plan);

// `<state dir>/docker-machines/<container>/home` with its `.tarn` and `work`, each an owner-only
// directory (a link at any of these names is refused, never followed). Reused when it exists.
Result<std::filesystem::path> docker_home_make(const std::filesystem::path& state_dir, std::string_view container);

// The whole `start --docker` run with the raw words after `machine` and their flag map.
boost::asio::awaitable<Result<void>> run_contributed_container(std::vector<std::string> raw, FlagMap flags);

}  // namespace tarn::account
